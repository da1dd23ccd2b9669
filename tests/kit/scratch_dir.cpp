/*
 * Makes a uniquely named folder, lists it and deletes it again, passing error codes so that file
 * system failures do not throw. A failed creation shows only as an empty path_, which also turns
 * the destructor into a no-op.
 */
#include "tests/kit/scratch_dir.h"

#include <algorithm>
#include <filesystem>
#include <random>

#include "base/strings.h"

namespace quern::kit {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(const std::string& tag) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return;
  std::random_device seed;
  std::mt19937_64 rng((static_cast<uint64_t>(seed()) << 32) ^ seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // 32 random bits, printed as eight hex digits.
    fs::path dir = base / Sprintf("quern-%s-%08llx", tag.c_str(),
                                  static_cast<unsigned long long>(rng() & 0xFFFFFFFF));
    // False when the name is taken: draw another.
    if (fs::create_directory(dir, ec)) {
      path_ = dir.generic_string();
      return;
    }
  }
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Folders a test made read-only must be writable again to be emptied.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Done before the iterator steps on, which is when it enters this folder.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::vector<std::string> ScratchDir::Names(const std::string& sub) const {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be opened yields no names.
  for (const auto& e : fs::directory_iterator(sub.empty() ? path_ : *this / sub, ec)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quern::kit

// What the file watches of every system share.
#include <filesystem>

#include "tests/kit/file_watch.h"

namespace quern::kit {

std::vector<std::string> TemporaryNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    // ".NAME.XXXXXX": a dot, the target's name, a dot and six characters.
    if (name.size() >= 9 && name[0] == '.' && name[name.size() - 7] == '.') names.push_back(name);
  }
  return names;
}

}  // namespace quern::kit

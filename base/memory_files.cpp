/*
 * Keeps each file as a shared, immutable byte vector in a map keyed by name. Put builds a new
 * vector and swaps the map's pointer, so a reader holding the old one goes on undisturbed. A
 * replacement gathers its bytes in private and reaches the map only through Put, at commit;
 * destroying it earlier therefore needs no cleanup.
 */
#include "base/memory_files.h"

#include <algorithm>

namespace quern {

namespace {

// Reads a content it shares, so that a replacement meanwhile changes nothing.
class ContentReader : public ByteReader {
 public:
  explicit ContentReader(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)), reader_(*bytes_) {}
  Result<size_t> Read(std::span<uint8_t> buffer) override { return reader_.Read(buffer); }
  std::optional<uint64_t> Remaining() const override { return reader_.Remaining(); }

 private:
  // Must stay declared before reader_: members are built in declaration order, and reader_ looks
  // into the vector that this pointer keeps alive.
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
  MemoryReader reader_;
};

class MemoryReplacement : public FileReplacement {
 public:
  MemoryReplacement(MemoryFiles& files, std::string path) : files_(files), path_(std::move(path)) {}

  Status Write(std::span<const uint8_t> bytes) override { return bytes_.Write(bytes); }

  Status Commit() override {
    if (committed_) return Fail(Error::Plain("rename " + path_ + ": already committed"));
    // Set for good, so a second commit fails and cannot overwrite what was stored under the name
    // since.
    committed_ = true;
    files_.Put(path_, bytes_.bytes());
    return {};
  }

 private:
  MemoryFiles& files_;
  std::string path_;
  VectorWriter bytes_;
  bool committed_ = false;
};

}  // namespace

void MemoryFiles::Put(const std::string& path, std::span<const uint8_t> bytes) {
  files_[path] = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
}

const std::vector<uint8_t>* MemoryFiles::Find(const std::string& path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : it->second.get();
}

bool MemoryFiles::Remove(const std::string& path) { return files_.erase(path) > 0; }

Result<std::unique_ptr<ByteReader>> MemoryFiles::OpenForReading(const std::string& path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return Fail(Error::Plain("open " + path + ": No such file or directory"));
  // Shares the vector with the map; no bytes are copied.
  return std::make_unique<ContentReader>(it->second);
}

Result<std::unique_ptr<FileReplacement>> MemoryFiles::StartReplacement(const std::string& path) {
  // Refused at the start, before the caller has written anything.
  if (path.empty()) return Fail(Error::Plain("create : No such file or directory"));
  return std::make_unique<MemoryReplacement>(*this, path);
}

bool MemoryFiles::SameFile(const std::string& a, const std::string& b) const {
  // Equal names are not enough: a name with no stored file is not the same file even as itself.
  return a == b && files_.contains(a);
}

MemoryFiles& ProcessFiles() {
  static MemoryFiles files;
  return files;
}

}  // namespace quern

// Files in the browser: the bytes the page gives, kept in memory
// (memory_files.h). The page puts and takes them through cmd/web's exports.
#include "base/file.h"
#include "base/memory_files.h"

namespace quern {

Result<std::unique_ptr<ByteReader>> OpenFileForReading(const std::string& path) {
  return ProcessFiles().OpenForReading(path);
}

Result<std::unique_ptr<FileReplacement>> StartFileReplacement(const std::string& path) {
  return ProcessFiles().StartReplacement(path);
}

// The page gives no standard input: it reads as empty.
ByteReader& StandardInput() {
  static MemoryReader empty{std::span<const uint8_t>()};
  return empty;
}

Result<bool> SameFile(const std::string& a, const std::string& b) {
  return ProcessFiles().SameFile(a, b);
}

}  // namespace quern

/*
 * Writes and reads whole files for tests through base/file.h. The write helpers hand ReplaceFile a
 * callback that produces the content; the read helpers fetch everything with ReadWholeFile and
 * differ in how they show a failure.
 */
#include "tests/kit/files.h"

#include "base/file.h"
#include "base/io.h"

namespace quern::kit {

Status WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes) {
  return ReplaceFile(path, [&](ByteWriter& w) { return w.Write(bytes); });
}

Status WriteFileText(const std::string& path, std::string_view text) {
  return WriteFileBytes(path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  return bytes ? *bytes : std::vector<uint8_t>{};
}

std::string FileText(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error().text() + ">";
}

// Works on its own copy, so the caller's image object keeps its checksum words whatever WriteDotX
// sets.
Status WriteImageFile(DotXFile image, const std::string& path) {
  return ReplaceFile(path, [&](ByteWriter& w) { return image.WriteDotX(w); });
}

Result<DotXFile> ReadImageFile(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  if (!bytes) return Fail(bytes.error());
  MemoryReader reader(*bytes);
  return ReadDotX(reader);
}

}  // namespace quern::kit

// Files of a test, written and read through the file seam (base/file.h), as
// the programs write and read theirs, so that they work on every system.
// Images made for tests and their comparison: firmware.h.
#ifndef QUERN_TESTS_KIT_FILES_H_
#define QUERN_TESTS_KIT_FILES_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "dotx/dotx.h"

namespace quern::kit {

// Makes `path` hold exactly these bytes (or this text, byte for byte).
Status WriteFileBytes(const std::string& path, std::span<const uint8_t> bytes);
Status WriteFileText(const std::string& path, std::string_view text);
// The file's bytes; empty when it cannot be read.
std::vector<uint8_t> FileBytes(const std::string& path);
// The file's bytes as text, or "<" and the error's text ">" when it cannot
// be read.
std::string FileText(const std::string& path);

// Writes an image with WriteDotX (which sets its checksum words).
Status WriteImageFile(DotXFile image, const std::string& path);
Result<DotXFile> ReadImageFile(const std::string& path);

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_FILES_H_

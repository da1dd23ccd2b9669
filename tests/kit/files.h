// Files of a test, written and read through the file seam (base/file.h), as
// the programs write and read theirs, so that they work on every system.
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

// Whether two .X files describe the same target memory, whatever their
// block cuts (as `dotx diff` compares them): true for the same, false for
// different, an error when one cannot be read. `report` receives the
// differing ranges, one line each.
Result<bool> SameMemory(const std::string& a, const std::string& b, std::string* report = nullptr);
// The code segments of a captured file: the image without its chip-select
// register blocks (at 0xFF0000 and above), written to `out_path`.
Status CodeSegmentsOnly(const std::string& captured, const std::string& out_path);

// A firmware image for the simulator: code segment 1 of code1_size bytes at
// 0 (its configuration area at 0x1F0 names both segments) and code segment 2
// of code2_size bytes at 0x100000, both filled from the seed, checksum words
// consistent, so a receiver holding it boots its normal firmware.
DotXFile MakeFirmware(uint32_t seed, uint32_t code1_size, uint32_t code2_size);

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_FILES_H_

// Firmware images for tests: a bootable image made from a seed, the
// comparison of two .X files by the memory they describe, and a captured
// file cut down to its code segments. Files go through files.h.
#ifndef QUERN_TESTS_KIT_FIRMWARE_H_
#define QUERN_TESTS_KIT_FIRMWARE_H_

#include <cstdint>
#include <string>

#include "base/error.h"
#include "dotx/dotx.h"

namespace quern::kit {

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

#endif  // QUERN_TESTS_KIT_FIRMWARE_H_

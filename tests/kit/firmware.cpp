/*
 * Builds, trims and compares firmware images for tests. MakeFirmware makes one in memory from a
 * seed, while the other two work on files: one filters blocks by address, the other turns both
 * files into memory ranges and compares those.
 */
#include "tests/kit/firmware.h"

#include <random>
#include <vector>

#include "base/bytes.h"
#include "base/strings.h"
#include "dotx/memory_view.h"
#include "tests/kit/files.h"

namespace quern::kit {
namespace {

constexpr uint32_t kCode2Start = 0x100000;
constexpr uint32_t kConfigArea = 0x1F0;
constexpr uint16_t kVersionWord = 730;
constexpr uint32_t kDateNumber = 31298;  // MMDDYY
constexpr uint32_t kChipSelectBlocks = 0xFF0000;

void PutBE32(std::vector<uint8_t>& bytes, size_t at, uint32_t v) { StoreBE32(&bytes[at], v); }

}  // namespace

Result<bool> SameMemory(const std::string& a, const std::string& b, std::string* report) {
  auto image_a = ReadImageFile(a);
  if (!image_a) return Fail(image_a.error());
  auto image_b = ReadImageFile(b);
  if (!image_b) return Fail(image_b.error());
  auto diffs = CompareMemory(MemoryRanges(*image_a), MemoryRanges(*image_b));
  if (report) {
    report->clear();
    // The end is exclusive but printed inclusive: start 0x100 with end 0x104 gives
    // 00000100-00000103.
    for (const MemoryDifference& d : diffs) {
      const char* what = d.kind == MemoryDifference::Kind::kDiffer  ? "differ"
                         : d.kind == MemoryDifference::Kind::kOnlyA ? "only in the first"
                                                                    : "only in the second";
      *report += Sprintf("%08llX-%08llX %s\n", static_cast<unsigned long long>(d.start),
                         static_cast<unsigned long long>(d.end - 1), what);
    }
  }
  return diffs.empty();
}

Status CodeSegmentsOnly(const std::string& captured, const std::string& out_path) {
  auto image = ReadImageFile(captured);
  if (!image) return Fail(image.error());
  DotXFile code = NewDotX();
  for (auto& block : image->Blocks) {
    // A block is judged by its start alone; it can be moved out because image is not used
    // afterwards.
    if (block.StartAddr < kChipSelectBlocks) code.Blocks.push_back(std::move(block));
  }
  return WriteImageFile(std::move(code), out_path);
}

// code1_size must be at least 0x226, as the date's four bytes end at 0x1F0 + 54. The generator
// fills segment 1 first, one draw per byte, so another code1_size also changes the bytes of
// segment 2.
DotXFile MakeFirmware(uint32_t seed, uint32_t code1_size, uint32_t code2_size) {
  std::mt19937 rng(seed);
  auto random_bytes = [&](uint32_t n) {
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
  };
  std::vector<uint8_t> code1 = random_bytes(code1_size);
  PutBE32(code1, kConfigArea + 0, 0);
  PutBE32(code1, kConfigArea + 4, code1_size);
  PutBE32(code1, kConfigArea + 8, kCode2Start);
  // The stored ends are exclusive: a code2_size of 0x8000 gives 0x108000.
  PutBE32(code1, kConfigArea + 12, kCode2Start + code2_size);
  // High byte first: 730 is 0x2DA, so 0x204 holds 0x02 and 0x205 holds 0xDA.
  code1[kConfigArea + 20] = static_cast<uint8_t>(kVersionWord >> 8);
  code1[kConfigArea + 21] = static_cast<uint8_t>(kVersionWord);
  PutBE32(code1, kConfigArea + 50, kDateNumber);
  // Address 0 must not start with the halt pattern, or the receiver would
  // never boot the image.
  code1[0] = 0x60;
  DotXFile image = NewDotX();
  image.AddBlock(0, std::move(code1));
  image.AddBlock(kCode2Start, random_bytes(code2_size));
  // Comes last, as the checksums must cover the bytes patched above.
  for (auto& block : image.Blocks) (void)block.UpdateChecksum();
  return image;
}

}  // namespace quern::kit

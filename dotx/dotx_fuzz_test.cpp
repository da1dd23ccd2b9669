// Replays hand-made malformed files through the fuzzer's body, so that the
// ordinary test run covers what the fuzzer checks.
#include <gtest/gtest.h>

#include <vector>

#include "base/io.h"
#include "dotx/dotx.h"
#include "dotx/dotx_fuzz_body.h"

namespace quern {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes SmallValidFile() {
  DotXFile image = NewDotX();
  image.HeaderText = "FW";
  image.TransferAddress = 0x00FF0010;
  Bytes a(300), b(5);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
  image.AddBlock(0, a);
  image.AddBlock(0x40000, {});
  image.AddBlock(0x40000, b);
  VectorWriter out;
  EXPECT_TRUE(image.WriteDotX(out).has_value());
  return out.bytes();
}

TEST(DotXFuzzBodyTest, EveryTruncationOfAValidFile) {
  Bytes full = SmallValidFile();
  int read = 0;
  for (size_t len = 0; len <= full.size(); ++len) {
    read += FuzzReadDotX(std::span(full).first(len));
  }
  // Whole records end at 28, after each of the 300-byte block's two records,
  // and at the end.
  EXPECT_EQ(read, 4);
}

TEST(DotXFuzzBodyTest, MalformedFiles) {
  Bytes valid = SmallValidFile();
  Bytes header28(valid.begin(), valid.begin() + 28);
  auto with = [&](Bytes tail) {
    // Reserved first: GCC 12 at -O3 takes this insertion for an overflow
    // (-Warray-bounds, a false positive).
    Bytes f;
    f.reserve(header28.size() + tail.size());
    f.assign(header28.begin(), header28.end());
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  };
  struct Case {
    const char* name;
    Bytes file;
    bool reads;
  } cases[] = {
      {"empty", {}, false},
      {"bad magic", Bytes{0x82, 0x05, 0x38}, false},
      {"header only", Bytes(valid.begin(), valid.begin() + 18), false},
      {"huge DataBytes, no data", with({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}), false},
      {"huge DataBytes, some data", with({0x00, 0x00, 0xFF, 0xFF, 0, 0, 0, 0, 1, 2, 3}), false},
      {"records wrap past 0xFFFFFFFF",
       with({0, 6, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0, 6, 0, 1, 0, 0, 0, 0, 0xBB}), true},
      {"many empty records", with(Bytes(8 * 50, 0)), true},
      // The summary's checksum words see the bytes in pieces of every size,
      // and across the reader's 64 KiB window.
      {"records of 1 to 13 bytes in one block", [&] {
         Bytes tail;
         uint32_t addr = 0x100;
         for (uint8_t n = 1; n <= 13; ++n, addr += n - 1) {
           tail.insert(tail.end(), {0, uint8_t(n + 5), 0, n, uint8_t(addr >> 8), uint8_t(addr), 0, 0});
           for (uint8_t k = 0; k < n; ++k) tail.push_back(uint8_t(0xF0 + k * 7 + n));
         }
         return with(tail);
       }(), true},
      {"two records of 40000 bytes in one block", [&] {
         Bytes tail;
         for (uint32_t addr : {0u, 40000u}) {
           tail.insert(tail.end(), {0x9C, 0x45, 0x9C, 0x40, uint8_t(addr >> 8), uint8_t(addr), 0, 0});
           for (uint32_t k = 0; k < 40000; ++k) tail.push_back(uint8_t(k * 31 + addr));
         }
         return with(tail);
       }(), true},
      {"all 0xFF after the magic", [] { Bytes f(64, 0xFF); f[1] = 0x04; return f; }(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FuzzReadDotX(c.file), c.reads);
  }
}

}  // namespace
}  // namespace quern

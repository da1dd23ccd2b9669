// Byte streams over memory (over file descriptors: fd_io_posix_test.cpp).
#include "base/io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kit/files.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

TEST(MemoryReaderTest, ReadsInPiecesAndKnowsWhatIsLeft) {
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  MemoryReader r(bytes);
  EXPECT_EQ(r.Remaining(), 5u);
  uint8_t buf[3];
  EXPECT_EQ(r.Read(buf), 3u);
  EXPECT_EQ(r.Remaining(), 2u);
  // Only 2 of the 3 slots are filled: buf goes from {1, 2, 3} to {4, 5, 3}, so buf[1] is the last
  // byte.
  EXPECT_EQ(r.Read(buf), 2u);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(r.Read(buf), 0u);
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(ReadWholeFileTest, ReadsEveryByteOrNamesTheFile) {
  kit::ScratchDir dir("io");
  // More than three of ReadWholeFile's 65536-byte buffers (3 * 65536 = 196608), so the content has
  // to be joined from at least four reads.
  std::vector<uint8_t> bytes(200000);
  // The cast keeps the low 8 bits: i = 9 gives 279 - 256 = 23.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31);
  ASSERT_TRUE(kit::WriteFileBytes(dir / "big", bytes));
  EXPECT_EQ(ReadWholeFile(dir / "big"), bytes);
  auto missing = ReadWholeFile(dir / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with("open " + (dir / "none") + ": ")) << missing.error().text();
}

}  // namespace
}  // namespace quern

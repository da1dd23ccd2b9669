// The memory two images describe, and how two such memories differ.
#include "dotx/memory_view.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quern {
namespace {

using Kind = MemoryDifference::Kind;

// Adds the blocks in the order given, which decides the winner where they overlap.
DotXFile Image(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& blocks) {
  DotXFile image = NewDotX();
  for (const auto& [start, bytes] : blocks) image.AddBlock(start, bytes);
  return image;
}

std::vector<MemoryDifference> Differences(const DotXFile& a, const DotXFile& b) {
  // The range lists point into a and b, which both outlive the comparison.
  return CompareMemory(MemoryRanges(a), MemoryRanges(b));
}

TEST(MemoryViewTest, LaterBlocksWinWhereTheyOverlap) {
  DotXFile image = Image({{0x10, {1, 2, 3, 4}}, {0x12, {9}}});
  auto ranges = MemoryRanges(image);
  // The one-byte block splits the first, giving [0x10, 0x12), [0x12, 0x13) and [0x13, 0x14). The
  // last two bytes of the first block are therefore no longer in one range.
  ASSERT_EQ(ranges.size(), 3u);
  std::vector<uint8_t> seen;
  for (const auto& r : ranges) seen.insert(seen.end(), r.data, r.data + (r.end - r.start));
  EXPECT_EQ(seen, (std::vector<uint8_t>{1, 2, 9, 4}));
  EXPECT_EQ(ranges.front().start, 0x10u);
  EXPECT_EQ(ranges.back().end, 0x14u);
}

// The block cuts of the two sides never matter, only the bytes at each address.
TEST(CompareMemoryTest, SameBytesInOtherBlockCutsAreTheSameMemory) {
  DotXFile whole = Image({{0x100, {1, 2, 3, 4, 5, 6}}});
  DotXFile cut = Image({{0x103, {4, 5, 6}}, {0x100, {1, 2, 3}}});
  // The second block covers the first completely, so none of the zeros may show up in the
  // comparison.
  DotXFile overwritten = Image({{0x100, {0, 0, 0, 0, 0, 0}}, {0x100, {1, 2, 3, 4, 5, 6}}});
  EXPECT_TRUE(Differences(whole, cut).empty());
  EXPECT_TRUE(Differences(cut, overwritten).empty());
  EXPECT_TRUE(Differences(Image({}), Image({})).empty());
}

TEST(CompareMemoryTest, ListsDifferingBytesAndRangesOnlyOneSideHolds) {
  struct Case {
    std::string name;
    DotXFile a;
    DotXFile b;
    std::vector<MemoryDifference> expect;
  };
  // In the second case the sweep yields 0x10 for A alone, then equal bytes at 0x11 and 0x12, which
  // add nothing, then [0x13, 0x15) for B alone. In the third, the gap [2, 4) is reported apart
  // from the differing byte at 5. The last case ends at 2^32, which a 32-bit end could not hold.
  const std::vector<Case> cases = {
      {"neighbouring differing bytes merge, others stay apart",
       Image({{0, {1, 2, 3, 4, 5}}}), Image({{0, {1, 9, 9, 4, 9}}}),
       {{Kind::kDiffer, 1, 3}, {Kind::kDiffer, 4, 5}}},
      {"only in one side, on both ends",
       Image({{0x10, {1, 2, 3}}}), Image({{0x11, {2, 3, 4, 5}}}),
       {{Kind::kOnlyA, 0x10, 0x11}, {Kind::kOnlyB, 0x13, 0x15}}},
      {"a gap in one side inside the other's block",
       Image({{0, {1, 2}}, {4, {5, 6}}}), Image({{0, {1, 2, 3, 4, 5, 7}}}),
       {{Kind::kOnlyB, 2, 4}, {Kind::kDiffer, 5, 6}}},
      {"one side empty", Image({}), Image({{0xFFFFFFFE, {1, 2}}}),
       {{Kind::kOnlyB, 0xFFFFFFFE, 0x100000000}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Differences(c.a, c.b), c.expect);
  }
}

}  // namespace
}  // namespace quern

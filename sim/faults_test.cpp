// Fault lists and the seeded dice.
#include "sim/faults.h"

#include <gtest/gtest.h>

namespace quern::sim {
namespace {

TEST(FaultsTest, ParsesRatesAndPositions) {
  auto plan = ParseFaults("corrupt:0.005,lose-ack:1,late:@37,silent:@3,silent:@90,wrong-ack:0");
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  const auto& k = plan->kinds;
  EXPECT_EQ(k[int(FaultKind::kCorrupt)].rate, 0.005);
  EXPECT_EQ(k[int(FaultKind::kLoseAck)].rate, 1.0);
  EXPECT_EQ(k[int(FaultKind::kLate)].at, (std::set<uint64_t>{37}));
  EXPECT_EQ(k[int(FaultKind::kSilent)].at, (std::set<uint64_t>{3, 90}));
  EXPECT_TRUE(ParseFaults("")->empty());
  // A rate of 0 can never strike, so such a plan counts as empty.
  EXPECT_TRUE(ParseFaults("wrong-ack:0")->empty());
}

// Covers an unknown name, a missing colon, a rate that is out of range, empty or followed by junk,
// and a position that is zero or not a number.
TEST(FaultsTest, RejectsBadItems) {
  const std::pair<const char*, const char*> cases[] = {
      {"flip:0.1", "unknown fault kind \"flip\" (known: corrupt, lose-ack, wrong-ack, silent, late)"},
      {"corrupt", "bad fault item \"corrupt\": want KIND:RATE or KIND:@N"},
      {"corrupt:2", "bad fault rate \"2\" for corrupt: want a number from 0 to 1"},
      {"corrupt:", "bad fault rate \"\" for corrupt: want a number from 0 to 1"},
      {"corrupt:0.1x", "bad fault rate \"0.1x\" for corrupt: want a number from 0 to 1"},
      {"late:@0", "bad fault position \"@0\" for late: want @N with N >= 1"},
      {"late:@x", "bad fault position \"@x\" for late: want @N with N >= 1"},
  };
  for (const auto& [list, error] : cases) {
    auto plan = ParseFaults(list);
    ASSERT_FALSE(plan.has_value()) << list;
    EXPECT_EQ(plan.error().text(), error);
  }
}

TEST(FaultsTest, DiceAreReproducibleAndNearTheRate) {
  auto plan = *ParseFaults("corrupt:0.1,late:0.05");
  // a and b share a seed and must agree on each roll; c has another seed and has to differ at
  // least once.
  FaultDice a(plan, 7), b(plan, 7), c(plan, 8);
  int corrupt = 0, late = 0, differ = 0;
  for (uint64_t n = 1; n <= 10000; ++n) {
    FaultKind fa = a.Roll(n);
    EXPECT_EQ(fa, b.Roll(n));
    if (fa != c.Roll(n)) ++differ;
    corrupt += fa == FaultKind::kCorrupt;
    late += fa == FaultKind::kLate;
  }
  // late is decided first; corrupt strikes where late did not.
  EXPECT_NEAR(late, 500, 100);
  // Late should hit 10000 * 0.05 = 500 times, and corrupt a tenth of the remaining 9500, so 950.
  // The tolerances are more than four standard deviations, and the fixed seeds make the counts the
  // same on each run.
  EXPECT_NEAR(corrupt, 950, 150);
  EXPECT_GT(differ, 0);
}

TEST(FaultsTest, PositionWinsOverRate) {
  // Uniform stays below 1, so rate 1 hits on each roll. Exchange 2 is therefore struck by both
  // kinds, and only the position's precedence makes it silent.
  FaultDice dice(*ParseFaults("corrupt:1,silent:@2"), 1);
  EXPECT_EQ(dice.Roll(1), FaultKind::kCorrupt);
  EXPECT_EQ(dice.Roll(2), FaultKind::kSilent);
  EXPECT_EQ(dice.Roll(3), FaultKind::kCorrupt);
}

}  // namespace
}  // namespace quern::sim

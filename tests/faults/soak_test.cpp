// The long form of the fault suite (make soak): twenty seeds at each fault
// rate, a dozen killed flashes, and the late-acknowledgement sequence at
// several places and on a paced line.
#include <gtest/gtest.h>

#include <numeric>

#include "tests/faults/rate_table.h"
#include "tests/faults/scenarios.h"

namespace quern::faults {

// The suite is written in the kit's terms.
using namespace ::quern::kit;  // NOLINT(google-build-using-namespace)

namespace {

TEST(SoakFaultRates, TwentySeedsAtEachRate) {
  ScratchDir dir;
  TableConfig config;
  config.rates = {1.0 / 1000, 1.0 / 200, 1.0 / 50};
  config.seeds.resize(20);
  std::iota(config.seeds.begin(), config.seeds.end(), 1);
  RunAndCheckRateTable(config, dir.path());
}

TEST(SoakInterruptedFlash, KilledAtFixedAndRandomPoints) {
  std::vector<KillPoint> points = FixedKillPoints();
  for (auto& p : RandomKillPoints(8, 2026)) points.push_back(p);
  for (const auto& point : points) {
    ScratchDir dir;
    RunKillPoint(point, dir.path());
  }
}

TEST(SoakStaleBytes, LateAckThenRefusalAtSeveralPlaces) {
  for (int late : {kEntryExchanges + 1, kEntryExchanges + 100, kEntryExchanges + 205}) {
    SCOPED_TRACE(late);
    ScratchDir dir;
    RunLateAckThenRefusal(late, /*pace=*/false, dir.path());
  }
  ScratchDir dir;
  RunLateAckThenRefusal(kEntryExchanges + 20, /*pace=*/true, dir.path());
}

}  // namespace
}  // namespace quern::faults

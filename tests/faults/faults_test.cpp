// The short fault suite: the real quern against quern-sim over a
// pseudo-terminal, with seeded faults, killed flashes and a second program on
// the same device (saves that cannot be written: save_failure_linux_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/faults/rate_table.h"
#include "tests/faults/scenarios.h"

namespace quern::faults {

// The suite is written in the kit's terms.
using namespace ::quern::kit;  // NOLINT(google-build-using-namespace)

namespace {

TEST(FaultRates, NoFlashOrCaptureReportsSuccessWithWrongContents) {
  ScratchDir dir;
  TableConfig config;
  config.rates = {1.0 / 1000, 1.0 / 200, 1.0 / 50};
  config.seeds = {1};
  RunAndCheckRateTable(config, dir.path());
}

// A write acknowledgement 1.3 s late, and the receiver refusing a write three
// exchanges later: without dropping stale input and checking for stray bytes
// the late ACK would acknowledge the wrong write from then on.
TEST(StaleBytes, LateAckThenRefusedWriteIsRewrittenOrFails) {
  ScratchDir dir;
  RunLateAckThenRefusal(kEntryExchanges + 20, /*pace=*/false, dir.path());
}

TEST(InterruptedFlash, KilledFlashLeavesTheReceiverRecoverable) {
  std::vector<KillPoint> points = {KillAtRecord(137)};
  points.push_back(FixedKillPoints()[2]);  // during the write-back at address 0
  for (const auto& point : points) {
    ScratchDir dir;
    RunKillPoint(point, dir.path());
  }
}

TEST(TwoPrograms, SecondGetsInUseAndTheFirstFlashIsUnharmed) {
  ScratchDir dir;
  ASSERT_TRUE(WriteImageFile(MakeFirmware(11, 48 * 1024, 16 * 1024), dir / "old.X"));
  ASSERT_TRUE(WriteImageFile(MakeFirmware(12, 48 * 1024, 16 * 1024), dir / "new.X"));
  auto sim = SimProcess::Start(dir.path(), {"-firmware", dir / "old.X", "-save", dir / "saved.X"});
  ASSERT_TRUE(sim) << sim.error().text();

  SpawnOptions first;
  first.argv = {QuernPath(), "-d", (*sim)->pty(), "-f", "new.X"};
  first.cwd = dir.path();
  auto child = Child::Spawn(first);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE((*child)->WaitForOutput("Writing receiver program...", 30000)) << Tail((*child)->output());

  auto second = RunProgram(QuernPath(), {"-d", (*sim)->pty(), "-f", "new.X"}, dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit.Describe(), "exit 1");
  EXPECT_TRUE(IsFatalReport(second->err)) << second->err;
  EXPECT_EQ(FatalText(second->err), "open " + (*sim)->pty() + ": device is in use by another program");
  EXPECT_EQ(second->out, "");

  auto done = (*child)->Wait(kQuernRunMs);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Describe(), "exit 0") << Tail((*child)->output());
  ASSERT_TRUE((*sim)->Stop());
  std::string report;
  auto same = SameMemory(dir / "saved.X", dir / "new.X", &report);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(*same) << report;
}

}  // namespace
}  // namespace quern::faults

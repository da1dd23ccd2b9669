// The monitor and firmware transfer over a real pseudo-terminal, against the
// simulated receiver on the other side. These take real time (the reset's
// 2-second wait), so there are few of them.
#include <gtest/gtest.h>

#include "base/output.h"
#include "base/sleeper.h"
#include "monitor/monitor.h"
#include "monitor/receiver.h"
#include "monitor/start_monitor_transcripts.h"
#include "monitor/transfer.h"
#include "serial/serial_port.h"
#include "sim/pty_runner.h"
#include "sim/sim_receiver.h"

namespace quern {
namespace {

class MonitorPtyTest : public ::testing::Test {
 protected:
  void Start(sim::SimConfig config, sim::PtyOptions options = {}) {
    sim = std::make_unique<sim::SimReceiver>(std::move(config));
    auto r = sim::PtyRunner::Start(*sim, options);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    runner = std::move(*r);
  }
  void TearDown() override {
    if (runner) runner->Stop();
  }

  StringOutput out;
  std::unique_ptr<sim::SimReceiver> sim;
  std::unique_ptr<sim::PtyRunner> runner;
};

TEST_F(MonitorPtyTest, EnterCaptureProgramRebootAndEnterAgain) {
  sim::SimConfig config;
  config.code1_size = 0x2000;
  config.code2_size = 0x1000;
  Start(config);
  auto rx = Receiver::Connect(runner->slave_path(), 38400, 8, 1, "none", false,
                              SystemPortOpener(), out);
  ASSERT_TRUE(rx.has_value()) << rx.error().text();
  auto mon = NewMonitor(std::move(*rx), out, SystemSleeper());

  out.Clear();
  ASSERT_TRUE(mon->StartMonitor().has_value()) << out.text();
  EXPECT_EQ(out.text(), std::string(transcripts::kStartFromNormal) + transcripts::kFoundSE);

  auto image = CaptureReceiverFirmware(*mon);
  ASSERT_TRUE(image.has_value()) << image.error().text();
  ASSERT_EQ(image->Blocks.size(), 4u);
  // A new firmware: one byte of code 1 changed, its checksum word fixed.
  Block& code1 = image->Blocks[2];
  code1.Bytes[0x800] ^= 0x5A;
  ASSERT_TRUE(code1.UpdateChecksum().has_value());

  out.Clear();
  ASSERT_TRUE(ProgramReceiver(*mon, *image).has_value()) << out.text();
  EXPECT_TRUE(out.text().starts_with("Writing receiver program...\n"
                                     "Writing block 0 ($00FFFA54 - $00FFFA57)...\n"));
  EXPECT_TRUE(out.text().ends_with("\rDone. " + std::to_string(image->TotalBytes()) +
                                   " bytes written.\n"
                                   "Rebooting receiver.\n"
                                   "Reconfiguring port to user baud rate: 38400 none-8-1\n"));
  runner->Inspect([&](sim::SimReceiver& s) {
    EXPECT_EQ(s.ReadMemory(code1.StartAddr, code1.Bytes.size()), code1.Bytes);
    EXPECT_EQ(s.mode(), sim::Mode::kNormal);  // booted the new firmware during the wait
  });

  // The normal firmware answers again, and the monitor can be entered anew.
  out.Clear();
  ASSERT_TRUE(mon->StartMonitor().has_value()) << out.text();
  EXPECT_NE(out.text().find("Receiver appears to be in normal mode.\n"), std::string::npos);
  auto info = mon->GetReceiverInfo();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->Code1Checksum, *code1.CalculateChecksum());
  mon->Close();
}

// With the line paced at wire speed, the exchanges keep their order and
// the image arrives whole.
TEST_F(MonitorPtyTest, ProgramsOverAPacedLine) {
  sim::SimConfig config;
  config.start_in_monitor = true;
  config.code1_size = 0x1000;
  config.code2_size = 0x400;
  sim::PtyOptions options;
  options.pace = true;
  Start(config, options);
  auto rx = Receiver::Connect(runner->slave_path(), 38400, 8, 1, "none", false,
                              SystemPortOpener(), out);
  ASSERT_TRUE(rx.has_value()) << rx.error().text();
  FakeSleeper sleeper;
  auto mon = NewMonitor(std::move(*rx), out, sleeper);
  ASSERT_TRUE(mon->StartMonitor().has_value()) << out.text();
  DotXFile fw = NewDotX();
  std::vector<uint8_t> data(0x1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  fw.AddBlock(0x200000, data);
  ASSERT_TRUE(ProgramReceiver(*mon, fw).has_value()) << out.text();
  runner->Inspect([&](sim::SimReceiver& s) { EXPECT_EQ(s.ReadMemory(0x200000, data.size()), data); });
  mon->Close();
}

}  // namespace
}  // namespace quern

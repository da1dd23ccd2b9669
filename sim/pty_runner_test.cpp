// The simulator on a real pseudo-terminal, driven by the host's own link and
// monitor code over the system's serial ports. These tests take real time
// (read time-outs, the reset wait), so they are few.
#include "sim/pty_runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/output.h"
#include "base/sleeper.h"
#include "monitor/monitor.h"
#include "monitor/receiver.h"
#include "monitor/transfer.h"
#include "serial/serial_port.h"

namespace quern::sim {
namespace {

SimConfig SmallConfig() {
  SimConfig c;
  c.code1_size = 0x1000;
  c.code2_size = 0x800;
  return c;
}

class SimOnPtyTest : public ::testing::Test {
 protected:
  void Start(SimConfig config, PtyOptions options = {}) {
    sim_ = std::make_unique<SimReceiver>(std::move(config));
    auto runner = PtyRunner::Start(*sim_, options);
    ASSERT_TRUE(runner.has_value()) << runner.error().text();
    runner_ = std::move(*runner);
  }
  std::unique_ptr<Monitor> Connect(const char* parity = "none") {
    auto rx = Receiver::Connect(runner_->slave_path(), 38400, 8, 1, parity, false,
                                SystemPortOpener(), out_);
    EXPECT_TRUE(rx.has_value()) << rx.error().text();
    if (!rx) return nullptr;
    return NewMonitor(std::move(*rx), out_, SystemSleeper());
  }
  void TearDown() override {
    if (runner_) runner_->Stop();
  }

  StringOutput out_;
  std::unique_ptr<SimReceiver> sim_;
  std::unique_ptr<PtyRunner> runner_;
};

TEST_F(SimOnPtyTest, FlashAndRebootThroughTheWholeProtocol) {
  SimConfig config = SmallConfig();
  config.family = Family::k4400;
  Start(config);
  auto mon = Connect();
  ASSERT_NE(mon, nullptr);
  ASSERT_TRUE(mon->StartMonitor().has_value()) << out_.text();
  EXPECT_EQ(mon->receiverType, ReceiverType4400);
  // The pty shows the host's fast setting as 38400 with PARODD.
  runner_->Inspect([](SimReceiver& s) { EXPECT_EQ(s.listen(), kMonitorFast); });

  auto image = CaptureReceiverFirmware(*mon);
  ASSERT_TRUE(image.has_value()) << image.error().text();
  // Change a byte of code 2 and fix its checksum, as a new firmware would.
  Block& code2 = image->Blocks[3];
  code2.Bytes[100] ^= 0xFF;
  ASSERT_TRUE(code2.UpdateChecksum().has_value());
  ASSERT_TRUE(ProgramReceiver(*mon, *image).has_value()) << out_.text();

  runner_->Inspect([&](SimReceiver& s) {
    EXPECT_EQ(s.ReadMemory(code2.StartAddr, code2.Bytes.size()), code2.Bytes);
  });
  // After the host's 2-second wait the receiver runs its new firmware.
  auto ready = mon->receiver().EnqAckTest();
  ASSERT_TRUE(ready.has_value());
  EXPECT_TRUE(*ready);
  runner_->Inspect([](SimReceiver& s) { EXPECT_EQ(s.mode(), Mode::kNormal); });
  mon->Close();
}

TEST_F(SimOnPtyTest, BytesAtAWrongSettingGetNoAnswer) {
  Start(SmallConfig());  // normal firmware at 38400 none
  auto rx = Receiver::Connect(runner_->slave_path(), 38400, 8, 1, "none", false,
                              SystemPortOpener(), out_);
  ASSERT_TRUE(rx.has_value()) << rx.error().text();
  ASSERT_TRUE((*rx)->useSlowBaudRate().has_value());
  auto at_slow = (*rx)->EnqAckTest();
  ASSERT_TRUE(at_slow.has_value());
  EXPECT_FALSE(*at_slow);
  // Back at the user setting, with the PARODD of the fast setting left
  // behind on the pty in between, it answers again.
  ASSERT_TRUE((*rx)->useFastBaudRate().has_value());
  ASSERT_TRUE((*rx)->useUserBaudRate().has_value());
  auto at_user = (*rx)->EnqAckTest();
  ASSERT_TRUE(at_user.has_value());
  EXPECT_TRUE(*at_user);
  runner_->Inspect([](SimReceiver& s) { EXPECT_GE(s.noise_bytes(), 1u); });
  (*rx)->Close();
}

TEST_F(SimOnPtyTest, LateReplyIsRetriedAndDoesNotPairWithTheNextRequest) {
  // Starting in the monitor, exchange 1 is the mode probe's read; strike
  // the read-back of the family test with a late reply.
  SimConfig config = SmallConfig();
  config.start_in_monitor = true;
  config.faults = *ParseFaults("late:@4");
  Start(config);
  auto mon = Connect();
  ASSERT_NE(mon, nullptr);
  ASSERT_TRUE(mon->StartMonitor().has_value()) << out_.text();
  EXPECT_NE(out_.text().find("CmdReadMemory: read failed: EOF. Retrying.\n"), std::string::npos)
      << out_.text();
  EXPECT_EQ(mon->receiverType, ReceiverType4000);
  auto again = mon->ReadMemory(0x1F0, 16);
  ASSERT_TRUE(again.has_value());
  runner_->Inspect([&](SimReceiver& s) { EXPECT_EQ(*again, s.ReadMemory(0x1F0, 16)); });
  mon->Close();
}

TEST_F(SimOnPtyTest, PacingTakesAtLeastTheWireTime) {
  SimConfig config = SmallConfig();
  config.start_in_monitor = true;
  PtyOptions options;
  options.pace = true;
  Start(config, options);
  auto mon = Connect();
  ASSERT_NE(mon, nullptr);
  ASSERT_TRUE(mon->StartMonitor().has_value()) << out_.text();
  // 20 reads of 244 bytes at 38400 odd: 20 * (11 + 254) bytes * 11 bits.
  auto start = std::chrono::steady_clock::now();
  auto data = mon->ReadMemory(0, 20 * 244);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(data.has_value());
  const double wire_ms = 20.0 * (11 + 254) * 11 * 1000 / 38400;
  EXPECT_GE(ms, static_cast<int64_t>(wire_ms)) << "wire time " << wire_ms << " ms";
  mon->Close();
}

}  // namespace
}  // namespace quern::sim

// The simulator on a real pseudo-terminal, driven by the host's own link and
// monitor code over the system's serial ports. These tests take real time
// (read time-outs, the reset wait), so they are few.
#include "sim/pty_runner.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/output.h"
#include "base/sleeper.h"
#include "monitor/monitor.h"
#include "monitor/receiver.h"
#include "monitor/transfer.h"
#include "serial/line_settings.h"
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

// A host that stops reading fills the pty; the runner must go on seeing its
// stop request (quern-sim then writes its -save file) and, while it runs,
// must hand over every answer once the host reads again.
TEST_F(SimOnPtyTest, StopDoesNotHangWhenTheHostStopsReading) {
  Start(SmallConfig());  // answers ENQ with ACK at 38400 none
  int host = ::open(runner_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(host, 0);
  ASSERT_TRUE(line::ApplyRaw(host, line::Settings{}));

  // Far more ENQs than the pty holds answers for; the host reads nothing.
  auto flood = [host] {
    const std::vector<uint8_t> enqs(4096, 0x05);
    size_t sent = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (sent < (256u << 10) && std::chrono::steady_clock::now() < until) {
      ssize_t n = ::write(host, enqs.data(), enqs.size());
      if (n > 0) sent += static_cast<size_t>(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return sent;
  };
  // Reads what the host has been sent until `want` bytes or a second of quiet.
  auto drain = [host](size_t want) {
    std::vector<uint8_t> got;
    auto quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    uint8_t buf[4096];
    while (got.size() < want && std::chrono::steady_clock::now() < quiet_until) {
      ssize_t n = ::read(host, buf, sizeof buf);
      if (n > 0) {
        got.insert(got.end(), buf, buf + n);
        quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return got;
  };

  // The pty holds a few kilobytes each way; a runner that blocks on a full
  // pty stops reading too, so the flood stalls there.
  size_t sent = flood();
  ASSERT_GT(sent, 16u << 10);
  std::vector<uint8_t> acks = drain(sent);
  EXPECT_EQ(acks.size(), sent) << "answers lost while the host was not reading";
  EXPECT_EQ(acks, std::vector<uint8_t>(acks.size(), 0x06));

  ASSERT_GT(flood(), 16u << 10);
  auto stopped = std::async(std::launch::async, [this] { runner_->Stop(); });
  if (stopped.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    ADD_FAILURE() << "Stop hangs while the host does not read";
    while (stopped.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) drain(1);
  }
  ::close(host);
}

}  // namespace
}  // namespace quern::sim

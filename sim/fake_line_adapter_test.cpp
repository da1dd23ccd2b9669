// The simulator as the host's protocol code sees it, over the scripted line:
// probing, entering the monitor, memory, reset and reboot, both families, and
// every fault kind.
#include "sim/fake_line_adapter.h"

#include <gtest/gtest.h>

#include "base/output.h"
#include "base/sleeper.h"
#include "monitor/monitor.h"
#include "monitor/receiver.h"
#include "serial/fake_serial_port.h"

namespace quern::sim {
namespace {

// Small code areas. The identification test derives its end addresses from these sizes, so change
// both together.
SimConfig SmallConfig() {
  SimConfig c;
  c.code1_size = 0x1000;
  c.code2_size = 0x800;
  return c;
}

// Joins a simulator, a scripted line and the host's real connection code. Tests call Start first,
// then Connect or StartMonitor. opener_ is built from line_, so line_ has to be declared before
// it.
class SimOverFakeLineTest : public ::testing::Test {
 protected:
  // May be called again within a test. Replacing sim_ destroys the simulator that the previous
  // responder refers to, so nothing may be written on the line until the new FakeLineSim has set
  // its own responder.
  void Start(SimConfig config) {
    sim_ = std::make_unique<SimReceiver>(std::move(config));
    attached_ = std::make_unique<FakeLineSim>(*sim_, line_);
  }
  Result<std::unique_ptr<Receiver>> Connect(const char* parity = "none", int32_t baud = 38400) {
    return Receiver::Connect("/dev/sim", baud, 8, 1, parity, false, opener_, out_);
  }
  // Connects and enters the monitor.
  std::unique_ptr<Monitor> StartMonitor() {
    // Null means only that the connect failed. A monitor that did not start is still returned,
    // with the failure recorded by EXPECT_TRUE, so a caller's null check does not stop the test in
    // that case.
    auto rx = Connect();
    EXPECT_TRUE(rx.has_value()) << rx.error().text();
    if (!rx) return nullptr;
    auto mon = NewMonitor(std::move(*rx), out_, sleeper_);
    auto st = mon->StartMonitor();
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return mon;
  }

  FakeLine line_;
  FakeOpener opener_{line_};
  StringOutput out_;
  FakeSleeper sleeper_;
  std::unique_ptr<SimReceiver> sim_;
  std::unique_ptr<FakeLineSim> attached_;
};

// Connect is given the same arguments in each case; what differs is the setting the simulator
// listens at. The probe has to find it, and portConfig() must then report the setting that worked
// rather than the one asked for.
TEST_F(SimOverFakeLineTest, ProbeFindsTheReceiverAtUserFastOrSlowSetting) {
  struct Case {
    const char* name;
    bool monitor_fast;  // the monitor after a line-speed command
    bool start_in_monitor;
    uint32_t expect_baud;
    int32_t expect_parity;
  };
  const Case cases[] = {
      {"normal firmware", false, false, 38400, kParityNone},
      {"monitor at 38400 odd", true, true, 38400, kParityOdd},
      {"monitor at 9600", false, true, 9600, kParityNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh line drops the opens, queued bytes and responder of the previous case.
    line_ = FakeLine();
    SimConfig config = SmallConfig();
    config.start_in_monitor = c.start_in_monitor;
    Start(config);
    if (c.monitor_fast) {
      // Put the simulator at 38400 odd, as a line-speed command does.
      auto answers = sim_->Feed(FramePacket(0, 0x86, std::vector<uint8_t>{0x00, 0x0E}),
                                HostSetting{9600, kParityNone, true}, 1);
      // The command went straight to the simulator, bypassing the line, so the adapter's clock is
      // still 0. The host's first write moves it to at least 1, so the simulator, fed here at time
      // 1, does not see time run backwards.
      ASSERT_EQ(answers.size(), 1u);
    }
    auto rx = Connect();
    ASSERT_TRUE(rx.has_value()) << rx.error().text();
    EXPECT_EQ((*rx)->portConfig().baud, c.expect_baud);
    EXPECT_EQ((*rx)->portConfig().parity, c.expect_parity);
  }
}

TEST_F(SimOverFakeLineTest, NoReceiverAtAnySettingIsNotFound) {
  SimConfig config = SmallConfig();
  // 19200 matches neither the user rate given to Connect nor the 9600 and 38400 of the monitor, so
  // no probe may be answered.
  config.user = {19200, kParityNone};
  Start(config);
  auto rx = Connect();
  ASSERT_FALSE(rx.has_value());
  EXPECT_EQ(rx.error().text(), "can't find receiver");
}

TEST_F(SimOverFakeLineTest, StartMonitorFromNormalFirmwareDetectsEachFamily) {
  for (Family family : {Family::k4000, Family::k4400}) {
    SCOPED_TRACE(family == Family::k4000 ? "4000" : "4400");
    line_ = FakeLine();
    // Both families print the same PPU version line, so text left from the first pass would
    // satisfy the search in the second.
    out_.Clear();
    SimConfig config = SmallConfig();
    config.family = family;
    Start(config);
    auto mon = StartMonitor();
    ASSERT_NE(mon, nullptr);
    EXPECT_EQ(sim_->mode(), Mode::kMonitor);
    EXPECT_EQ(sim_->listen(), kMonitorFast);
    EXPECT_NE(out_.text().find("PPU Version = 1.50\n"), std::string::npos) << out_.text();
    if (family == Family::k4000) {
      EXPECT_EQ(mon->receiverType, ReceiverType4000);
      EXPECT_NE(out_.text().find("SE/SSE/SSi H/W target receiver detected.\n"), std::string::npos);
    } else {
      EXPECT_EQ(mon->receiverType, ReceiverType4400);
      EXPECT_NE(out_.text().find("Cheetah/7400 MSi target receiver detected.\n"), std::string::npos);
    }
    // The line settings the host went through: user, slow, fast.
    const auto& opens = line_.opens();
    EXPECT_EQ(opens.back().baud, 38400u);
    EXPECT_EQ(opens.back().parity, kParityOdd);
  }
}

// Apart from the code sizes, the expected literals are what the simulator holds without being
// configured. The second code area ends at 0x100000 + 0x800 = 0x100800. Checksums are compared
// with the simulator's own computation, so they follow its memory contents.
TEST_F(SimOverFakeLineTest, IdentificationReadsWhatTheSimulatorHolds) {
  Start(SmallConfig());
  auto mon = StartMonitor();
  ASSERT_NE(mon, nullptr);
  auto info = mon->GetReceiverInfo();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->Name1, "GEODETIC SURVEYOR");
  EXPECT_EQ(info->Name2, "4000SSi");
  EXPECT_EQ(info->SerialNumber, 22012345);
  EXPECT_EQ(info->FirmwareVersionMajor, 7);
  EXPECT_EQ(info->FirmwareVersionMinor, 30);
  EXPECT_EQ(info->FirmwareDate, (CalendarDate{1998, 3, 12}));
  EXPECT_EQ(info->Code1Start, 0u);
  EXPECT_EQ(info->Code1End, 0x1000u);
  EXPECT_EQ(info->Code2Start, 0x100000u);
  EXPECT_EQ(info->Code2End, 0x100800u);
  EXPECT_EQ(info->Code1Checksum, sim_->ComputeChecksum(sim_->Code1()));
  EXPECT_EQ(info->Code2Checksum, sim_->ComputeChecksum(sim_->Code2()));
}

TEST_F(SimOverFakeLineTest, MemoryWrittenByTheHostReadsBack) {
  Start(SmallConfig());
  auto mon = StartMonitor();
  ASSERT_NE(mon, nullptr);
  std::vector<uint8_t> data(600);
  // Multiplying by the odd number 13 gives 256 different bytes before the pattern repeats, so data
  // that lands at a wrong offset shows up unless it is off by a multiple of 256.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
  ASSERT_TRUE(mon->WriteMemory(0x300010, data).has_value());
  // Looking into the simulator directly before reading back tells a bad write from a bad read.
  EXPECT_EQ(sim_->ReadMemory(0x300010, data.size()), data);
  auto back = mon->ReadMemory(0x300010, 600);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, data);
}

// Runs the same reset twice: with the firmware untouched, and with four bytes at address 0
// overwritten, after which the simulator must stay in its monitor.
TEST_F(SimOverFakeLineTest, ResetRebootsIntoNormalFirmwareOrStaysInMonitor) {
  for (bool halt : {false, true}) {
    SCOPED_TRACE(halt ? "halt pattern at 0" : "intact firmware");
    line_ = FakeLine();
    Start(SmallConfig());
    auto mon = StartMonitor();
    ASSERT_NE(mon, nullptr);
    if (halt) {
      const uint8_t pattern[] = {0x4E, 0x72, 0x27, 0x00};
      ASSERT_TRUE(mon->WriteMemory(0, pattern).has_value());
    }
    ASSERT_TRUE(mon->CmdResetReceiver().has_value());
    // The host talks again at the user setting: answered only by a booted
    // normal firmware.
    auto again = mon->receiver().EnqAckTest();
    ASSERT_TRUE(again.has_value());
    // No answer is reported as the value false, not as an error, so the halted pass also has a
    // result to compare.
    EXPECT_EQ(*again, !halt);
    EXPECT_EQ(sim_->mode(), halt ? Mode::kMonitor : Mode::kNormal);
    // Either way StartMonitor gets it back.
    ASSERT_TRUE(mon->receiver().ProbePortConfig().has_value());
    ASSERT_TRUE(mon->StartMonitor().has_value());
    EXPECT_EQ(sim_->listen(), kMonitorFast);
  }
}

// Each fault kind, struck at the first write after entering the monitor, as
// the host's retry sees it.
TEST_F(SimOverFakeLineTest, EachFaultIsRetriedByTheHost) {
  // How many memory exchanges entering the monitor takes.
  Start(SmallConfig());
  // A run without faults counts the exchanges that entering the monitor takes. The runs below
  // enter it the same way, so if the count is 12, next is 13 and the plan reads "corrupt:@13",
  // striking the first exchange after entry.
  ASSERT_NE(StartMonitor(), nullptr);
  const uint64_t next = sim_->exchanges() + 1;

  struct Case {
    const char* kind;
    const char* retry_line;
  };
  const Case cases[] = {
      {"corrupt", "CmdWriteMemory: write failed: ack not received. Retrying.\n"},
      {"lose-ack", "CmdWriteMemory: write failed: EOF. Retrying.\n"},
      {"wrong-ack", "CmdWriteMemory: write failed: ack not received. Retrying.\n"},
      {"silent", "CmdWriteMemory: write failed: EOF. Retrying.\n"},
      {"late", "CmdWriteMemory: write failed: EOF. Retrying.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    auto plan = ParseFaults(std::string(c.kind) + ":@" + std::to_string(next));
    ASSERT_TRUE(plan.has_value());
    SimConfig config = SmallConfig();
    config.faults = *plan;
    line_ = FakeLine();
    Start(config);
    auto mon = StartMonitor();
    ASSERT_NE(mon, nullptr);
    // Drops what entering the monitor printed, so the comparison below can demand exactly one
    // retry line and nothing else.
    out_.Clear();
    const uint8_t data[] = {0xDE, 0xAD};
    ASSERT_TRUE(mon->WriteMemory(0x300000, data).has_value());
    EXPECT_EQ(out_.text(), c.retry_line);
    // Holds for each kind: where the faulted request was carried out, the retry writes the same
    // bytes again, and where it was missed, the retry is the first write.
    EXPECT_EQ(sim_->ReadMemory(0x300000, 2), (std::vector<uint8_t>{0xDE, 0xAD}));
    const auto& r = sim_->requests();
    ASSERT_GE(r.size(), 2u);
    // The last two requests are the faulted one and its retry. The retry is a new exchange with
    // its own number, next + 1, so the @N entry does not strike it again.
    EXPECT_EQ(FaultName(r[r.size() - 2].fault), std::string(c.kind));
    EXPECT_EQ(r.back().fault, FaultKind::kNone);
    EXPECT_EQ(r.back().exchange, next + 1);
  }
}

// A corrupted read reply is a bad checksum at the host.
TEST_F(SimOverFakeLineTest, CorruptReadReplyIsABadChecksum) {
  Start(SmallConfig());
  ASSERT_NE(StartMonitor(), nullptr);
  // Found by a fault-free run, as in the test above, but here the exchange struck is a read.
  const uint64_t next = sim_->exchanges() + 1;
  SimConfig config = SmallConfig();
  config.faults = *ParseFaults("corrupt:@" + std::to_string(next));
  line_ = FakeLine();
  Start(config);
  auto mon = StartMonitor();
  ASSERT_NE(mon, nullptr);
  out_.Clear();
  auto back = mon->ReadMemory(0x1F0, 16);
  ASSERT_TRUE(back.has_value());
  // The data must equal the simulator's memory, which shows that the retry's reply was used and
  // not the corrupted one.
  EXPECT_EQ(*back, sim_->ReadMemory(0x1F0, 16));
  // Only the start of the text is compared, because the received bytes that follow include the
  // altered one.
  EXPECT_EQ(out_.text().rfind("CmdReadMemory: read failed: bad checksum. received: ", 0), 0u)
      << out_.text();
}

}  // namespace
}  // namespace quern::sim

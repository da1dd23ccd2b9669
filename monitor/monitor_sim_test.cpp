// The monitor operations and firmware transfer against the simulated
// receiver, in-process over the scripted line: entering the monitor from
// either mode on both families, memory, reset and re-entry, and capture,
// program and reboot with and without faults.
#include <gtest/gtest.h>

#include "base/io.h"
#include "base/output.h"
#include "base/sleeper.h"
#include "dotx/dotx.h"
#include "monitor/monitor.h"
#include "monitor/start_monitor_transcripts.h"
#include "monitor/transfer.h"
#include "serial/fake_serial_port.h"
#include "sim/fake_line_adapter.h"
#include "sim/sim_receiver.h"

namespace quern {
namespace {

using Bytes = std::vector<uint8_t>;

// CaptureProgramReboot relies on these sizes: its scribble over code 1 ends at offset 0x400 +
// 0x800 = 0xC00, well inside 0x3000, and the one over code 2 ends at 0x400, inside 0x1800.
// Shrinking them can push the scribbles onto the checksum words or past the segments.
sim::SimConfig Config(sim::Family family, bool startInMonitor) {
  sim::SimConfig c;
  c.family = family;
  c.start_in_monitor = startInMonitor;
  c.code1_size = 0x3000;
  c.code2_size = 0x1800;
  return c;
}

// Wires a Monitor to a simulated receiver through one fake line. Declaration order matters: opener
// is built from line, and attached, made from both sim and line, comes last so that it is
// destroyed first.
class MonitorSimTest : public ::testing::Test {
 protected:
  // Call this before Connect, because connecting already depends on how the receiver answers at
  // the different line settings.
  void Start(sim::SimConfig config) {
    sim = std::make_unique<sim::SimReceiver>(std::move(config));
    attached = std::make_unique<sim::FakeLineSim>(*sim, line);
  }
  // ASSERT macros need a void function, so a failed connection is recorded with EXPECT and handed
  // on as null. Callers check the pointer before using it.
  std::unique_ptr<Monitor> Connect() {
    auto rx = Receiver::Connect("/dev/sim", 38400, 8, 1, "none", false, opener, out);
    EXPECT_TRUE(rx.has_value()) << rx.error().text();
    if (!rx) return nullptr;
    return NewMonitor(std::move(*rx), out, sleeper);
  }
  // A failed StartMonitor is recorded, but the Monitor is still returned. A non-null result
  // therefore proves the connection, not that monitor mode was reached.
  std::unique_ptr<Monitor> ConnectAndStart() {
    auto mon = Connect();
    if (!mon) return nullptr;
    auto ok = mon->StartMonitor();
    EXPECT_TRUE(ok.has_value()) << ok.error().text();
    return mon;
  }

  FakeLine line;
  FakeOpener opener{line};
  StringOutput out;
  FakeSleeper sleeper;
  std::unique_ptr<sim::SimReceiver> sim;
  std::unique_ptr<sim::FakeLineSim> attached;
};

TEST_F(MonitorSimTest, EnteringTheMonitorPrintsTheWholeSequence) {
  const std::string fromNormal = transcripts::kStartFromNormal;
  const std::string fromMonitor = transcripts::kStartFromMonitor;
  const std::string se = transcripts::kFoundSE;
  const std::string cheetah = transcripts::kFoundCheetah;
  struct Case {
    sim::Family family;
    bool startInMonitor;
    std::string connect;
    std::string transcript;
    ReceiverType type;
  };
  const std::string userLine = "Reconfiguring port to user baud rate: 38400 none-8-1\n";
  // A receiver already in its monitor does not answer at the user setting, so connecting goes on
  // to the fast and then the slow monitor setting. One in normal mode is found at the first
  // setting, which is why its cases expect userLine alone.
  const std::string connectToMonitor =
      userLine + "Reconfiguring port to fast baud rate: 38400 n-8-1\n" +
      "Reconfiguring port to slow monitor baud rate: 9600 n-8-1\n";
  const Case cases[] = {
      {sim::Family::k4000, false, userLine, fromNormal + se, ReceiverType4000},
      {sim::Family::k4400, false, userLine, fromNormal + cheetah, ReceiverType4400},
      {sim::Family::k4000, true, connectToMonitor, fromMonitor + se, ReceiverType4000},
      {sim::Family::k4400, true, connectToMonitor, fromMonitor + cheetah, ReceiverType4400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.startInMonitor ? "monitor " : "normal ") +
                 (c.family == sim::Family::k4000 ? "4000" : "4400"));
    out.Clear();
    Start(Config(c.family, c.startInMonitor));
    auto mon = Connect();
    ASSERT_TRUE(mon);
    EXPECT_EQ(out.text(), c.connect);
    // Clearing here keeps the connection's lines out of the transcript that StartMonitor is
    // compared with.
    out.Clear();
    ASSERT_TRUE(mon->StartMonitor().has_value());
    EXPECT_EQ(out.text(), c.transcript);
    EXPECT_EQ(mon->receiverType, c.type);
    EXPECT_TRUE(mon->inMonitor);
    EXPECT_EQ(sim->mode(), sim::Mode::kMonitor);
    // The user rate is 38400 as well, so the baud of the last open cannot by itself show the
    // switch to the fast setting. The simulator's own listening setting does.
    EXPECT_EQ(sim->listen(), sim::kMonitorFast);
    EXPECT_EQ(line.opens().back().baud, 38400u);
  }
}

TEST_F(MonitorSimTest, MemoryWrittenReadsBackAndIdentificationMatches) {
  Start(Config(sim::Family::k4000, false));
  auto mon = ConnectAndStart();
  ASSERT_TRUE(mon);
  // 600 bytes take three exchanges of 244, 244 and 112 bytes. The pattern moves on by 244 * 13 mod
  // 256 = 100 from one chunk to the next, so swapped or repeated chunks would not compare equal.
  Bytes data(600);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13 + 5);
  ASSERT_TRUE(mon->WriteMemory(0x200010, data).has_value());
  // Looking into the simulator directly checks the write on its own. A read through the Monitor
  // alone could hide an addressing mistake made the same way in both directions.
  EXPECT_EQ(sim->ReadMemory(0x200010, data.size()), data);
  auto back = mon->ReadMemory(0x200010, 600);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, data);

  auto info = mon->GetReceiverInfo();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->Code1Start, sim->Code1().start);
  EXPECT_EQ(info->Code1End, sim->Code1().end);
  EXPECT_EQ(info->Code2Start, sim->Code2().start);
  EXPECT_EQ(info->Code2End, sim->Code2().end);
  // The segment end is the first address after it, so the checksum word starts at end - 12. Code 1
  // is compared with the stored word and code 2 with a fresh calculation over the segment.
  EXPECT_EQ(info->Code1Checksum, sim->ReadBE32(sim->Code1().end - 12));
  EXPECT_EQ(info->Code2Checksum, sim->ComputeChecksum(sim->Code2()));
  EXPECT_EQ(info->SerialNumber, 22012345);
  EXPECT_EQ(info->Name1, "GEODETIC SURVEYOR");
  StringOutput versions;
  info->PrintVersions(versions);
  EXPECT_TRUE(versions.text().starts_with("  Code Version: 7.30     Date: 12-Mar-98\n"))
      << versions.text();
}

TEST_F(MonitorSimTest, ResetRebootsAndTheMonitorCanBeEnteredAgain) {
  Start(Config(sim::Family::k4400, false));
  auto mon = ConnectAndStart();
  ASSERT_TRUE(mon);
  out.Clear();
  ASSERT_TRUE(mon->Stop().has_value());
  EXPECT_EQ(out.text(), "Reconfiguring port to user baud rate: 38400 none-8-1\n");
  EXPECT_EQ(sleeper.total_ms(), 2000);
  EXPECT_FALSE(mon->inMonitor);
  // The simulator's time is moved on by hand so that the reboot is complete before its mode is
  // examined.
  attached->Advance(sim::kRebootMs);
  EXPECT_EQ(sim->mode(), sim::Mode::kNormal);
  // The refusal comes from the Monitor's inMonitor flag, which the reset cleared.
  EXPECT_EQ(mon->ReadMemory(0, 4).error(), Error::Plain("receiver not in monitor"));

  ASSERT_TRUE(mon->StartMonitor().has_value());
  EXPECT_TRUE(mon->inMonitor);
  EXPECT_EQ(mon->receiverType, ReceiverType4400);
  EXPECT_TRUE(mon->ReadMemory(0, 4).has_value());
}

// Captures the firmware of one simulated receiver through a ".X" file and
// programs it into another whose code was scribbled over.
class CaptureProgramTest : public MonitorSimTest {
 protected:
  // A failed ASSERT leaves only this helper. The calling test carries on, with retryLines as it
  // was before the call.
  void CaptureProgramReboot(sim::Family family, const std::string& faults, uint64_t seed) {
    sim::SimConfig config = Config(family, false);
    auto plan = sim::ParseFaults(faults);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    config.faults = *plan;
    config.seed = seed;

    // Capture from the first receiver and keep the image as a file would.
    Start(config);
    auto mon = ConnectAndStart();
    ASSERT_TRUE(mon);
    auto captured = CaptureReceiverFirmware(*mon);
    ASSERT_TRUE(captured.has_value()) << captured.error().text();
    VectorWriter file;
    ASSERT_TRUE(captured->WriteDotX(file).has_value());
    MemoryReader reader(file.bytes());
    auto image = ReadDotX(reader);
    ASSERT_TRUE(image.has_value()) << image.error().text();
    ASSERT_EQ(image->Blocks.size(), 4u);

    // A second receiver whose code no longer matches its checksums.
    line.SetResponder(nullptr);
    // The second receiver gets the same config, so its code segments have the sizes the captured
    // image was taken from.
    Start(config);
    ASSERT_TRUE(sim->Bootable());
    const sim::Segment code1 = sim->Code1();
    const sim::Segment code2 = sim->Code2();
    // Both scribbles change code bytes and leave the checksum words near the segment ends alone,
    // so the stored sums no longer match and the receiver cannot boot.
    sim->WriteMemory(code1.start + 0x400, Bytes(0x800, 0xEE));
    sim->WriteMemory(code2.start, Bytes(0x400, 0x5A));
    ASSERT_FALSE(sim->Bootable());

    out.Clear();
    mon = ConnectAndStart();
    ASSERT_TRUE(mon);
    auto ok = ProgramReceiver(*mon, *image);
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_TRUE(out.text().ends_with("Rebooting receiver.\n"
                                     "Reconfiguring port to user baud rate: 38400 none-8-1\n"));
    for (const Block& b : image->Blocks) {
      SCOPED_TRACE(b.StartAddr);
      if (b.StartAddr >= sim::kChipSelectFirst) continue;  // registers, not memory
      EXPECT_EQ(sim->ReadMemory(b.StartAddr, b.Bytes.size()), b.Bytes);
    }
    // ProgramReceiver has already sent the reset. Once the reboot time has passed, normal mode
    // shows that the programmed code was accepted.
    attached->Advance(sim::kRebootMs);
    EXPECT_TRUE(sim->Bootable());
    EXPECT_EQ(sim->mode(), sim::Mode::kNormal);
    retryLines = 0;
    // Each retry line contains "failed" once, and ++at steps past the match just found. The output
    // was cleared before the second connection, so retries during the capture are not counted.
    for (size_t at = 0; (at = out.text().find("failed", at)) != std::string::npos; ++at) {
      ++retryLines;
    }
  }
  int retryLines = 0;
};

TEST_F(CaptureProgramTest, CaptureProgramAndRebootBothFamilies) {
  for (sim::Family family : {sim::Family::k4000, sim::Family::k4400}) {
    SCOPED_TRACE(family == sim::Family::k4000 ? "4000" : "4400");
    CaptureProgramReboot(family, "", 1);
    EXPECT_EQ(retryLines, 0);
  }
}

// Fault rates this low could by chance produce no fault at all. Requiring at least one retry line
// makes sure that the successful transfer really went through the retry path.
TEST_F(CaptureProgramTest, RetriesCarryTheTransferThroughFaults) {
  CaptureProgramReboot(sim::Family::k4000,
                       "corrupt:0.02,lose-ack:0.01,wrong-ack:0.01,late:0.01,silent:0.01", 7);
  EXPECT_GT(retryLines, 0);
}

}  // namespace
}  // namespace quern

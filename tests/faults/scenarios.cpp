#include "tests/faults/scenarios.h"

#include <gtest/gtest.h>
#include <csignal>

#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <thread>

#include "base/bytes.h"
#include "base/io.h"
#include "base/strings.h"
#include "sim/faults.h"

namespace quern::faults {

// The suite is written in the kit's terms.
using namespace ::quern::kit;  // NOLINT(google-build-using-namespace)

namespace {

constexpr uint32_t kRecord = 244;
constexpr uint32_t kCode2Start = 0x100000;
constexpr int kCode1Records = (kKillCode1Size + kRecord - 1) / kRecord;  // 202
constexpr int kKillRecords = kCode1Records + (kKillCode2Size + kRecord - 1) / kRecord;  // 270
// Waits for quern's output up to a point of a flash.
constexpr int kMarkerMs = 60000;

uint32_t RecordAddr(int k) {
  return k <= kCode1Records ? static_cast<uint32_t>(k - 1) * kRecord
                            : kCode2Start + static_cast<uint32_t>(k - 1 - kCode1Records) * kRecord;
}

// How the trace shows the start of the write request of `size` bytes at
// `addr` (address low half first).
std::string WriteRequestTrace(uint32_t addr, uint32_t size) {
  return Sprintf(": 02 00 80 %02X %02X %02X %02X %02X", size + 4, (addr >> 8) & 0xFF, addr & 0xFF,
                 (addr >> 24) & 0xFF, (addr >> 16) & 0xFF);
}

uint32_t RecordSize(int k) {
  uint32_t in_segment = k <= kCode1Records ? static_cast<uint32_t>(k - 1) * kRecord
                                           : static_cast<uint32_t>(k - 1 - kCode1Records) * kRecord;
  uint32_t segment = k <= kCode1Records ? kKillCode1Size : kKillCode2Size;
  return std::min(kRecord, segment - in_segment);
}

std::string Text(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Writes the old and the new image of a flash into `dir`.
void WriteFlashImages(const std::string& dir, uint32_t seed) {
  ASSERT_TRUE(WriteImageFile(MakeFirmware(seed, kKillCode1Size, kKillCode2Size), dir + "/old.X"));
  ASSERT_TRUE(WriteImageFile(MakeFirmware(seed + 1, kKillCode1Size, kKillCode2Size), dir + "/new.X"));
}

// The packets the host sent and the answers, in the order of the trace.
struct TraceLine {
  bool host = false;
  std::vector<uint8_t> bytes;
};

std::vector<TraceLine> ParseTrace(const std::string& text) {
  static const std::regex host(R"(^quern-sim: host \[[^\]]*\](?: \(not heard\))?: ([0-9A-F ]*)$)");
  static const std::regex sim(R"(^quern-sim: sim: ([0-9A-F ]*)$)");
  std::vector<TraceLine> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    std::smatch m;
    TraceLine t;
    if (std::regex_match(line, m, host)) {
      t.host = true;
    } else if (!std::regex_match(line, m, sim)) {
      continue;
    }
    std::string hex = m[1];
    for (size_t i = 0; i + 1 < hex.size(); i += 3) {
      t.bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    lines.push_back(std::move(t));
  }
  return lines;
}

// The target address of a write-memory packet (low half first), or nothing.
std::optional<uint32_t> WriteAddress(const std::vector<uint8_t>& p) {
  if (p.size() < 10 || p[0] != 0x02 || p[2] != 0x80) return std::nullopt;
  return LoadAddrLowHalfFirst(&p[4]);
}

}  // namespace

std::string RecordMarker(int k) { return Sprintf("$%08X  (", RecordAddr(k)); }

KillPoint KillAtRecord(int k) {
  KillPoint p;
  p.name = Sprintf("record %d of %d, its write unanswered", k, kKillRecords);
  p.faults = Sprintf("silent:@%d", kEntryExchanges + k);
  p.marker = RecordMarker(k);
  p.request = WriteRequestTrace(RecordAddr(k), RecordSize(k));
  p.after_silence = true;
  // Record 1 is the one at address 0: from its write on, the halt pattern
  // keeps the receiver in its monitor. Its write went unanswered and undone,
  // so the old firmware is still whole and boots.
  p.boots = k == 1 ? KillPoint::Boots::kNormal : KillPoint::Boots::kMonitor;
  return p;
}

std::vector<KillPoint> FixedKillPoints() {
  std::vector<KillPoint> points;
  KillPoint entry;
  entry.name = "entering the monitor";
  entry.faults = "silent:@1";
  entry.marker = "Setting chip selects...";
  entry.request = WriteRequestTrace(0xFFFA58, 4);
  entry.after_silence = true;
  entry.boots = KillPoint::Boots::kNormal;  // nothing of the image written yet
  points.push_back(entry);
  points.push_back(KillAtRecord(1));
  KillPoint write_back;
  write_back.name = "writing address 0 back";
  write_back.faults = Sprintf("silent:@%d", kEntryExchanges + kKillRecords + 1);
  write_back.marker = "Done.";
  write_back.request = WriteRequestTrace(0, 8);
  write_back.after_silence = true;
  write_back.boots = KillPoint::Boots::kMonitor;
  points.push_back(write_back);
  KillPoint reboot;
  reboot.name = "waiting for the reboot";
  reboot.marker = "Rebooting receiver.";
  // The receiver reboots behind the killed program and hears nothing while
  // it does. Whether or not the reset request went out before the kill, the
  // whole image is in place, so after the next program's reset it boots.
  reboot.after_silence = true;
  reboot.boots = KillPoint::Boots::kNormal;
  points.push_back(reboot);
  return points;
}

std::vector<KillPoint> RandomKillPoints(int n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> record(2, kKillRecords);
  std::vector<KillPoint> points;
  for (int i = 0; i < n; ++i) {
    int k = record(rng);
    if (i % 2 == 0) {
      points.push_back(KillAtRecord(k));
    } else {
      KillPoint free;
      free.name = Sprintf("free-running, after the line of record %d", k);
      free.marker = RecordMarker(k);
      free.boots = KillPoint::Boots::kMonitor;
      points.push_back(free);
    }
  }
  return points;
}

void RunKillPoint(const KillPoint& point, const std::string& dir) {
  SCOPED_TRACE("kill point: " + point.name);
  WriteFlashImages(dir, 101);
  const std::string saved = dir + "/saved.X";
  std::vector<std::string> sim_args = {"-firmware", dir + "/old.X", "-save", saved};
  if (!point.request.empty()) sim_args.push_back("-x");
  if (!point.faults.empty()) sim_args.insert(sim_args.end(), {"-faults", point.faults});
  auto sim = SimProcess::Start(dir, sim_args);
  ASSERT_TRUE(sim) << sim.error().text();

  SpawnOptions flash;
  flash.argv = {QuernPath(), "-d", (*sim)->pty(), "-f", "new.X"};
  flash.cwd = dir;
  auto child = Child::Spawn(flash);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE((*child)->WaitForOutput(point.marker, kMarkerMs)) << Tail((*child)->output());
  if (!point.request.empty()) {
    ASSERT_TRUE((*sim)->WaitForTrace(point.request, kMarkerMs)) << point.request;
  }
  (*child)->Signal(SIGKILL);
  auto killed = (*child)->Wait(kSimStopMs);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->Describe(), "signal 9") << Tail((*child)->output());
  EXPECT_EQ((*child)->output().find("Rebooting receiver.") != std::string::npos,
            point.marker == "Rebooting receiver.");
  if (point.after_silence) {
    // Nothing to wait on: the simulator is deaf for a fixed time.
    std::this_thread::sleep_for(std::chrono::milliseconds(sim::kSilentMs + 200));
  }

  // A new program finds the receiver and resets it, as a power cycle would.
  auto found = RunProgram(QuernPath(), {"-d", (*sim)->pty(), "-m"}, dir, "r\nq\n");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->exit.Describe(), "exit 0") << Tail(found->out) << found->err;
  EXPECT_NE(found->out.find("Monitor mode active."), std::string::npos) << Tail(found->out);

  auto again = RunProgram(QuernPath(), {"-d", (*sim)->pty(), "-f", "new.X"}, dir);
  ASSERT_TRUE(again);
  ASSERT_EQ(again->exit.Describe(), "exit 0") << Tail(again->out) << again->err;
  if (point.boots == KillPoint::Boots::kMonitor) {
    EXPECT_NE(again->out.find("Receiver appears to be in monitor mode."), std::string::npos)
        << Tail(again->out);
  } else if (point.boots == KillPoint::Boots::kNormal) {
    EXPECT_NE(again->out.find("Receiver appears to be in normal mode."), std::string::npos)
        << Tail(again->out);
  }
  EXPECT_NE(again->out.find("Done. 65536 bytes written.\nRebooting receiver.\n"), std::string::npos);

  ASSERT_TRUE((*sim)->Stop());
  std::string report;
  auto same = SameMemory(saved, dir + "/new.X", &report);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(*same) << report;
}

void RunLateAckThenRefusal(int late, bool pace, const std::string& dir) {
  WriteFlashImages(dir, 202);
  const std::string saved = dir + "/saved.X";
  std::vector<std::string> sim_args = {"-x", "-firmware", dir + "/old.X", "-save", saved, "-faults",
                                       Sprintf("late:@%d,wrong-ack:@%d", late, late + 3)};
  if (pace) sim_args.push_back("-pace");
  auto sim = SimProcess::Start(dir, sim_args);
  ASSERT_TRUE(sim) << sim.error().text();
  auto ran = RunProgram(QuernPath(), {"-d", (*sim)->pty(), "-f", "new.X"}, dir);
  ASSERT_TRUE(ran);
  ASSERT_TRUE((*sim)->Stop());

  // From the trace: the late record went out three times (the late answer
  // and the retry's own answer arrive together, so the second attempt is
  // refused as untrustworthy), and the refused write is the next record.
  const int late_record = late - kEntryExchanges;
  auto trace = ParseTrace(Text((*sim)->stderr_path()));
  int late_sends = 0;
  std::optional<uint32_t> refused;
  std::optional<uint32_t> last_write;
  for (const auto& t : trace) {
    if (t.host) {
      last_write = WriteAddress(t.bytes);
      // Only the record itself: address 0 is written once more at the end.
      if (last_write == RecordAddr(late_record) && t.bytes[3] == RecordSize(late_record) + 4) {
        ++late_sends;
      }
    } else if (!refused && t.bytes == std::vector<uint8_t>{sim::NAK}) {
      refused = last_write;
    }
  }
  EXPECT_EQ(late_sends, 3);
  ASSERT_TRUE(refused.has_value()) << "no write was refused";
  EXPECT_EQ(*refused, RecordAddr(late_record + 1));
  EXPECT_NE(ran->out.find("CmdWriteMemory: write failed: EOF. Retrying.\n"
                          "CmdWriteMemory: write failed: stray bytes after answer: 06. Retrying.\n"),
            std::string::npos)
      << Tail(ran->out);
  EXPECT_NE(ran->out.find("CmdWriteMemory: write failed: ack not received. Retrying.\n"),
            std::string::npos);

  // Never "Done." with the wrong memory: either the record was rewritten, or
  // the flash failed and said so.
  if (ran->exit.Describe() == "exit 0") {
    std::string report;
    auto same = SameMemory(saved, dir + "/new.X", &report);
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_TRUE(*same) << report;
  } else {
    EXPECT_EQ(ran->exit.Describe(), "exit 1");
    EXPECT_TRUE(IsFatalReport(ran->err)) << ran->err;
    EXPECT_EQ(ran->out.find("Rebooting receiver."), std::string::npos);
  }
}

void RunAndCheckRateTable(const TableConfig& config, const std::string& dir) {
  auto rows = RunRateTable(config, dir);
  ASSERT_TRUE(rows) << rows.error().text();
  std::string table = FormatTable(*rows, config.seeds.size());
  std::printf("%s", table.c_str());
  std::fflush(stdout);
  int retries = 0;
  for (const auto& r : *rows) {
    EXPECT_EQ(r.flash.wrong_success, 0) << table;
    EXPECT_EQ(r.capture.wrong_success, 0) << table;
    EXPECT_EQ(r.flash.other, 0) << table;
    EXPECT_EQ(r.capture.other, 0) << table;
    retries += r.flash.retries + r.capture.retries;
  }
  // Faults really struck: otherwise the table proves nothing.
  EXPECT_GT(retries, 0) << table;
}

}  // namespace quern::faults

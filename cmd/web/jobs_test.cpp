// The page's jobs in-process against the simulated receiver on a scripted
// line (the run-flow tests' fixture), with real files in a scratch folder,
// and a port that fails when told to for the user's Cancel or an unplugged
// adapter.
#include "cmd/web/jobs.h"

#include <gtest/gtest.h>

#include "base/web_codes.h"
#include "cmd/dotx/dotx_cmd.h"
#include "cmd/quern/run_flow_test_fixture.h"
#include "cmd/quern/save_file.h"

namespace quern::web {
namespace {

using run_flow_test::RunFlowTest;
using run_flow_test::Stamp;

// The events as a job told them.
struct Heard : JobEvents {
  void Phase(int32_t phase) override { steps.push_back("phase " + std::to_string(phase)); }
  void Progress(uint64_t done, uint64_t total) override {
    if (!progress.empty() && progress.back().second == total && progress.back().first == done) return;
    progress.emplace_back(done, total);
  }
  void Record(const std::string& json) override {
    steps.push_back("record");
    record = json;
  }
  void File(int32_t which, const std::string& name, std::span<const uint8_t> bytes) override {
    steps.push_back("file " + std::to_string(which) + " " + name);
    files[which] = {name, std::vector<uint8_t>(bytes.begin(), bytes.end())};
  }
  void Compared(const Comparison& c) override {
    steps.push_back("compared");
    comparison = c;
  }
  void Verdict(const ImageVerdict& v, bool w) override {
    steps.push_back("verdict");
    verdict = v;
    writable = w;
  }
  void Outcome(int status, int32_t kind) override {
    steps.push_back("outcome");
    outcome = {status, kind};
  }

  std::vector<std::string> steps;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
  std::string record;
  std::map<int32_t, std::pair<std::string, std::vector<uint8_t>>> files;
  std::optional<Comparison> comparison;
  std::optional<ImageVerdict> verdict;
  bool writable = false;
  std::pair<int, int32_t> outcome{-1, -1};
};

// Opens the fixture's ports, whose writes fail from the `fail_at`th on
// as a page port does when the user cancels or the adapter goes away.
class FailingOpener : public PortOpener {
 public:
  explicit FailingOpener(PortOpener& inner) : inner_(inner) {}
  Result<std::unique_ptr<SerialPort>> Open(const PortConfig& config) override {
    auto port = inner_.Open(config);
    if (!port) return port;
    return std::unique_ptr<SerialPort>(std::make_unique<Port>(std::move(*port), *this));
  }
  void FailFrom(uint64_t write, int32_t code) {
    fail_at = write;
    fail_code = code;
  }
  uint64_t writes = 0;
  uint64_t fail_at = UINT64_MAX;
  int32_t fail_code = 0;
  int32_t failure = 0;  // the code of the failed call, as the page's port keeps it

 private:
  class Port : public SerialPort {
   public:
    Port(std::unique_ptr<SerialPort> port, FailingOpener& o) : port_(std::move(port)), o_(o) {}
    Result<size_t> Read(std::span<uint8_t> buffer) override {
      if (o_.failure) return Fail(Error::Plain(Reason("read")));
      return port_->Read(buffer);
    }
    Result<size_t> Write(std::span<const uint8_t> bytes) override {
      if (++o_.writes >= o_.fail_at) {
        o_.failure = o_.fail_code;
        return Fail(Error::Plain(Reason("write")));
      }
      return port_->Write(bytes);
    }
    Status Flush() override { return port_->Flush(); }
    Result<std::vector<uint8_t>> DiscardInput(int quiet_ms) override {
      return port_->DiscardInput(quiet_ms);
    }
    Status Close() override { return port_->Close(); }

   private:
    std::string Reason(const char* op) const {
      return std::string(op) + " web-serial: " +
             (o_.fail_code == kPortCancelled ? "cancelled" : "device disconnected");
    }
    std::unique_ptr<SerialPort> port_;
    FailingOpener& o_;
  };
  PortOpener& inner_;
};

class JobsTest : public RunFlowTest {
 protected:
  int Job(std::vector<std::string> args) {
    heard_ = Heard{};
    out_.Clear();
    err_.Clear();
    err_.live_at_first_write.reset();
    ProgramEnv program{out_, err_, failing_, sleeper_, nullptr, [] { return std::time_t{1700000000}; }};
    JobEnv env{program, heard_, [this] { return failing_.failure; }, dir_};
    return RunJob(args, env);
  }
  // The line settings of every job here: the simulator's.
  std::vector<std::string> Line(std::vector<std::string> job) {
    job.insert(job.begin() + 1, {"-d", "/dev/sim", "-b", "38400", "-p", "none"});
    return job;
  }

  // The simulator's firmware with some bytes of its first code segment
  // changed (its checksum words set right): an image to write.
  DotXFile NewImage() {
    DotXFile image = sim_.SaveFirmware();
    for (size_t i = 0x1000; i < 0x1010; ++i) image.Blocks[0].Bytes[i] ^= 0x5A;
    return image;
  }
  void Store(const std::string& name, DotXFile image) {
    ASSERT_TRUE(SaveDotXFile(image, Path(name)).has_value());
  }
  // The receiver's code segments as an image reads them.
  std::vector<uint8_t> Segment(const Block& b) {
    return sim_.ReadMemory(b.StartAddr, b.Bytes.size());
  }
  static DotXFile Read(const std::vector<uint8_t>& bytes) {
    MemoryReader reader(bytes);
    auto image = ReadDotX(reader);
    EXPECT_TRUE(image.has_value()) << image.error().text();
    return image ? *image : DotXFile{};
  }
  std::string BackupName() {
    std::tm day = LocalTime(1700000000);
    return Sprintf("backup-22012345-v7.30-%04d-%02d-%02d.X", day.tm_year + 1900, day.tm_mon + 1,
                   day.tm_mday);
  }

  FailingOpener failing_{opener_};
  Heard heard_;
};

TEST_F(JobsTest, IdentifyGivesTheRecordAndRestartsTheFirmware) {
  ASSERT_EQ(Job(Line({"identify"})), 0) << err_.text();
  EXPECT_EQ(heard_.steps, (std::vector<std::string>{"phase 1", "record", "phase 5", "outcome"}));
  EXPECT_EQ(heard_.outcome, (std::pair<int, int32_t>(0, kOutcomeOk)));
  EXPECT_TRUE(heard_.record.starts_with(
      R"({"family":"SE/SSE/SSi","foundIn":"normal","name1":"GEODETIC SURVEYOR",)"))
      << heard_.record;
  EXPECT_NE(heard_.record.find(R"("serialText":"22012345","serialNumber":22012345,"version":"7.30")"),
            std::string::npos)
      << heard_.record;
  EXPECT_NE(heard_.record.find(R"({"range":"000000-03FFFF","checksum":")"), std::string::npos);
  EXPECT_NE(out_.text().find("Monitor mode active.\nRestarting the receiver's firmware...\n"),
            std::string::npos)
      << out_.text();
  sim::FakeLineSim(sim_, line_).Advance(1000);
  EXPECT_EQ(sim_.mode(), sim::Mode::kNormal);
  EXPECT_EQ(line_.closes(), static_cast<int>(line_.opens().size()));
}

TEST_F(JobsTest, BackupSavesTheFirmwareUnderTheReceiversName) {
  ASSERT_EQ(Job(Line({"backup"})), 0) << err_.text();
  const std::string name = BackupName();
  EXPECT_EQ(heard_.steps, (std::vector<std::string>{"phase 2", "record", "file 1 " + name, "outcome"}));
  // The lines of quern -s, and the receiver left in its monitor as it does.
  EXPECT_TRUE(out_.text().ends_with("Monitor mode active.\nSaving .X format firmware to '" + name + "'...\n"))
      << out_.text();
  EXPECT_EQ(sim_.mode(), sim::Mode::kMonitor);
  EXPECT_NE(out_.text().find("Saving .X format firmware to '" + name + "'...\n"), std::string::npos);
  EXPECT_TRUE(FolderHoldsOnly({name}));
  EXPECT_EQ(heard_.files[kFileBackup].second, Contents(Path(name)));
  DotXFile saved = Read(Contents(Path(name)));
  DotXFile firmware = sim_.SaveFirmware();
  ASSERT_EQ(saved.Blocks.size(), 4u);
  EXPECT_EQ(saved.Blocks[2].Bytes, firmware.Blocks[0].Bytes);
  EXPECT_EQ(saved.Blocks[3].Bytes, firmware.Blocks[1].Bytes);
  // The reads' progress, measured: from none to all of both segments.
  const uint64_t total = firmware.Blocks[0].Bytes.size() + firmware.Blocks[1].Bytes.size();
  ASSERT_GE(heard_.progress.size(), 10u);
  EXPECT_EQ(heard_.progress.front(), (std::pair<uint64_t, uint64_t>(0, total)));
  EXPECT_EQ(heard_.progress.back(), (std::pair<uint64_t, uint64_t>(total, total)));
}

// Back up then write then check, on one connection: the backup is the old
// firmware, the receiver holds the image, and the check finds it exact.
TEST_F(JobsTest, UpdateWithBackupAndCheck) {
  const DotXFile old_firmware = sim_.SaveFirmware();
  Store("fw.X", NewImage());
  const DotXFile image = Read(Contents(Path("fw.X")));  // with its checksum words set
  ASSERT_EQ(Job(Line({"update", "-image", "fw.X", "-backup", "-check"})), 0) << err_.text();
  const std::string backup = BackupName();
  EXPECT_EQ(heard_.steps,
            (std::vector<std::string>{"phase 2", "record", "file 1 " + backup, "phase 3", "phase 4",
                                      "record", "file 2 check.X", "compared", "outcome"}));
  EXPECT_EQ(line_.opens().size() > 0, true);
  DotXFile saved = Read(Contents(Path(backup)));
  EXPECT_EQ(saved.Blocks[2].Bytes, old_firmware.Blocks[0].Bytes);
  EXPECT_EQ(saved.Blocks[3].Bytes, old_firmware.Blocks[1].Bytes);
  EXPECT_EQ(Segment(image.Blocks[0]), image.Blocks[0].Bytes);
  EXPECT_EQ(Segment(image.Blocks[1]), image.Blocks[1].Bytes);
  ASSERT_TRUE(heard_.comparison.has_value());
  // The read-back also holds the two chip-select blocks (6 bytes).
  EXPECT_EQ(*heard_.comparison, (Comparison{0, 0, 0, 6}));
  const std::string& text = out_.text();
  EXPECT_NE(text.find("Done. "), std::string::npos);
  EXPECT_NE(text.find("Rebooting receiver.\n"), std::string::npos);
  EXPECT_NE(text.find(" differ: 0 bytes differ, 0 only in "), std::string::npos) << text;
  EXPECT_TRUE(FolderHoldsOnly({"fw.X", backup, "check.X"}));
  // The write's progress ends at the image's bytes.
  EXPECT_EQ(heard_.progress.back().first, image.TotalBytes());
}

// The page's log of an update is what quern prints for the same steps.
TEST_F(JobsTest, UpdatePrintsWhatQuernPrints) {
  Store("fw.X", NewImage());
  ASSERT_EQ(Run({"-d", "/dev/sim", "-b", "38400", "-p", "none", "-s", Path(BackupName()), "-f",
                 Path("fw.X")}),
            0)
      << err_.text();
  std::string cli = out_.text();
  for (size_t at; (at = cli.find(dir_ + "/")) != std::string::npos;) cli.erase(at, dir_.size() + 1);
  ASSERT_EQ(Job(Line({"update", "-image", "fw.X", "-backup"})), 0) << err_.text();
  EXPECT_EQ(out_.text(), cli);
}

TEST_F(JobsTest, BackupNamedAsTheImageGetsAnUnderscore) {
  const std::string backup = BackupName();
  Store(backup, NewImage());
  ASSERT_EQ(Job(Line({"update", "-image", backup, "-backup"})), 0) << err_.text();
  EXPECT_EQ(heard_.files[kFileBackup].first, "_" + backup);
  EXPECT_TRUE(FolderHoldsOnly({backup, "_" + backup}));
}

// A check after one byte changed in the receiver's memory names it.
// A check after one byte changed in the receiver's memory names it: a byte
// of data, or one of a segment's checksum word (which the read-back file
// gets right from its data, so only the memory as read shows it).
TEST_F(JobsTest, CheckFindsOneChangedByte) {
  // The receiver's own backup, under the name a check reads back into.
  ASSERT_EQ(Job(Line({"backup"})), 0) << err_.text();
  ASSERT_EQ(std::rename(Path(BackupName()).c_str(), Path("check.X").c_str()), 0);
  const DotXFile image = Read(Contents(Path("check.X")));
  ASSERT_EQ(Job(Line({"check", "-image", "check.X"})), 0) << err_.text();
  EXPECT_EQ(*heard_.comparison, (Comparison{0, 0, 0, 0}));
  const Block& segment2 = image.Blocks[3];
  for (uint32_t at : {segment2.StartAddr + 0x1234,
                      segment2.EndAddr + 1 - static_cast<uint32_t>(kChecksumWordFromEnd)}) {
    SCOPED_TRACE(at);
    const uint8_t was = sim_.ReadMemory(at, 1)[0];
    const uint8_t changed[] = {static_cast<uint8_t>(was ^ 0xFF)};
    sim_.WriteMemory(at, changed);
    ASSERT_EQ(Job(Line({"check", "-image", "check.X"})), 0) << err_.text();
    EXPECT_EQ(heard_.steps, (std::vector<std::string>{"phase 4", "record", "file 2 check-readback.X",
                                                      "compared", "outcome"}));
    ASSERT_TRUE(heard_.comparison.has_value());
    EXPECT_EQ(*heard_.comparison, (Comparison{1, at, 0, 0}));
    EXPECT_NE(out_.text().find(Sprintf("%08X-%08X           1 byte   differ\n", at, at)),
              std::string::npos)
        << out_.text();
    const uint8_t back[] = {was};
    sim_.WriteMemory(at, back);
  }
}

// A refused image sends nothing: the port is not even opened.
TEST_F(JobsTest, RefusedImagesSendNothing) {
  DotXFile short_zero = sim_.SaveFirmware();
  short_zero.Blocks.insert(short_zero.Blocks.begin(), Block{});
  short_zero.Blocks[0].StartAddr = 0;
  short_zero.Blocks[0].Bytes = {1, 2, 3, 4, 5};
  short_zero.Blocks[0].EndAddr = 4;
  Store("short.X", short_zero);
  ASSERT_TRUE(kit::WriteFileBytes(Path("junk.X"), std::vector<uint8_t>{1, 2, 3}));
  // Stale checksum words: the image as stored, one data byte changed after.
  Store("stale.X", sim_.SaveFirmware());
  std::vector<uint8_t> stale = Contents(Path("stale.X"));
  stale[stale.size() / 2] ^= 1;
  ASSERT_TRUE(kit::WriteFileBytes(Path("stale.X"), stale));
  struct Case {
    const char* image;
    const char* error;
  };
  const Case cases[] = {
      {"short.X", "image has only 5 bytes at address 0; programming needs at least 8"},
      {"stale.X", "1 block has a stale checksum word (MISMATCH in dotx info)"},
      {"missing.X", "open " },
      {"junk.X", "junk.X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(Job(Line({"update", "-image", c.image, "-backup", "-check"})), 1);
    EXPECT_EQ(heard_.steps, (std::vector<std::string>{"outcome"}));
    EXPECT_EQ(heard_.outcome, (std::pair<int, int32_t>(1, kOutcomeBadImage)));
    EXPECT_TRUE(err_.text().starts_with(Stamp() + " ")) << err_.text();
    EXPECT_NE(err_.text().find(c.error), std::string::npos) << err_.text();
    EXPECT_EQ(out_.text(), std::string("Loading .X format firmware from '") + c.image + "'...\n");
    EXPECT_EQ(sim_.mode(), sim::Mode::kNormal);
  }
  EXPECT_TRUE(line_.opens().empty());
  EXPECT_TRUE(line_.writes().empty());
}

// The user's Cancel or an unplugged adapter in the middle of the backup:
// that outcome, no backup file, nothing written.
TEST_F(JobsTest, PortFailingMidBackupWritesNothing) {
  const DotXFile old_firmware = sim_.SaveFirmware();
  Store("fw.X", NewImage());
  for (int32_t code : {kPortCancelled, kPortGone}) {
    SCOPED_TRACE(code);
    failing_.failure = 0;
    failing_.writes = 0;
    failing_.FailFrom(200, code);
    EXPECT_EQ(Job(Line({"update", "-image", "fw.X", "-backup"})), 1);
    EXPECT_EQ(heard_.outcome.second, code == kPortCancelled ? kOutcomeCancelled : kOutcomeDisconnected);
    EXPECT_EQ(heard_.steps, (std::vector<std::string>{"phase 2", "record", "outcome"}));
    EXPECT_NE(err_.text().find(code == kPortCancelled ? "cancelled" : "device disconnected"),
              std::string::npos)
        << err_.text();
    EXPECT_TRUE(FolderHoldsOnly({"fw.X"}));
    EXPECT_EQ(Segment(old_firmware.Blocks[0]), old_firmware.Blocks[0].Bytes);
    EXPECT_EQ(err_.live_at_first_write, 0) << "the port released before the report";
  }
}

// A write that fails after the backup leaves the backup in the store.
TEST_F(JobsTest, BackupStaysWhenTheWriteFails) {
  const DotXFile old_firmware = sim_.SaveFirmware();
  ASSERT_EQ(Job(Line({"backup"})), 0) << err_.text();
  const uint64_t backup_writes = failing_.writes;
  ASSERT_EQ(std::remove(Path(BackupName()).c_str()), 0);
  Store("fw.X", NewImage());
  failing_.writes = 0;
  failing_.FailFrom(backup_writes + 40, kPortGone);
  EXPECT_EQ(Job(Line({"update", "-image", "fw.X", "-backup"})), 1);
  EXPECT_EQ(heard_.outcome, (std::pair<int, int32_t>(1, kOutcomeDisconnected)));
  EXPECT_EQ(heard_.steps, (std::vector<std::string>{"phase 2", "record", "file 1 " + BackupName(),
                                                    "phase 3", "outcome"}));
  EXPECT_TRUE(FolderHoldsOnly({"fw.X", BackupName()}));
  DotXFile saved = Read(Contents(Path(BackupName())));
  EXPECT_EQ(saved.Blocks[2].Bytes, old_firmware.Blocks[0].Bytes);
  EXPECT_NE(out_.text().find("Writing receiver program...\n"), std::string::npos);
}

TEST_F(JobsTest, JudgeTellsTheVerdictAndPrintsDotxInfo) {
  Store("fw.X", NewImage());
  ASSERT_EQ(Job({"judge", "-image", "fw.X"}), 0) << err_.text();
  EXPECT_EQ(heard_.steps, (std::vector<std::string>{"verdict", "outcome"}));
  EXPECT_TRUE(heard_.writable);
  EXPECT_EQ(heard_.verdict->stale_checksums, 0);
  EXPECT_EQ(heard_.verdict->address_zero.state, AddressZero::kOk);
  StringOutput info;
  StringOutput ignored;
  const std::vector<std::string> args = {"info", Path("fw.X")};
  RunDotx(args, info, ignored);
  EXPECT_EQ(out_.text(), info.text());

  ASSERT_TRUE(kit::WriteFileBytes(Path("junk.X"), std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Job({"judge", "-image", "junk.X"}), 1);
  EXPECT_EQ(heard_.steps, (std::vector<std::string>{"outcome"}));
  EXPECT_EQ(heard_.outcome, (std::pair<int, int32_t>(1, kOutcomeBadImage)));
  EXPECT_TRUE(err_.text().starts_with("dotx: ")) << err_.text();
  EXPECT_TRUE(line_.opens().empty());
}

TEST_F(JobsTest, CommandLineErrorsAreUsageErrors) {
  const std::vector<std::string> cases[] = {
      {"update", "-d", "/dev/sim"},
      {"check"},
      {"format"},
      {},
      {"identify", "-b", "fast"},
      {"backup", "-image", "fw.X"},
  };
  for (const auto& args : cases) {
    EXPECT_EQ(Job(args), 2);
    EXPECT_EQ(heard_.outcome, (std::pair<int, int32_t>(2, kOutcomeUsage)));
    EXPECT_NE(err_.text(), "");
  }
  EXPECT_TRUE(line_.opens().empty());
}

TEST(BackupFileName, IsTheReceiversPlainName) {
  struct Case {
    std::string serial_text;
    int32_t serial_number;
    int32_t major, minor;
    std::string image;
    std::string name;  // before the date
  };
  const Case cases[] = {
      {"22012345", 1, 7, 30, "", "backup-22012345-v7.30"},
      {"  SN 0012/345\t", 1, 7, 30, "", "backup-SN_0012_345-v7.30"},
      {"", 4711, 6, 5, "", "backup-4711-v6.05"},
      {" \xA0 ", 4711, 6, 5, "", "backup-4711-v6.05"},
      {"a\x1b[2Jb\xff", 1, 7, 30, "", "backup-a_2Jb_-v7.30"},
      {"../x", 1, 7, 30, "", "backup-.._x-v7.30"},
  };
  const std::time_t when = 1700000000;
  std::tm day = LocalTime(when);
  const std::string date =
      Sprintf("-%04d-%02d-%02d.X", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial_text);
    ReceiverInfo info;
    info.SerialNumberString = c.serial_text;
    info.SerialNumber = c.serial_number;
    info.FirmwareVersionMajor = c.major;
    info.FirmwareVersionMinor = c.minor;
    EXPECT_EQ(BackupFileName(info, when), c.name + date);
    EXPECT_EQ(BackupFileName(info, when, c.name + date), "_" + c.name + date);
  }
  EXPECT_EQ(ReadBackFileName("fw.X"), "check.X");
  EXPECT_EQ(ReadBackFileName("check.X"), "check-readback.X");
}

}  // namespace
}  // namespace quern::web

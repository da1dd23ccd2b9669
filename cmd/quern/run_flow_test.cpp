// The whole program in-process (QuernMain) against the simulated receiver on
// a scripted line. Uses real files in a fresh temporary folder.
#include "cmd/quern/quern_main.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "base/io.h"
#include "cmd/quern/console.h"
#include "serial/fake_serial_port.h"
#include "sim/fake_line_adapter.h"
#include "sim/sim_receiver.h"

namespace quern {
namespace {

namespace fs = std::filesystem;

// Counts the ports alive, to see when the device is released.
class TrackingOpener : public PortOpener {
 public:
  explicit TrackingOpener(PortOpener& inner) : inner_(inner) {}
  Result<std::unique_ptr<SerialPort>> Open(const PortConfig& config) override {
    auto port = inner_.Open(config);
    if (!port) return port;
    return std::unique_ptr<SerialPort>(std::make_unique<Tracked>(std::move(*port), live_));
  }
  int live() const { return live_; }

 private:
  class Tracked : public SerialPort {
   public:
    Tracked(std::unique_ptr<SerialPort> port, int& live) : port_(std::move(port)), live_(live) {
      ++live_;
    }
    ~Tracked() override { --live_; }
    Result<size_t> Read(std::span<uint8_t> buffer) override { return port_->Read(buffer); }
    Result<size_t> Write(std::span<const uint8_t> bytes) override { return port_->Write(bytes); }
    Status Flush() override { return port_->Flush(); }
    Result<std::vector<uint8_t>> DiscardInput(int quiet_ms) override {
      return port_->DiscardInput(quiet_ms);
    }
    Status Close() override { return port_->Close(); }

   private:
    std::unique_ptr<SerialPort> port_;
    int& live_;
  };

  PortOpener& inner_;
  int live_ = 0;
};

// Standard error that notes how many ports were alive when it was first used.
class ErrOutput : public StringOutput {
 public:
  explicit ErrOutput(const TrackingOpener& opener) : opener_(opener) {}
  void Write(std::string_view text) override {
    if (!live_at_first_write) live_at_first_write = opener_.live();
    StringOutput::Write(text);
  }
  std::optional<int> live_at_first_write;

 private:
  const TrackingOpener& opener_;
};

class RunFlowTest : public ::testing::Test {
 protected:
  RunFlowTest()
      : sim_(sim::SimConfig{}), attached_(sim_, line_), fake_opener_(line_),
        opener_(fake_opener_), err_(opener_) {}

  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/quern-flow-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "quern");
    ProgramEnv env{out_, err_, opener_, sleeper_,
                   [this]() -> Result<std::unique_ptr<LineReader>> {
                     if (!editor_error_.empty()) return Fail(Error::Plain(editor_error_));
                     return std::make_unique<ScriptedLineReader>(console_lines_, out_,
                                                                 kConsolePrompt);
                   },
                   [] { return std::time_t{1700000000}; }};
    return QuernMain(args, env);
  }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static std::vector<uint8_t> Contents(const std::string& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? *bytes : std::vector<uint8_t>{};
  }
  void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    auto f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  bool FolderHoldsOnly(std::vector<std::string> names) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) found.push_back(e.path().filename());
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    return found == names;
  }

  FakeLine line_;
  sim::SimReceiver sim_;
  sim::FakeLineSim attached_;
  FakeOpener fake_opener_;
  TrackingOpener opener_;
  StringOutput out_;
  ErrOutput err_;
  FakeSleeper sleeper_;
  std::deque<std::string> console_lines_;
  std::string editor_error_;
  std::string dir_;
};

TEST_F(RunFlowTest, VersionIgnoresEverythingElse) {
  EXPECT_EQ(Run({"-d", "/nonexistent", "-v", "-m", "-s", Path("out.X")}), 0);
  EXPECT_EQ(out_.text(),
            "quern - Trimble 4000 Firmware Quern v1.0.0\n"
            "Written by the quern developers; free to use, share and change.\n");
  EXPECT_EQ(err_.text(), "");
  EXPECT_TRUE(line_.opens().empty());
}

TEST_F(RunFlowTest, HelpAndCommandLineErrorsTouchNothing) {
  EXPECT_EQ(Run({"-v", "-h"}), 0);
  EXPECT_EQ(err_.text(), UsageText("quern"));
  err_.Clear();
  EXPECT_EQ(Run({"-v", "-x=maybe"}), 2);
  EXPECT_EQ(err_.text(), "invalid boolean value \"maybe\" for -x: parse error\n" +
                             UsageText("quern"));
  EXPECT_EQ(out_.text(), "");
  EXPECT_TRUE(line_.opens().empty());
}

TEST_F(RunFlowTest, FatalReportCarriesLocalTimeAndTheErrorText) {
  EXPECT_EQ(Run({"-p", "bogus"}), 1);
  EXPECT_EQ(err_.text(), "2023/11/14 22:13:20 unrecognized parity setting\n");
  EXPECT_TRUE(line_.opens().empty());
}

TEST_F(RunFlowTest, DummyModeNeedsNoDeviceNorParity) {
  EXPECT_EQ(Run({"-dummy", "-p", "bogus", "-x"}), 0);
  EXPECT_EQ(out_.text(), "Monitor dummy mode active.\n");
  EXPECT_EQ(err_.text(), "");
  EXPECT_TRUE(line_.opens().empty());
  EXPECT_TRUE(line_.writes().empty());
}

TEST_F(RunFlowTest, DummyConsole) {
  console_lines_ = {"d 80000 1", "q"};
  EXPECT_EQ(Run({"-dummy", "-m"}), 0);
  EXPECT_EQ(out_.text(),
            "Monitor dummy mode active.\n"
            "\nenter command: \n"
            "download byte data to target memory\nstart address: 00080000 number of bytes: 1\n"
            "\nenter command: \n");
}

TEST_F(RunFlowTest, LineEditorThatCannotStartEndsWithStatus2AfterClosing) {
  editor_error_ = "can't start the line editor";
  EXPECT_EQ(Run({"-d", "/dev/sim", "-m"}), 2);
  EXPECT_EQ(err_.text(), "can't start the line editor\n");
  EXPECT_EQ(line_.closes(), static_cast<int>(line_.opens().size()));
}

TEST_F(RunFlowTest, NoModeOptionEntersMonitorAndCloses) {
  EXPECT_EQ(Run({"-d", "/dev/sim"}), 0) << err_.text();
  EXPECT_EQ(sim_.mode(), sim::Mode::kMonitor);
  EXPECT_NE(out_.text().find("Monitor mode active.\n"), std::string::npos);
  EXPECT_EQ(line_.closes(), static_cast<int>(line_.opens().size()));
}

TEST_F(RunFlowTest, ConsoleOptionIgnoresSaveAndWrite) {
  console_lines_ = {"x"};
  EXPECT_EQ(Run({"-d", "/dev/sim", "-m", "-s", Path("out.X"), "-f", Path("in.X")}), 0);
  EXPECT_TRUE(out_.text().ends_with("Monitor mode active.\n\nenter command: \n"))
      << out_.text();
  EXPECT_TRUE(FolderHoldsOnly({}));
}

TEST_F(RunFlowTest, FatalDumpEndsWithoutClosing) {
  console_lines_ = {"r", "u 0 1"};
  EXPECT_EQ(Run({"-d", "/dev/sim", "-m"}), 1);
  EXPECT_EQ(err_.text(), "2023/11/14 22:13:20 receiver not in monitor\n");
  EXPECT_EQ(line_.closes(), static_cast<int>(line_.opens().size()) - 1);
  // Yet the device was released with the receiver, before the report.
  EXPECT_EQ(err_.live_at_first_write, 0);
}

TEST_F(RunFlowTest, SaveThenWriteTheSameFile) {
  const std::string file = Path("fw.X");
  EXPECT_EQ(Run({"-d", "/dev/sim", "-f", file, "-s", file}), 0) << err_.text();
  std::string text = out_.text();
  size_t saving = text.find("Saving .X format firmware to '" + file + "'...\n");
  size_t loading = text.find("Loading .X format firmware from '" + file + "'...\n");
  ASSERT_NE(saving, std::string::npos);
  ASSERT_NE(loading, std::string::npos);
  EXPECT_LT(saving, loading);
  EXPECT_NE(text.find("Rebooting receiver.\n"), std::string::npos);
  // The file is the receiver's firmware.
  DotXFile image = sim_.SaveFirmware();
  auto bytes = Contents(file);
  MemoryReader reader(bytes);
  auto read = ReadDotX(reader);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_EQ(read->Blocks.size(), 4u);
  EXPECT_EQ(read->Blocks[2].Bytes, image.Blocks[0].Bytes);
  EXPECT_EQ(read->Blocks[3].Bytes, image.Blocks[1].Bytes);
  EXPECT_TRUE(FolderHoldsOnly({"fw.X"}));
}

TEST_F(RunFlowTest, SaveThroughADanglingLinkCreatesTheFileItPointsTo) {
  fs::create_symlink("real.X", Path("link.X"));
  EXPECT_EQ(Run({"-d", "/dev/sim", "-s", Path("link.X")}), 0) << err_.text();
  EXPECT_TRUE(fs::is_symlink(Path("link.X")));
  auto bytes = Contents(Path("real.X"));
  MemoryReader reader(bytes);
  auto read = ReadDotX(reader);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->Blocks.size(), 4u);
  EXPECT_TRUE(FolderHoldsOnly({"link.X", "real.X"}));
}

TEST_F(RunFlowTest, FailedCaptureLeavesTheExistingFileAlone) {
  // Code segment 1 ending before it starts cannot be captured.
  sim_.WriteMemory(0x1F0, std::vector<uint8_t>{0, 0, 0x10, 0, 0, 0, 0x01, 0});
  const std::string file = Path("keep.X");
  WriteFile(file, {1, 2, 3});
  EXPECT_EQ(Run({"-d", "/dev/sim", "-s", file, "-f", Path("never.X")}), 1);
  EXPECT_TRUE(err_.text().starts_with("2023/11/14 22:13:20 ")) << err_.text();
  EXPECT_EQ(out_.text().find("Loading"), std::string::npos);
  EXPECT_EQ(Contents(file), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(FolderHoldsOnly({"keep.X"}));
}

TEST_F(RunFlowTest, InputFileErrorsAreFatalAfterMonitorMode) {
  EXPECT_EQ(Run({"-d", "/dev/sim", "-f", Path("missing.X")}), 1);
  EXPECT_EQ(err_.text(),
            "2023/11/14 22:13:20 open " + Path("missing.X") + ": No such file or directory\n");
  EXPECT_EQ(sim_.mode(), sim::Mode::kMonitor);

  err_.Clear();
  std::vector<uint8_t> bad(64, 0);
  bad[1] = 0x05;
  WriteFile(Path("bad.X"), bad);
  EXPECT_EQ(Run({"-d", "/dev/sim", "-f", Path("bad.X")}), 1);
  EXPECT_EQ(err_.text(), "2023/11/14 22:13:20 bad header magic\n");
}

}  // namespace
}  // namespace quern

// The fixture of the run-flow tests: the whole program in-process
// (QuernMain) against the simulated receiver on a scripted line, with real
// files in a scratch folder.
#ifndef QUERN_CMD_QUERN_RUN_FLOW_TEST_FIXTURE_H_
#define QUERN_CMD_QUERN_RUN_FLOW_TEST_FIXTURE_H_

#include "cmd/quern/quern_main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "base/io.h"
#include "base/local_time.h"
#include "cmd/quern/console.h"
#include "serial/fake_serial_port.h"
#include "sim/fake_line_adapter.h"
#include "sim/sim_receiver.h"
#include "tests/kit/files.h"
#include "tests/kit/scratch_dir.h"

namespace quern::run_flow_test {

namespace fs = std::filesystem;

// Counts the ports alive, to see when the device is released.
class TrackingOpener : public PortOpener {
 public:
  // Keeps references only: `inner` must outlive this opener, and the opener must outlive its
  // ports, which count themselves in `live_`.
  explicit TrackingOpener(PortOpener& inner) : inner_(inner) {}
  Result<std::unique_ptr<SerialPort>> Open(const PortConfig& config) override {
    auto port = inner_.Open(config);
    // A failed open is passed on unwrapped and so never counts as a live port.
    if (!port) return port;
    return std::unique_ptr<SerialPort>(std::make_unique<Tracked>(std::move(*port), live_));
  }
  int live() const { return live_; }

 private:
  // Counts by lifetime, not by Close: a port that was closed but not destroyed is still alive, and
  // one destroyed without Close is not.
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
    // Only the first write takes the count, so later output cannot hide a port that was still
    // alive when the report began.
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

  // With an empty folder name Path would give "/name", at the root of the file system, so no test
  // may go on without one.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Each call builds a new environment over the same members: a second run in one test appends to
  // the same output and meets the simulator as the first run left it.
  int Run(std::vector<std::string> args) {
    // Stands for argv[0], the name that the usage text is expected to show.
    args.insert(args.begin(), "quern");
    ProgramEnv env{out_, err_, opener_, sleeper_,
                   [this]() -> Result<std::unique_ptr<LineReader>> {
                     // A test that sets `editor_error_` makes the opener fail; otherwise the
                     // console reads the lines of `console_lines_`.
                     if (!editor_error_.empty()) return Fail(Error::Plain(editor_error_));
                     return std::make_unique<ScriptedLineReader>(console_lines_, out_,
                                                                 kConsolePrompt);
                   },
                   [] { return std::time_t{1700000000}; }};
    return QuernMain(args, env);
  }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  // A missing file and an empty one both give an empty vector.
  static std::vector<uint8_t> Contents(const std::string& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? *bytes : std::vector<uint8_t>{};
  }
  void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(kit::WriteFileBytes(path, bytes));
  }
  // Directory order is unspecified, so both lists are sorted. The match must be exact, so a
  // leftover temporary file makes it false.
  bool FolderHoldsOnly(std::vector<std::string> names) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir_)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    std::sort(names.begin(), names.end());
    return found == names;
  }

  // Members are built in this order whatever the constructor lists: the line precedes the
  // simulator link and the opener that use it, `opener_` precedes `err_`, and `scratch_` precedes
  // `dir_`.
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
  kit::ScratchDir scratch_{"flow"};
  std::string dir_ = scratch_.path();
};

// The fatal report's stamp for the program's clock (1700000000), in the
// local time zone.
inline std::string Stamp() {
  // The text varies with the tester's time zone, as the program's own does; in UTC it is
  // "2023/11/14 22:13:20", 19 characters plus the null.
  std::tm tm = LocalTime(1700000000);
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &tm);
  return text;
}

}  // namespace quern::run_flow_test

#endif  // QUERN_CMD_QUERN_RUN_FLOW_TEST_FIXTURE_H_

// The real quern program: against quern-sim over pseudo-terminals, and its
// console in a real terminal. Each test runs the built programs through the
// test kit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/io.h"
#include "dotx/dotx.h"
#include "tests/kit/files.h"
#include "tests/kit/process.h"
#include "tests/kit/programs.h"
#include "tests/kit/scratch_dir.h"
#include "tests/kit/sim_process.h"

namespace quern {
namespace {

using kit::FileText;
using kit::QuernPath;
using kit::Ran;

class QuernProgramTest : public ::testing::Test {
 protected:
  // Starts quern-sim; its first line of output is the terminal's path.
  void StartSim(std::vector<std::string> extra = {}) {
    auto sim = kit::SimProcess::Start(sim_dir_.path(), extra);
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
    pty_ = sim_->pty();
  }

  // Runs quern in the test's folder with the given standard input.
  Ran Quern(const std::vector<std::string>& args, const std::string& input = "") {
    auto ran = kit::RunProgram(QuernPath(), args, dir_.path(), input);
    EXPECT_TRUE(ran) << ran.error().text();
    if (!ran) return {};
    EXPECT_FALSE(ran->timed_out);
    return *ran;
  }

  std::string Path(const std::string& name) { return dir_ / name; }

  static bool IsFatalReport(const std::string& err, const std::string& text) {
    return kit::IsFatalReport(err) && kit::FatalText(err) == text;
  }

  kit::ScratchDir dir_{"e2e"};
  kit::ScratchDir sim_dir_{"e2e-sim"};  // the simulator's trace, apart from quern's files
  std::unique_ptr<kit::SimProcess> sim_;
  std::string pty_;
};

TEST_F(QuernProgramTest, VersionHelpAndCommandLineError) {
  Ran v = Quern({"-v", "-d", "/nonexistent"});
  EXPECT_EQ(v.exit.code, 0);
  EXPECT_EQ(v.out,
            "quern - Trimble 4000 Firmware Quern v1.0.0\n"
            "Written by the quern developers; free to use, share and change.\n");
  Ran h = Quern({"-help"});
  EXPECT_EQ(h.exit.code, 0);
  EXPECT_TRUE(h.err.starts_with("Usage of " + QuernPath() + ":\n  -b int\n"));
  Ran bad = Quern({"-b", "fast"});
  EXPECT_EQ(bad.exit.code, 2);
  EXPECT_TRUE(bad.err.starts_with("invalid value \"fast\" for flag -b: parse error\nUsage of "));
  EXPECT_EQ(bad.out, "");
}

TEST_F(QuernProgramTest, DummyModeAndMissingDevice) {
  Ran dummy = Quern({"-dummy"});
  EXPECT_EQ(dummy.exit.code, 0);
  EXPECT_EQ(dummy.out, "Monitor dummy mode active.\n");
  Ran missing = Quern({"-d", Path("no-such-tty")});
  EXPECT_EQ(missing.exit.code, 1);
  EXPECT_NE(missing.err.find("no-such-tty"), std::string::npos) << missing.err;
  EXPECT_TRUE(std::regex_search(missing.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")));
}

// A rate the port cannot set ends the run with the port's error naming the
// device, before a byte goes out.
TEST_F(QuernProgramTest, RateThePortCannotSetSendsNothing) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  const char* slave = (grantpt(master) == 0 && unlockpt(master) == 0) ? ptsname(master) : nullptr;
  ASSERT_NE(slave, nullptr);
  const std::string name = slave;
  // Held open so that the line stays up while quern tries it.
  int held = open(name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  Ran ran = Quern({"-b", "0", "-d", name});
  EXPECT_EQ(ran.exit.code, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.ends_with(" configure " + name + ": unsupported line setting 0 none-8-1\n"))
      << ran.err;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(master, &readable);
  timeval none{0, 0};
  EXPECT_EQ(select(master + 1, &readable, nullptr, nullptr, &none), 0) << "bytes were sent";
  close(held);
  close(master);
}

TEST_F(QuernProgramTest, NoModeOptionEntersMonitorMode) {
  StartSim();
  Ran ran = Quern({"-d", pty_});
  EXPECT_EQ(ran.exit.code, 0) << ran.err;
  EXPECT_TRUE(ran.out.ends_with("Monitor mode active.\n")) << ran.out;
  EXPECT_EQ(ran.err, "");
}

TEST_F(QuernProgramTest, SaveWriteAndSaveAndWrite) {
  StartSim();
  Ran save = Quern({"-d", pty_, "-s", "fw.X"});
  ASSERT_EQ(save.exit.code, 0) << save.err;
  EXPECT_TRUE(save.out.ends_with("Saving .X format firmware to 'fw.X'...\n")) << save.out;
  auto bytes = ReadWholeFile(Path("fw.X"));
  ASSERT_TRUE(bytes.has_value());
  MemoryReader reader(*bytes);
  auto image = ReadDotX(reader);
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(image->Blocks.size(), 4u);

  Ran write = Quern({"-d", pty_, "-f", "fw.X"});
  ASSERT_EQ(write.exit.code, 0) << write.err;
  EXPECT_NE(write.out.find("Loading .X format firmware from 'fw.X'...\nWriting receiver program...\n"),
            std::string::npos);
  EXPECT_NE(write.out.find("Done. 393222 bytes written.\nRebooting receiver.\n"), std::string::npos);

  Ran both = Quern({"-f", "fw.X", "-d", pty_, "-s", "fw.X"});
  ASSERT_EQ(both.exit.code, 0) << both.err;
  size_t saving = both.out.find("Saving .X");
  size_t loading = both.out.find("Loading .X");
  EXPECT_LT(saving, loading);
  EXPECT_EQ(ReadWholeFile(Path("fw.X")), bytes);
}

TEST_F(QuernProgramTest, ScriptedConsoleGivesACleanTranscript) {
  StartSim();
  Ran ran = Quern({"-d", pty_, "-m"}, "d 80000 41 7f\nu 80000 2\n\nQ\n");
  EXPECT_EQ(ran.exit.code, 0) << ran.err;
  EXPECT_TRUE(ran.out.ends_with(
      "Monitor mode active.\n"
      "\nenter command: \n"
      "download byte data to target memory\nstart address: 00080000 number of bytes: 2\n"
      "\nenter command: \n"
      "upload byte data from target memory\nstart address: 00080000 number of bytes: 2\n"
      "00080000  41 7f                                             A.\n"
      "\nenter command: \n"
      "\nenter command: \n"))
      << ran.out;
  Ran eof = Quern({"-d", pty_, "-m"}, "");
  EXPECT_EQ(eof.exit.code, 0);
  EXPECT_TRUE(eof.out.ends_with("\nenter command: \nbye\n")) << eof.out;
}

TEST_F(QuernProgramTest, InputFileFailuresAreFatal) {
  StartSim();
  Ran missing = Quern({"-d", pty_, "-f", "missing.X"});
  EXPECT_EQ(missing.exit.code, 1);
  EXPECT_TRUE(missing.out.ends_with(
      "Monitor mode active.\nLoading .X format firmware from 'missing.X'...\n"));
  EXPECT_TRUE(IsFatalReport(missing.err, "open missing.X: No such file or directory"))
      << missing.err;

  ASSERT_TRUE(kit::WriteFileText(Path("bad.X"), std::string("\x82\x05\x38") + std::string(40, '\0')));
  Ran bad = Quern({"-d", pty_, "-f", "bad.X"});
  EXPECT_EQ(bad.exit.code, 1);
  EXPECT_TRUE(IsFatalReport(bad.err, "bad header magic")) << bad.err;
}

// Bytes past the receiver's 24-bit memory would land on low memory: the
// image is refused after it is read, and the receiver's firmware is what it
// was before (saved before and after). Two records, at FFFFFFFC and at 0,
// read as one block that wraps round to address 0: refused the same way.
TEST_F(QuernProgramTest, ImagePastTheReceiversMemoryWritesNothing) {
  StartSim();
  ASSERT_EQ(Quern({"-d", pty_, "-s", "before.X"}).exit.code, 0);
  DotXFile past = NewDotX();
  past.AddBlock(0, std::vector<uint8_t>(16, 0xAA));
  past.AddBlock(0x01000008, {1, 2, 3, 4});
  ASSERT_TRUE(kit::WriteImageFile(past, Path("past.X")));
  // Header (28 bytes, magic at 1, processor record Length 7 at 18), then two
  // data records: Length, count, address low half first, data.
  std::string wrap(28, '\0');
  wrap[1] = 0x04;
  wrap[19] = 7;
  wrap += std::string("\x00\x09\x00\x04\xFF\xFC\xFF\xFF\x01\x02\x03\x04", 12);
  wrap += std::string("\x00\x09\x00\x04\x00\x00\x00\x00\x05\x06\x07\x08", 12);
  ASSERT_TRUE(kit::WriteFileText(Path("wrap.X"), wrap));
  struct Case {
    const char* file;
    std::string error;
  } cases[] = {
      {"past.X", "block 1 (01000008-0100000B) holds bytes past the receiver's memory, which ends at 00FFFFFF"},
      {"wrap.X", "block 0 (FFFFFFFC-00000003) holds bytes past the receiver's memory, which ends at 00FFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Ran write = Quern({"-d", pty_, "-f", c.file});
    EXPECT_EQ(write.exit.code, 1);
    EXPECT_TRUE(IsFatalReport(write.err, c.error)) << write.err;
    EXPECT_TRUE(write.out.ends_with(std::string("Loading .X format firmware from '") + c.file + "'...\n"))
        << write.out;
  }
  ASSERT_EQ(Quern({"-d", pty_, "-s", "after.X"}).exit.code, 0);
  EXPECT_EQ(FileText(Path("after.X")), FileText(Path("before.X")));
}

TEST_F(QuernProgramTest, FailedCaptureLeavesTheExistingFileUnchanged) {
  // Exchanges 1 to 6 enter monitor mode; 7 is the first read of the capture,
  // and three bad answers in a row end it.
  StartSim({"-faults", "corrupt:@7,corrupt:@8,corrupt:@9"});
  ASSERT_TRUE(kit::WriteFileText(Path("keep.X"), "precious"));
  Ran ran = Quern({"-d", pty_, "-s", "keep.X"});
  EXPECT_EQ(ran.exit.code, 1);
  EXPECT_TRUE(ran.out.find("Saving .X format firmware to 'keep.X'...\n") != std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("Retrying."), std::string::npos) << ran.out;
  EXPECT_TRUE(std::regex_search(ran.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n$)")))
      << ran.err;
  EXPECT_EQ(FileText(Path("keep.X")), "precious");
  EXPECT_EQ(dir_.Names(), std::vector<std::string>{"keep.X"});
}

// The console in a real terminal: prompt, editing, recall, Ctrl-D, Ctrl-C.
// Keys are typed as soon as the prompt shows: the editor must already have
// taken the terminal out of line mode by then.
class TerminalConsoleTest : public ::testing::Test {
 protected:
  void Start() {
    kit::SpawnOptions options;
    options.argv = {QuernPath(), "-dummy", "-m"};
    options.on_new_terminal = true;
    options.env = {{"TERM", "xterm"}};
    auto child = kit::Child::Spawn(options);
    ASSERT_TRUE(child) << child.error().text();
    quern_ = std::move(*child);
  }

  // Reads from the terminal until `text` has appeared `times` times in all
  // that was seen, or 10 seconds passed.
  bool WaitFor(const std::string& text, int times = 1) {
    size_t from = 0;
    for (int i = 0; i < times; ++i) {
      auto at = quern_->WaitForOutput(text, 10000, from);
      if (!at) return false;
      from = *at + 1;
    }
    return true;
  }
  void Type(const std::string& keys) { ASSERT_TRUE(quern_->Type(keys)); }
  // The terminal's own line editing and echo are on (the editor released it).
  bool InLineMode() {
    termios t {};
    return tcgetattr(quern_->terminal(), &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  }
  int ExitStatus() {
    auto exit = quern_->Wait(10000);
    return exit && exit->exited ? exit->code : -1;
  }
  const std::string& Seen() const { return quern_->output(); }

  std::unique_ptr<kit::Child> quern_;
};

TEST_F(TerminalConsoleTest, EditingRecallAndEndOfInput) {
  Start();
  ASSERT_TRUE(WaitFor("enter command: ")) << Seen();
  Type("oxo\x7f\x7fo\x01" "f\r");  // "oxo", two backspaces, "o", Ctrl-A, "f": "foo"
  ASSERT_TRUE(WaitFor("unrecognized command: foo\r\n")) << Seen();
  ASSERT_TRUE(WaitFor("enter command: ", 2)) << Seen();
  Type("\x1b[A\r");  // up-arrow recalls "foo"
  ASSERT_TRUE(WaitFor("unrecognized command: foo\r\n", 2)) << Seen();
  ASSERT_TRUE(WaitFor("enter command: ", 3)) << Seen();
  Type("\x04");  // Ctrl-D on an empty line
  ASSERT_TRUE(WaitFor("bye\r\n")) << Seen();
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_TRUE(InLineMode());
}

TEST_F(TerminalConsoleTest, InterruptKeyEndsWithBye) {
  Start();
  ASSERT_TRUE(WaitFor("enter command: ")) << Seen();
  Type("half a line");
  ASSERT_TRUE(WaitFor("half a line")) << Seen();
  Type("\x03");  // Ctrl-C
  ASSERT_TRUE(WaitFor("bye\r\n")) << Seen();
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_TRUE(InLineMode());
}

}  // namespace
}  // namespace quern

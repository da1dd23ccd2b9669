// The real quern program: against quern-sim over pseudo-terminals, and its
// console in a real terminal. Each test spawns the built binaries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/io.h"
#include "dotx/dotx.h"

namespace quern {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives the same empty string as an empty file, so a comparison with ""
// does not tell the two apart.
std::string ReadText(const std::string& path) {
  auto bytes = ReadWholeFile(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The pointers lead into the strings of `args`, so that vector must outlive the result and stay
// unchanged until execv has run. The closing null is where execv stops reading.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

struct Ran {
  // Stays -1 for a run that a signal ended, so no real exit status can be confused with it.
  int status = -1;
  std::string out;
  std::string err;
};

class QuernProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quern-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    StopSim();
    fs::remove_all(dir_);
  }

  // Starts quern-sim; its first line of output is the terminal's path.
  void StartSim(std::vector<std::string> extra = {}) {
#ifndef QUERN_SIM_PATH
    GTEST_SKIP() << "quern-sim is not built";
#else
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<std::string> args = {QUERN_SIM_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_pid_ = fork();
    ASSERT_GE(sim_pid_, 0);
    if (sim_pid_ == 0) {
      // Once the write end is duplicated onto standard output, both original descriptors are
      // surplus; closing them leaves the simulator with its output as the only way into the pipe.
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      execv(args[0].c_str(), Argv(args).data());
      // Reached only when execv failed. _exit skips the exit handlers and the unflushed stdio
      // buffers that the child copied from the test process.
      _exit(127);
    }
    // The parent must give up its own write end: otherwise a simulator that dies before printing a
    // line would never bring end of file, and the read loop below would block for good.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(fds[0]);
    // A simulator that could not be executed closes the pipe without output, so the line is empty
    // and the test stops here.
    ASSERT_TRUE(line.starts_with("/dev/")) << line;
    pty_ = line;
#endif
  }

  void StopSim() {
    // The guard matters beyond saving a call: kill with pid -1 would signal every process the user
    // may signal. Resetting the pid below makes a second call harmless.
    if (sim_pid_ > 0) {
      kill(sim_pid_, SIGTERM);
      waitpid(sim_pid_, nullptr, 0);
      sim_pid_ = -1;
    }
  }

  // Runs quern in the test's folder with the given standard input.
  Ran RunQuern(std::vector<std::string> args, const std::string& input = "") {
    // The program's path serves twice, as the file to execute and as argv[0], which the usage text
    // repeats.
    args.insert(args.begin(), QUERN_PATH);
    // The streams go through files rather than pipes: quern sees end of file after the last input
    // byte, and long output cannot block on a full pipe while the parent sits in waitpid.
    std::string in_path = dir_ + "/.stdin", out_path = dir_ + "/.stdout",
                err_path = dir_ + "/.stderr";
    FILE* f = std::fopen(in_path.c_str(), "w");
    std::fputs(input.c_str(), f);
    std::fclose(f);
    pid_t pid = fork();
    if (pid == 0) {
      // Lets tests pass bare names such as "fw.X", which then appear without a folder in quern's
      // messages. QUERN_PATH must still resolve from here, because execv comes later.
      if (chdir(dir_.c_str()) != 0) _exit(126);
      int in = open(in_path.c_str(), O_RDONLY);
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      execv(args[0].c_str(), Argv(args).data());
      _exit(127);
    }
    Ran ran;
    int status = 0;
    waitpid(pid, &status, 0);
    // Status 126 or 127 means that the child failed before quern itself started.
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ran.out = ReadText(out_path);
    ran.err = ReadText(err_path);
    // Removed after reading, so that a test listing the folder finds only what it or quern put
    // there.
    for (const auto& p : {in_path, out_path, err_path}) unlink(p.c_str());
    return ran;
  }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }

  // The stamp is 10 characters of date, a space, 8 of time and a space, 20 in all, so the message
  // starts at index 20. The regex is tested first because substr(20) throws on a string shorter
  // than that.
  static bool IsFatalReport(const std::string& err, const std::string& text) {
    static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    return std::regex_search(err, stamp) && err.substr(20) == text + "\n";
  }

  std::string dir_;
  std::string pty_;
  pid_t sim_pid_ = -1;
};

TEST_F(QuernProgramTest, VersionHelpAndCommandLineError) {
  // The device does not exist, yet the status is 0: -v is answered without opening it.
  Ran v = RunQuern({"-v", "-d", "/nonexistent"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out,
            "quern - Trimble 4000 Firmware Quern v1.0.0\n"
            "Written by the quern developers; free to use, share and change.\n");
  // Help that was asked for goes to standard error but still ends with status 0; the same usage
  // text after a bad value ends with 2.
  Ran h = RunQuern({"-help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_TRUE(h.err.starts_with(std::string("Usage of ") + QUERN_PATH + ":\n  -b int\n"));
  Ran bad = RunQuern({"-b", "fast"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("invalid value \"fast\" for flag -b: parse error\nUsage of "));
  EXPECT_EQ(bad.out, "");
}

TEST_F(QuernProgramTest, DummyModeAndMissingDevice) {
  Ran dummy = RunQuern({"-dummy"});
  EXPECT_EQ(dummy.status, 0);
  EXPECT_EQ(dummy.out, "Monitor dummy mode active.\n");
  Ran missing = RunQuern({"-d", Path("no-such-tty")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no-such-tty"), std::string::npos) << missing.err;
  EXPECT_TRUE(std::regex_search(missing.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")));
}

// A rate the port cannot set ends the run with the port's error naming the
// device, before a byte goes out.
TEST_F(QuernProgramTest, RateThePortCannotSetSendsNothing) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  const char* slave = (grantpt(master) == 0 && unlockpt(master) == 0) ? ptsname(master) : nullptr;
  ASSERT_NE(slave, nullptr);
  // Copied because ptsname may return static storage that its next call overwrites.
  const std::string name = slave;
  // Held open so that the line stays up while quern tries it.
  int held = open(name.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  Ran ran = RunQuern({"-b", "0", "-d", name});
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.out, "");
  EXPECT_TRUE(ran.err.ends_with(" configure " + name + ": unsupported line setting 0 none-8-1\n"))
      << ran.err;
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(master, &readable);
  // A zero timeout makes select a poll. That is enough, since RunQuern has already waited for
  // quern to exit and anything it sent would be readable by now.
  timeval none{0, 0};
  EXPECT_EQ(select(master + 1, &readable, nullptr, nullptr, &none), 0) << "bytes were sent";
  close(held);
  close(master);
}

TEST_F(QuernProgramTest, NoModeOptionEntersMonitorMode) {
  StartSim();
  Ran ran = RunQuern({"-d", pty_});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out.ends_with("Monitor mode active.\n")) << ran.out;
  EXPECT_EQ(ran.err, "");
}

TEST_F(QuernProgramTest, SaveWriteAndSaveAndWrite) {
  StartSim();
  Ran save = RunQuern({"-d", pty_, "-s", "fw.X"});
  ASSERT_EQ(save.status, 0) << save.err;
  EXPECT_TRUE(save.out.ends_with("Saving .X format firmware to 'fw.X'...\n")) << save.out;
  auto bytes = ReadWholeFile(Path("fw.X"));
  ASSERT_TRUE(bytes.has_value());
  // The saved file is parsed back, so it has to be well formed and not merely present. `bytes` is
  // kept for the comparison at the end of the test.
  MemoryReader reader(*bytes);
  auto image = ReadDotX(reader);
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(image->Blocks.size(), 4u);

  Ran write = RunQuern({"-d", pty_, "-f", "fw.X"});
  ASSERT_EQ(write.status, 0) << write.err;
  EXPECT_NE(write.out.find("Loading .X format firmware from 'fw.X'...\nWriting receiver program...\n"),
            std::string::npos);
  EXPECT_NE(write.out.find("Done. 393222 bytes written.\nRebooting receiver.\n"), std::string::npos);

  // The options are given in the reverse of the order in which they run: the save comes first, so
  // the write reads the file that was just made.
  Ran both = RunQuern({"-f", "fw.X", "-d", pty_, "-s", "fw.X"});
  ASSERT_EQ(both.status, 0) << both.err;
  size_t saving = both.out.find("Saving .X");
  size_t loading = both.out.find("Loading .X");
  EXPECT_LT(saving, loading);
  // The second capture comes after a write of the first one, so equal bytes show that the firmware
  // survived the round trip.
  EXPECT_EQ(ReadWholeFile(Path("fw.X")), bytes);
}

TEST_F(QuernProgramTest, ScriptedConsoleGivesACleanTranscript) {
  StartSim();
  // Four lines give four prompts: two bytes are stored at 80000, read back (41 shows as "A", 7f as
  // "."), the blank line only brings the next prompt, and Q ends the console without a "bye".
  Ran ran = RunQuern({"-d", pty_, "-m"}, "d 80000 41 7f\nu 80000 2\n\nQ\n");
  EXPECT_EQ(ran.status, 0) << ran.err;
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
  // With empty input the first prompt meets end of file, which prints "bye" and is a normal end
  // with status 0.
  Ran eof = RunQuern({"-d", pty_, "-m"}, "");
  EXPECT_EQ(eof.status, 0);
  EXPECT_TRUE(eof.out.ends_with("\nenter command: \nbye\n")) << eof.out;
}

TEST_F(QuernProgramTest, InputFileFailuresAreFatal) {
  StartSim();
  Ran missing = RunQuern({"-d", pty_, "-f", "missing.X"});
  EXPECT_EQ(missing.status, 1);
  // The file is opened only after monitor mode has been entered, so both lines appear before the
  // failure.
  EXPECT_TRUE(missing.out.ends_with(
      "Monitor mode active.\nLoading .X format firmware from 'missing.X'...\n"));
  EXPECT_TRUE(IsFatalReport(missing.err, "open missing.X: No such file or directory"))
      << missing.err;

  FILE* f = std::fopen(Path("bad.X").c_str(), "wb");
  std::fwrite("\x82\x05\x38", 1, 3, f);
  // The length is passed explicitly because the bytes are zeros, at which a string function would
  // stop. The temporary string lives until the end of this statement, so its data stays valid
  // during the call.
  std::fwrite(std::string(40, '\0').data(), 1, 40, f);
  std::fclose(f);
  Ran bad = RunQuern({"-d", pty_, "-f", "bad.X"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(IsFatalReport(bad.err, "bad header magic")) << bad.err;
}

TEST_F(QuernProgramTest, FailedCaptureLeavesTheExistingFileUnchanged) {
  // Exchanges 1 to 6 enter monitor mode; 7 is the first read of the capture,
  // and three bad answers in a row end it.
  StartSim({"-faults", "corrupt:@7,corrupt:@8,corrupt:@9"});
  FILE* f = std::fopen(Path("keep.X").c_str(), "wb");
  std::fputs("precious", f);
  std::fclose(f);
  Ran ran = RunQuern({"-d", pty_, "-s", "keep.X"});
  EXPECT_EQ(ran.status, 1);
  EXPECT_TRUE(ran.out.find("Saving .X format firmware to 'keep.X'...\n") != std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("Retrying."), std::string::npos) << ran.out;
  // Requires a stamp followed by some text, but leaves the wording of the capture error open.
  EXPECT_TRUE(std::regex_search(ran.err, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+\n$)")))
      << ran.err;
  EXPECT_EQ(ReadText(Path("keep.X")), "precious");
  // The listing must hold the old file alone, so a temporary left behind by the failed save would
  // show up here.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"keep.X"});
}

// Forks a child whose controlling terminal and standard streams are the slave
// of a new pseudo-terminal, as forkpty() does (which lives in a different
// header and library on each system). Gives the child's pid (0 in the child)
// and, in the parent, the master; -1 on failure.
pid_t ForkOnNewTerminal(int* master) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0) return -1;
  // The slave can be opened only after both grantpt and unlockpt have succeeded.
  const char* name = (grantpt(m) == 0 && unlockpt(m) == 0) ? ptsname(m) : nullptr;
  if (name == nullptr) {
    close(m);
    return -1;
  }
  std::string slave = name;
  pid_t pid = fork();
  if (pid != 0) {
    if (pid < 0) close(m);
    else *master = m;
    return pid;
  }
  // Only the parent may keep the master; a copy in the child would hold the terminal open after
  // the parent closed its own.
  close(m);
  // Only a session leader without a controlling terminal can acquire one, so this has to come
  // before the ioctl.
  setsid();
  int s = open(slave.c_str(), O_RDWR);
  if (s < 0 || ioctl(s, TIOCSCTTY, 0) != 0) _exit(126);
  for (int fd : {0, 1, 2}) dup2(s, fd);
  // If the slave was opened as descriptor 0, 1 or 2, it is itself one of the standard streams and
  // must stay open.
  if (s > 2) close(s);
  return 0;
}

// The console in a real terminal: prompt, editing, recall, Ctrl-D, Ctrl-C.
// Keys are typed as soon as the prompt shows: the editor must already have
// taken the terminal out of line mode by then.
class TerminalConsoleTest : public ::testing::Test {
 protected:
  void Start() {
    std::vector<std::string> args = {QUERN_PATH, "-dummy", "-m"};
    pid_ = ForkOnNewTerminal(&master_);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Set in the child only, so that the editor's behaviour does not depend on the terminal type
      // of whoever runs the tests.
      setenv("TERM", "xterm", 1);
      execv(args[0].c_str(), Argv(args).data());
      _exit(127);
    }
  }
  void TearDown() override {
    // A test that failed early leaves the console waiting at its prompt, so it is killed here.
    // After ExitStatus the pid is -1 and nothing is signalled.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }

  // Reads from the terminal until `text` has appeared `times` times in all
  // that was seen, or 10 seconds passed.
  bool WaitFor(const std::string& text, int times = 1) {
    // One deadline covers the whole call, so a steady trickle of output cannot extend the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int found = 0;
      // The count restarts from the beginning of `seen_` on every pass, which also finds a text
      // that arrived split over two reads. Earlier matches count again, so tests ask for the 2nd
      // or 3rd prompt by its total.
      for (size_t at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + 1)) {
        ++found;
      }
      if (found >= times) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(master_, &readable);
      // Splits the remaining milliseconds: 2500 become 2 seconds and 500000 microseconds.
      timeval tv{static_cast<time_t>(left.count() / 1000),
                 static_cast<suseconds_t>(left.count() % 1000 * 1000)};
      // A timeout or an interrupted select goes back to the top, where the deadline decides.
      if (select(master_ + 1, &readable, nullptr, nullptr, &tv) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      // Once the child has closed the slave, Linux reports an error here rather than end of file;
      // either way nothing more can come.
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // The terminal's own line editing and echo are on (the editor released it).
  bool InLineMode() {
    termios t {};
    // On Linux the master reports the attributes it shares with the slave, so this still works
    // after the child has exited.
    return tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
  }
  int ExitStatus() {
    int status = 0;
    waitpid(pid_, &status, 0);
    // The pid is free for reuse once reaped, so TearDown must not signal it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
};

TEST_F(TerminalConsoleTest, EditingRecallAndEndOfInput) {
  Start();
  ASSERT_TRUE(WaitFor("enter command: ")) << seen_;
  // The literal is split because a hex escape takes every hex digit that follows: "\x01f" would be
  // one character. The line goes "oxo", "ox", "o", "oo", and the "f" typed at its start makes
  // "foo".
  Type("oxo\x7f\x7fo\x01" "f\r");  // "oxo", two backspaces, "o", Ctrl-A, "f": "foo"
  ASSERT_TRUE(WaitFor("unrecognized command: foo\r\n")) << seen_;
  // Waiting for the next prompt makes sure that the editor is reading again before more keys are
  // typed.
  ASSERT_TRUE(WaitFor("enter command: ", 2)) << seen_;
  Type("\x1b[A\r");  // up-arrow recalls "foo"
  ASSERT_TRUE(WaitFor("unrecognized command: foo\r\n", 2)) << seen_;
  ASSERT_TRUE(WaitFor("enter command: ", 3)) << seen_;
  Type("\x04");  // Ctrl-D on an empty line
  ASSERT_TRUE(WaitFor("bye\r\n")) << seen_;
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_TRUE(InLineMode());
}

TEST_F(TerminalConsoleTest, InterruptKeyEndsWithBye) {
  Start();
  ASSERT_TRUE(WaitFor("enter command: ")) << seen_;
  Type("half a line");
  // The echo shows that the editor holds the unfinished line, so Ctrl-C is tried with text
  // pending, unlike the Ctrl-D above.
  ASSERT_TRUE(WaitFor("half a line")) << seen_;
  Type("\x03");  // Ctrl-C
  ASSERT_TRUE(WaitFor("bye\r\n")) << seen_;
  // Status 0 also shows that the interrupt did not kill the process, which ExitStatus would give
  // as -1.
  EXPECT_EQ(ExitStatus(), 0);
  EXPECT_TRUE(InLineMode());
}

}  // namespace
}  // namespace quern

// The quern-sim program as scripts use it: started in the background, its
// path line read, stopped by a signal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io.h"
#include "dotx/dotx.h"

// POSIX leaves the declaration of environ to the program; posix_spawn below needs it to hand on
// this process's environment.
extern char** environ;

namespace {

// One running quern-sim and the read ends of its two output pipes. The -1 defaults mark what has
// not been set yet.
struct Child {
  pid_t pid = -1;
  int out = -1;  // the program's standard output
  int err = -1;  // its standard error
};

// Starts quern-sim with standard input from /dev/null. With ignore_sigint,
// SIGINT starts out ignored, as in a script's background job.
Child Spawn(const std::vector<std::string>& args, bool ignore_sigint = false) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child has no use for the read ends. Its original write ends may stay open in it, since
  // they vanish when it exits.
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct sigaction old {};
  if (ignore_sigint) {
    // posix_spawn keeps ignored signals ignored.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    // A signal's disposition belongs to the whole test process, so it is changed just before the
    // spawn and put back straight after it.
    sigaction(SIGINT, &ign, &old);
  }
  std::vector<char*> argv;
  std::string program = QUERN_SIM_PATH;
  argv.push_back(program.data());
  // posix_spawn wants mutable char pointers, so argv points into this copy. The copy must not grow
  // or shrink once the pointers are taken.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Child c;
  EXPECT_EQ(posix_spawn(&c.pid, program.c_str(), &actions, &attr, argv.data(), environ), 0);
  if (ignore_sigint) sigaction(SIGINT, &old, nullptr);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Without closing the parent's write ends, ReadAll would never see end of file, even after the
  // child had exited.
  close(out[1]);
  close(err[1]);
  c.out = out[0];
  c.err = err[0];
  return c;
}

// The path names a terminal (a pty slave: /dev/pts/N on Linux and FreeBSD,
// /dev/ttysNNN on macOS).
bool IsTerminal(const std::string& path) {
  // O_NOCTTY keeps the opened terminal from becoming the test's controlling terminal, and
  // O_NONBLOCK keeps the open from waiting for a carrier.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool tty = isatty(fd);
  close(fd);
  return tty;
}

// Reads one byte at a time so that nothing after the newline is consumed. End of file or a read
// error also ends the line, so a program that dies early gives an empty or partial one.
std::string ReadLine(int fd) {
  std::string line;
  char ch;
  while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  return line;
}

// Blocks until every write end of the pipe is closed, which for a spawned program normally means
// until it has exited.
std::string ReadAll(int fd) {
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

// Folds both ways of ending into one number, as shells do: a normal exit gives its status, and
// death by SIGTERM (15) gives 143, which cannot pass for a clean 0.
int Wait(Child& c) {
  int status = 0;
  waitpid(c.pid, &status, 0);
  close(c.out);
  close(c.err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class QuernSimProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quern-sim-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(QuernSimProgramTest, PrintsPathLinksItAndSavesOnSigterm) {
  const std::string link = dir_ + "/rx", save = dir_ + "/after.X";
  Child c = Spawn({"-link", link, "-save=" + save});
  // The path line doubles as the ready signal: the program prints it after blocking its stop
  // signals and making the link, so both can be relied on from here.
  std::string path = ReadLine(c.out);
  ASSERT_TRUE(IsTerminal(path)) << path;
  // readlink adds no terminating null; the zeroed buffer and the spare byte supply it.
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path);
  // The terminal stays usable between the host's opens.
  for (int i = 0; i < 2; ++i) {
    // Closing the last open slave descriptor can look like a hangup to the master side, so the
    // second round is the one that shows the first close did no lasting harm.
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  kill(c.pid, SIGTERM);
  EXPECT_EQ(Wait(c), 0);
  struct stat st;
  // lstat looks at the link itself. stat would also fail for a leftover link whose terminal had
  // gone, and so prove nothing.
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the simulator";
  auto bytes = quern::ReadWholeFile(save);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  quern::MemoryReader reader(*bytes);
  auto image = quern::ReadDotX(reader);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->Blocks.size(), 2u);
  // Counting both ends, the segments are 0x40000 and 0x20000 bytes long; the gap between them is
  // not saved.
  EXPECT_EQ(image->Blocks[0].StartAddr, 0x000000u);
  EXPECT_EQ(image->Blocks[0].EndAddr, 0x03FFFFu);
  EXPECT_EQ(image->Blocks[1].StartAddr, 0x100000u);
  EXPECT_EQ(image->Blocks[1].EndAddr, 0x11FFFFu);
  EXPECT_EQ(ReadAll(c.out), "");
}

// -save replaces what a link leads to, and creates it when the link dangles;
// the links stay links and no temporary file is left.
TEST_F(QuernSimProgramTest, SaveFollowsLinksEvenDanglingOnes) {
  const std::string real = dir_ + "/real.X", dangling_target = dir_ + "/new.X";
  FILE* f = fopen(real.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("old", f);
  fclose(f);
  // A relative target is resolved from the folder holding the link, so both links lead into dir_
  // whatever the test's working directory is.
  ASSERT_EQ(symlink("real.X", (dir_ + "/link.X").c_str()), 0);
  ASSERT_EQ(symlink("new.X", (dir_ + "/dangling.X").c_str()), 0);
  for (const char* name : {"/link.X", "/dangling.X"}) {
    SCOPED_TRACE(name);
    Child c = Spawn({"-save", dir_ + name});
    ASSERT_EQ(ReadLine(c.out).rfind("/dev/pts/", 0), 0u);
    kill(c.pid, SIGTERM);
    EXPECT_EQ(ReadAll(c.err), "");
    EXPECT_EQ(Wait(c), 0);
    struct stat st;
    ASSERT_EQ(lstat((dir_ + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  for (const std::string& path : {real, dangling_target}) {
    auto bytes = quern::ReadWholeFile(path);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    quern::MemoryReader reader(*bytes);
    auto image = quern::ReadDotX(reader);
    ASSERT_TRUE(image.has_value()) << path;
    EXPECT_EQ(image->Blocks.size(), 2u);
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
  // Directory iteration has no defined order, so the names are sorted before the exact comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling.X", "link.X", "new.X", "real.X"}));
}

// POSIX leaves open whether a signal that is both blocked and ignored stays pending for sigwait,
// so the program has to restore the default disposition first. If the signal were lost, Wait would
// hang here.
TEST_F(QuernSimProgramTest, SigintStopsItEvenWhenStartedIgnored) {
  Child c = Spawn({}, /*ignore_sigint=*/true);
  ASSERT_TRUE(IsTerminal(ReadLine(c.out)));
  kill(c.pid, SIGINT);
  EXPECT_EQ(Wait(c), 0);
}

TEST_F(QuernSimProgramTest, BadOptionIsOneLineAndStatus2) {
  Child c = Spawn({"-family", "4100"});
  // No signal is needed: the program gives up while parsing, and its exit ends this read.
  std::string err = ReadAll(c.err);
  EXPECT_EQ(Wait(c), 2);
  EXPECT_EQ(err,
            "quern-sim: invalid value \"4100\" for flag -family: want 4000 or 4400 (see quern-sim "
            "-h)\n");
}

}  // namespace

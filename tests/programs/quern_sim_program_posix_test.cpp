// The quern-sim program as scripts use it: started in the background, its
// path line read, stopped by a signal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "base/io.h"
#include "dotx/dotx.h"
#include "tests/kit/files.h"
#include "tests/kit/process.h"
#include "tests/kit/programs.h"
#include "tests/kit/scratch_dir.h"

namespace {

using quern::kit::Child;
using quern::kit::FileText;

// The path names a terminal (a pty slave: /dev/pts/N on Linux and FreeBSD,
// /dev/ttysNNN on macOS).
bool IsTerminal(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool tty = isatty(fd);
  close(fd);
  return tty;
}

class QuernSimProgramTest : public ::testing::Test {
 protected:
  // Starts quern-sim with standard input from the null device and standard
  // error into the scratch folder. With ignore_sigint, SIGINT starts out
  // ignored, as in a script's background job.
  std::unique_ptr<Child> Spawn(const std::vector<std::string>& args, bool ignore_sigint = false) {
    quern::kit::SpawnOptions options;
    options.argv = quern::kit::Argv(quern::kit::QuernSimPath(), args);
    options.stderr_path = dir_ / ".err";
    options.sigint_ignored = ignore_sigint;
    auto child = Child::Spawn(options);
    EXPECT_TRUE(child) << child.error().text();
    return child ? std::move(*child) : nullptr;
  }
  // The first line of its output, without the line end.
  static std::string ReadLine(Child& c) { return c.ReadFirstLine(10000).value_or(""); }
  // Its exit status (128 and the signal after a signal), once it has ended.
  static int Wait(Child& c) {
    auto exit = c.Wait(10000);
    if (!exit) return -1;
    return exit->exited ? exit->code : 128 + exit->signal;
  }
  // All it wrote to standard error (read after it ended).
  std::string Err() { return FileText(dir_ / ".err"); }

  quern::kit::ScratchDir dir_{"sim-test"};
};

TEST_F(QuernSimProgramTest, PrintsPathLinksItAndSavesOnSigterm) {
  const std::string link = dir_ / "rx", save = dir_ / "after.X";
  auto c = Spawn({"-link", link, "-save=" + save});
  ASSERT_TRUE(c);
  std::string path = ReadLine(*c);
  ASSERT_TRUE(IsTerminal(path)) << path;
  char target[256] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), path);
  // The terminal stays usable between the host's opens.
  for (int i = 0; i < 2; ++i) {
    int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  c->Signal(SIGTERM);
  EXPECT_EQ(Wait(*c), 0);
  struct stat st;
  EXPECT_NE(lstat(link.c_str(), &st), 0) << "the link outlived the simulator";
  auto bytes = quern::ReadWholeFile(save);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
  quern::MemoryReader reader(*bytes);
  auto image = quern::ReadDotX(reader);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->Blocks.size(), 2u);
  EXPECT_EQ(image->Blocks[0].StartAddr, 0x000000u);
  EXPECT_EQ(image->Blocks[0].EndAddr, 0x03FFFFu);
  EXPECT_EQ(image->Blocks[1].StartAddr, 0x100000u);
  EXPECT_EQ(image->Blocks[1].EndAddr, 0x11FFFFu);
  EXPECT_EQ(c->output(), path + "\n");
}

// -save replaces what a link leads to, and creates it when the link dangles;
// the links stay links and no temporary file is left.
TEST_F(QuernSimProgramTest, SaveFollowsLinksEvenDanglingOnes) {
  const std::string real = dir_ / "real.X", dangling_target = dir_ / "new.X";
  ASSERT_TRUE(quern::kit::WriteFileText(real, "old"));
  ASSERT_EQ(symlink("real.X", (dir_ / "link.X").c_str()), 0);
  ASSERT_EQ(symlink("new.X", (dir_ / "dangling.X").c_str()), 0);
  for (const char* name : {"link.X", "dangling.X"}) {
    SCOPED_TRACE(name);
    auto c = Spawn({"-save", dir_ / name});
    ASSERT_TRUE(c);
    ASSERT_EQ(ReadLine(*c).rfind("/dev/pts/", 0), 0u);
    c->Signal(SIGTERM);
    EXPECT_EQ(Wait(*c), 0);
    EXPECT_EQ(Err(), "");
    struct stat st;
    ASSERT_EQ(lstat((dir_ / name).c_str(), &st), 0);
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
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{".err", "dangling.X", "link.X", "new.X", "real.X"}));
}

TEST_F(QuernSimProgramTest, SigintStopsItEvenWhenStartedIgnored) {
  auto c = Spawn({}, /*ignore_sigint=*/true);
  ASSERT_TRUE(c);
  ASSERT_TRUE(IsTerminal(ReadLine(*c)));
  c->Signal(SIGINT);
  EXPECT_EQ(Wait(*c), 0);
}

TEST_F(QuernSimProgramTest, BadOptionIsOneLineAndStatus2) {
  auto c = Spawn({"-family", "4100"});
  ASSERT_TRUE(c);
  EXPECT_EQ(Wait(*c), 2);
  std::string err = Err();
  EXPECT_EQ(err,
            "quern-sim: invalid value \"4100\" for flag -family: want 4000 or 4400 (see quern-sim "
            "-h)\n");
}

}  // namespace

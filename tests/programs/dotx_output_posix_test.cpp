// dotx convert's OUT on the real file system: what is there keeps its kind,
// mode and readers, and an interrupted conversion leaves nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/output.h"
#include "cmd/dotx/dotx_cmd.h"
#include "tests/kit/file_watch.h"
#include "tests/kit/files.h"
#include "tests/kit/fifo_posix.h"
#include "tests/kit/process.h"
#include "tests/kit/programs.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

namespace fs = std::filesystem;

// An Intel HEX file of 16 bytes at 0x1000.
constexpr char kHex[] =
    ":10100000000102030405060708090A0B0C0D0E0F68\n"
    ":00000001FF\n";

class DotxOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    in_ = Path("in.hex");
    Put(in_, kHex);
  }

  std::string Path(const std::string& name) const { return scratch_ / name; }
  static void Put(const std::string& path, const std::string& text) {
    ASSERT_TRUE(kit::WriteFileText(path, text));
  }
  int Convert(const std::vector<std::string>& args) {
    StringOutput out, err;
    MemoryReader no_input({});
    const int status = RunDotx(args, no_input, out, err);
    err_ = err.text();
    return status;
  }
  // Names in the folder that begin with a dot: temporary files.
  std::vector<std::string> Hidden() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".")) names.push_back(e.path().string());
    }
    return names;
  }

  kit::ScratchDir scratch_{"dotx-output"};
  std::string dir_ = scratch_.path();
  std::string in_, err_;
};

TEST_F(DotxOutputTest, FifoGetsTheOutputAndStaysAFifo) {
  ASSERT_EQ(mkfifo(Path("out.srec").c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = kit::DrainFifo(Path("out.srec"), 10000); });
  const int status = Convert({"convert", in_, Path("out.srec")});
  reader.join();
  ASSERT_EQ(status, 0) << err_;
  EXPECT_EQ(got, "S0030000FC\nS1131000000102030405060708090A0B0C0D0E0F64\nS5030001FB\nS9030000FC\n");
  struct stat st {};
  ASSERT_EQ(lstat(Path("out.srec").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Hidden(), std::vector<std::string>{});
}

// /dev/stdout into a pipe once failed with "No such file or directory":
// the link to the pipe is the system's to follow.
TEST_F(DotxOutputTest, DevStdoutIntoAPipe) {
  kit::SpawnOptions options;
  options.argv = {kit::DotxPath(), "convert", "-to", "bin", in_, "/dev/stdout"};
  auto child = kit::Child::Spawn(options);  // standard output: a pipe
  ASSERT_TRUE(child) << child.error().text();
  auto exit = (*child)->Wait(kit::kProgramRunMs);
  ASSERT_TRUE(exit) << "dotx did not end";
  EXPECT_TRUE(exit->exited && exit->code == 0) << exit->Describe();
  EXPECT_EQ((*child)->output(), std::string("\0\1\2\3\4\5\6\7\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F", 16));
}

// /dev/null, on a device node made in the test's own folder.
TEST_F(DotxOutputTest, CharacterDeviceStaysADevice) {
  struct stat null_device {};
  if (stat("/dev/null", &null_device) != 0 ||
      mknod(Path("null").c_str(), S_IFCHR | 0666, null_device.st_rdev) != 0) {
    GTEST_SKIP() << "cannot make a device node here (needs root)";
  }
  ASSERT_EQ(Convert({"convert", "-to", "ihex", in_, Path("null")}), 0) << err_;
  struct stat st {};
  ASSERT_EQ(lstat(Path("null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(Hidden(), std::vector<std::string>{});
}

TEST_F(DotxOutputTest, ReplacedOutputKeepsItsMode) {
  Put(Path("out.bin"), "old");
  ASSERT_EQ(chmod(Path("out.bin").c_str(), 0600), 0);
  ASSERT_EQ(Convert({"convert", in_, Path("out.bin")}), 0) << err_;
  struct stat st {};
  ASSERT_EQ(stat(Path("out.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 16);
}

// Ctrl-C (and SIGTERM) in the middle of a large conversion (16 MiB of raw
// binary, the most dotx reads, into Intel HEX): the new file goes, the old
// output stays, and dotx dies of the signal.
TEST_F(DotxOutputTest, SignalDuringTheWriteLeavesNoTemporaryFile) {
  ASSERT_TRUE(kit::WriteFileText(Path("big.bin"), std::string(16 << 20, 'x')));
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Put(Path("out.hex"), "old");
    kit::SpawnOptions options;
    options.argv = {kit::DotxPath(), "convert", Path("big.bin"), Path("out.hex")};
    auto child = kit::Child::Spawn(options);
    ASSERT_TRUE(child) << child.error().text();
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
      seen = kit::FilesBeingWritten((*child)->pid(), dir_) > 0;
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    (*child)->Signal(sig);
    auto exit = (*child)->Wait(kit::kProgramRunMs);
    ASSERT_TRUE(exit) << "dotx did not end";
    ASSERT_TRUE(seen) << "no temporary file appeared";
    ASSERT_FALSE(exit->exited) << "the conversion ended before the signal: " << exit->Describe();
    EXPECT_EQ(exit->signal, sig);
    EXPECT_EQ(Hidden(), std::vector<std::string>{});
    EXPECT_EQ(kit::FileText(Path("out.hex")), "old");
  }
}

}  // namespace
}  // namespace quern

// The fault suite's saves that cannot be written: full, read-only and
// missing folders, made with Linux's tmpfs mounts and /proc.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/io.h"
#include "tests/faults/rate_table.h"

namespace quern::faults {

// The suite is written in the kit's terms.
using namespace ::quern::kit;  // NOLINT(google-build-using-namespace)

namespace {

namespace fs = std::filesystem;

// -s to places that cannot take the file: a clear error, exit 1, what was
// there before untouched, nothing left behind.
class SaveFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteImageFile(MakeFirmware(21, 8 * 1024, 4 * 1024), dir_ / "held.X"));
    auto sim = SimProcess::Start(dir_.path(), {"-firmware", dir_ / "held.X"});
    ASSERT_TRUE(sim) << sim.error().text();
    sim_ = std::move(*sim);
  }
  void TearDown() override {
    for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
  }

  // Saves to `target` and checks the failure; `expect` is part of the error.
  void ExpectSaveFails(const std::string& target, const std::string& expect,
                       SpawnOptions options = {}) {
    SCOPED_TRACE("save to " + target);
    options.argv = {QuernPath(), "-d", sim_->pty(), "-s", target};
    options.cwd = dir_.path();
    auto ran = RunToEnd(options, dir_.path(), kQuernRunMs);
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit.Describe(), "exit 1") << Tail(ran->out) << ran->err;
    EXPECT_TRUE(IsFatalReport(ran->err)) << ran->err;
    EXPECT_NE(FatalText(ran->err).find(expect), std::string::npos) << ran->err;
    EXPECT_NE(ran->out.find("Saving .X format firmware to '" + target + "'...\n"), std::string::npos);
  }

  // The names in a folder, sorted.
  static std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A folder holding keep.X with known bytes.
  std::string FolderWithKeep(const std::string& name) {
    std::string folder = dir_ / name;
    fs::create_directory(folder);
    std::ofstream(folder + "/keep.X", std::ios::binary) << kPrecious;
    return folder;
  }
  static std::string Contents(const std::string& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<unreadable>";
  }

  bool Mount(const std::string& at, unsigned long flags, const char* data) {
    fs::create_directory(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, data) != 0) return false;
    mounts_.push_back(at);
    return true;
  }

  static constexpr const char* kPrecious = "precious bytes that must survive\n";
  ScratchDir dir_;
  std::unique_ptr<SimProcess> sim_;
  std::vector<std::string> mounts_;
};

TEST_F(SaveFailureTest, ReadOnlyOrMissingFolder) {
  std::string ro = FolderWithKeep("ro");
  ASSERT_EQ(::chmod(ro.c_str(), 0555), 0);
  int probe = ::open((ro + "/probe").c_str(), O_WRONLY | O_CREAT, 0600);
  if (probe < 0) {
    ExpectSaveFails("ro/keep.X", "keep.X");
  } else {
    // Root writes into a 0555 folder anyway. A read-only mount stops root
    // too; where mounting is not allowed, /proc takes no new files.
    ::close(probe);
    ::unlink((ro + "/probe").c_str());
    ASSERT_EQ(::chmod(ro.c_str(), 0755), 0);
    std::string mnt = dir_ / "rofs";
    if (Mount(mnt, 0, "size=64k")) {
      std::ofstream(mnt + "/keep.X", std::ios::binary) << kPrecious;
      ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
      ExpectSaveFails("rofs/keep.X", "Read-only file system");
      EXPECT_EQ(Contents(mnt + "/keep.X"), kPrecious);
      EXPECT_EQ(Names(mnt), std::vector<std::string>{"keep.X"});
    }
    ExpectSaveFails("/proc/quern-faults.X", "/proc/quern-faults.X");
  }
  EXPECT_EQ(Contents(ro + "/keep.X"), kPrecious);
  EXPECT_EQ(Names(ro), std::vector<std::string>{"keep.X"});

  ExpectSaveFails("no-such-folder/out.X", "No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "no-such-folder"));
}

TEST_F(SaveFailureTest, FullDisk) {
  // The capture's file is about 12 KiB.
  std::string full = FolderWithKeep("limited");
  SpawnOptions limited;
  limited.file_size_limit = 4096;
  ExpectSaveFails("limited/keep.X", "File too large", limited);
  EXPECT_EQ(Contents(full + "/keep.X"), kPrecious);
  EXPECT_EQ(Names(full), std::vector<std::string>{"keep.X"});

  std::string small = dir_ / "small";
  if (Mount(small, 0, "size=8k")) {
    std::ofstream(small + "/keep.X", std::ios::binary) << kPrecious;
    ExpectSaveFails("small/keep.X", "No space left on device");
    EXPECT_EQ(Contents(small + "/keep.X"), kPrecious);
    EXPECT_EQ(Names(small), std::vector<std::string>{"keep.X"});
  }
}

TEST_F(SaveFailureTest, PathIsAFolder) {
  std::string parent = dir_ / "parent";
  fs::create_directories(parent + "/folder.X");
  std::ofstream(parent + "/folder.X/inside", std::ios::binary) << kPrecious;
  ExpectSaveFails("parent/folder.X", "folder.X");
  EXPECT_TRUE(fs::is_directory(parent + "/folder.X"));
  EXPECT_EQ(Names(parent), std::vector<std::string>{"folder.X"});
  EXPECT_EQ(Names(parent + "/folder.X"), std::vector<std::string>{"inside"});
  EXPECT_EQ(Contents(parent + "/folder.X/inside"), kPrecious);
}

}  // namespace
}  // namespace quern::faults

// The short fault suite: the real quern against quern-sim over a
// pseudo-terminal, with seeded faults, killed flashes, a second program on
// the same device, and saves that cannot be written.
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
#include "cmd/quern/faults/harness.h"
#include "cmd/quern/faults/scenarios.h"

namespace quern::faults {
namespace {

namespace fs = std::filesystem;

TEST(FaultRates, NoFlashOrCaptureReportsSuccessWithWrongContents) {
  TempDir dir;
  TableConfig config;
  config.rates = {1.0 / 1000, 1.0 / 200, 1.0 / 50};
  config.seeds = {1};
  RunAndCheckRateTable(config, dir.path());
}

// A write acknowledgement 1.3 s late, and the receiver refusing a write three
// exchanges later: without dropping stale input and checking for stray bytes
// the late ACK would acknowledge the wrong write from then on.
TEST(StaleBytes, LateAckThenRefusedWriteIsRewrittenOrFails) {
  TempDir dir;
  RunLateAckThenRefusal(kEntryExchanges + 20, /*pace=*/false, dir.path());
}

TEST(InterruptedFlash, KilledFlashLeavesTheReceiverRecoverable) {
  std::vector<KillPoint> points = {KillAtRecord(137)};
  points.push_back(FixedKillPoints()[2]);  // during the write-back at address 0
  for (const auto& point : points) {
    TempDir dir;
    RunKillPoint(point, dir.path());
  }
}

TEST(TwoPrograms, SecondGetsInUseAndTheFirstFlashIsUnharmed) {
  TempDir dir;
  ASSERT_TRUE(WriteImageFile(MakeFirmware(11, 48 * 1024, 16 * 1024), dir / "old.X"));
  ASSERT_TRUE(WriteImageFile(MakeFirmware(12, 48 * 1024, 16 * 1024), dir / "new.X"));
  auto sim = SimProcess::Start(dir.path(), {"-firmware", dir / "old.X", "-save", dir / "saved.X"});
  ASSERT_TRUE(sim) << sim.error().text();

  SpawnOptions first;
  first.argv = {QuernPath(), "-d", (*sim)->pty(), "-f", "new.X"};
  first.cwd = dir.path();
  auto child = Child::Spawn(first);
  ASSERT_TRUE(child) << child.error().text();
  ASSERT_TRUE((*child)->WaitForOutput("Writing receiver program...", 30000)) << Tail((*child)->output());

  auto second = RunQuern({"-d", (*sim)->pty(), "-f", "new.X"}, dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exit.Describe(), "exit 1");
  EXPECT_TRUE(IsFatalReport(second->err)) << second->err;
  EXPECT_EQ(FatalText(second->err), "open " + (*sim)->pty() + ": device is in use by another program");
  EXPECT_EQ(second->out, "");

  auto done = (*child)->Wait(kQuernRunMs);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Describe(), "exit 0") << Tail((*child)->output());
  ASSERT_TRUE((*sim)->Stop());
  std::string report;
  auto same = SameMemory(dir / "saved.X", dir / "new.X", &report);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_TRUE(*same) << report;
}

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
  TempDir dir_;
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

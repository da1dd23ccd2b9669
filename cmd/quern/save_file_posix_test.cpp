// SaveDotXFile on a POSIX file system, in a scratch folder: creation mode
// bits, symbolic links, the system's error texts, a file size limit.
#include "cmd/quern/save_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/io.h"
#include "tests/kit/files.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

namespace fs = std::filesystem;

class SaveFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    image_ = NewDotX();
    // 5000 bytes make the file larger than the 1000-byte limit used in the last test.
    image_.AddBlock(0x1000, std::vector<uint8_t>(5000, 0x5a));
    VectorWriter expected;
    // WriteDotX updates the checksum words of the image it writes, so the expected bytes come from
    // a copy and `image_` reaches SaveDotXFile as built.
    DotXFile copy = image_;
    ASSERT_TRUE(copy.WriteDotX(expected).has_value());
    expected_ = expected.bytes();
  }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static std::vector<uint8_t> Contents(const std::string& path) { return kit::FileBytes(path); }
  void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(kit::WriteFileBytes(path, bytes));
  }
  std::vector<std::string> Names() { return scratch_.Names(); }

  kit::ScratchDir scratch_{"save"};
  std::string dir_ = scratch_.path();
  DotXFile image_;
  std::vector<uint8_t> expected_;
};

// A saved firmware of mode 0600 once came back 0640 (umask 027).
TEST_F(SaveFileTest, ReplacesTheFileKeepingItsMode) {
  WriteFile(Path("fw.X"), {9, 9, 9});
  chmod(Path("fw.X").c_str(), 0600);
  // Under this mask a newly created file would get 0666 less 027, which is 0640, so a result of
  // 0600 can only come from the old file. The mask belongs to the whole process and is put back
  // before any assertion can return.
  mode_t old_mask = umask(027);
  auto saved = SaveDotXFile(image_, Path("fw.X"));
  umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(Contents(Path("fw.X")), expected_);
  struct stat st {};
  ASSERT_EQ(stat(Path("fw.X").c_str(), &st), 0);
  // st_mode also carries the file type, which the mask removes.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
}

TEST_F(SaveFileTest, FollowsASymbolicLink) {
  WriteFile(Path("real.X"), {1});
  // A relative target is resolved from the link's own folder, not from the working directory.
  fs::create_symlink("real.X", Path("link.X"));
  ASSERT_TRUE(SaveDotXFile(image_, Path("link.X")).has_value());
  // A replacement renamed over the link itself would leave a plain file here and real.X unchanged.
  EXPECT_TRUE(fs::is_symlink(Path("link.X")));
  EXPECT_EQ(Contents(Path("real.X")), expected_);
}

TEST_F(SaveFileTest, DanglingLinkCreatesTheFileItPointsTo) {
  fs::create_symlink("real.X", Path("link.X"));
  auto saved = SaveDotXFile(image_, Path("link.X"));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_TRUE(fs::is_symlink(Path("link.X")));
  EXPECT_EQ(Contents(Path("real.X")), expected_);
  // Both names and nothing else: the link survived, its target was created, and no temporary
  // stayed behind.
  EXPECT_EQ(Names(), (std::vector<std::string>{"link.X", "real.X"}));
}

TEST_F(SaveFileTest, DirectoryOrMissingFolderFailsNamingTheFile) {
  fs::create_directory(Path("d.X"));
  auto saved = SaveDotXFile(image_, Path("d.X"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "create " + Path("d.X") + ": Is a directory");
  // The failed save must not have left a temporary file inside the directory either.
  EXPECT_TRUE(fs::is_empty(Path("d.X")));

  saved = SaveDotXFile(image_, Path("nope/out.X"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "create " + Path("nope/out.X") + ": No such file or directory");
  EXPECT_EQ(Names(), std::vector<std::string>{"d.X"});
}

TEST_F(SaveFileTest, WriteFailingHalfWayLeavesTheOldFileAndNoTemporary) {
  WriteFile(Path("fw.X"), {1, 2, 3});
  // A file size limit makes the write fail part-way with EFBIG.
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered, so the process may raise it again without privileges.
  limit.rlim_cur = 1000;
  // By default SIGXFSZ would kill the test process; while it is ignored, the write returns an
  // error instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limit);
  auto saved = SaveDotXFile(image_, Path("fw.X"));
  // Limit and handler are restored before the assertions, which could otherwise return with both
  // still changed for the tests that follow.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "write " + Path("fw.X") + ": File too large");
  // The write broke off after at most 1000 bytes, yet the old three are intact, so the new bytes
  // did not go into fw.X directly.
  EXPECT_EQ(Contents(Path("fw.X")), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
}

}  // namespace
}  // namespace quern

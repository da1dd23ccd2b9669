// The POSIX file seam on the real file system, in a scratch folder.
#include "base/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  static std::string Contents(const std::string& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error().text() + ">";
  }
  void WriteFile(const std::string& path, std::string_view text) {
    auto f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Every name in the folder, recursively, sorted ("sub/x").
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    AddNames("", names);
    std::sort(names.begin(), names.end());
    return names;
  }
  void AddNames(const std::string& prefix, std::vector<std::string>& names) {
    for (const auto& e : fs::directory_iterator(dir_ + "/" + prefix)) {
      std::string name = prefix + e.path().filename().string();
      names.push_back(name);
      if (fs::is_directory(fs::symlink_status(e.path()))) AddNames(name + "/", names);
    }
  }
  static Status WriteText(const std::string& path, std::string_view text) {
    return ReplaceFile(path, [&](ByteWriter& w) { return w.Write(Bytes(text)); });
  }
  static int OpenDescriptors() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"),
                                          fs::directory_iterator()));
  }

  kit::ScratchDir scratch_{"file"};
  std::string dir_ = scratch_.path();
};

TEST_F(FileTest, ReaderReadsTheBytesAndClosesItsFile) {
  WriteFile(Path("in.X"), std::string("a\r\nb\0c\x1a", 7));
  int before = OpenDescriptors();
  {
    auto reader = OpenFileForReading(Path("in.X"));
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    EXPECT_EQ((*reader)->Remaining(), 7u);
    uint8_t buf[16];
    auto n = (*reader)->Read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, buf + *n), std::string("a\r\nb\0c\x1a", 7));
    EXPECT_EQ((*reader)->Read(buf), 0u);
    EXPECT_EQ(OpenDescriptors(), before + 1);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(FileTest, ReaderErrorsNameTheFile) {
  auto missing = OpenFileForReading(Path("none.X"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + Path("none.X") + ": No such file or directory");

  fs::create_directory(Path("d"));
  auto folder = OpenFileForReading(Path("d"));
  ASSERT_TRUE(folder.has_value());
  uint8_t buf[4];
  auto n = (*folder)->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "read " + Path("d") + ": Is a directory");
}

// Where the bytes land for each arrangement of names at the target, and
// that nothing else is left in the folder.
TEST_F(FileTest, ReplacesTheFileThatTheNameLeadsTo) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, link text
    std::vector<std::string> files;                          // existing, holding "old"
    std::string name;                                        // given to ReplaceFile
    std::string written;                                     // where "new" must land
  };
  const std::vector<Case> cases = {
      {"new file", {}, {}, "out.X", "out.X"},
      {"existing file", {}, {"out.X"}, "out.X", "out.X"},
      {"link to a file", {{"link.X", "real.X"}}, {"real.X"}, "link.X", "real.X"},
      {"dangling link", {{"link.X", "real.X"}}, {}, "link.X", "real.X"},
      {"dangling link into a folder", {{"link.X", "sub/real.X"}}, {}, "link.X", "sub/real.X"},
      {"link in a folder, relative to it", {{"sub/link.X", "../real.X"}}, {}, "sub/link.X",
       "real.X"},
      {"chain of links", {{"a.X", "sub/b.X"}, {"sub/b.X", "c.X"}}, {"sub/c.X"}, "a.X",
       "sub/c.X"},
      {"dangling absolute link", {{"link.X", "@/real.X"}}, {}, "link.X", "real.X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    fs::create_directories(Path("sub"));
    std::vector<std::string> expected = {"sub"};
    for (const auto& [name, text] : c.links) {
      std::string target = text.starts_with('@') ? dir_ + text.substr(1) : text;
      fs::create_symlink(target, Path(name));
      expected.push_back(name);
    }
    for (const auto& name : c.files) WriteFile(Path(name), "old");
    expected.push_back(c.written);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    auto saved = WriteText(Path(c.name), "new");
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(Contents(Path(c.written)), "new");
    for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(Path(link.first))) << link.first;
    EXPECT_EQ(Names(), expected);
  }
}

TEST_F(FileTest, NewFileGetsTheCreationModeBits) {
  WriteFile(Path("fw.X"), "old");
  chmod(Path("fw.X").c_str(), 0600);
  mode_t old_mask = umask(027);
  auto saved = WriteText(Path("fw.X"), "new");
  umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  struct stat st {};
  ASSERT_EQ(stat(Path("fw.X").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(FileTest, NamesThatCannotBeReplacedLeaveEverythingAsItWas) {
  fs::create_directory(Path("d.X"));
  fs::create_symlink("d.X", Path("to-d.X"));
  fs::create_symlink("loop-b.X", Path("loop-a.X"));
  fs::create_symlink("loop-a.X", Path("loop-b.X"));
  fs::create_symlink("nope/real.X", Path("into-nowhere.X"));
  const std::vector<std::string> before = Names();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"d.X", "Is a directory"},
      {"to-d.X", "Is a directory"},
      {"nope/out.X", "No such file or directory"},
      {"into-nowhere.X", "No such file or directory"},
      {"loop-a.X", "Too many levels of symbolic links"},
  };
  for (const auto& [name, reason] : cases) {
    auto saved = WriteText(Path(name), "new");
    ASSERT_FALSE(saved.has_value()) << name;
    EXPECT_EQ(saved.error().text(), "create " + Path(name) + ": " + reason);
    EXPECT_EQ(Names(), before) << name;
  }
}

TEST_F(FileTest, FailedOrAbandonedWritingLeavesTheOldFileAndNoTemporary) {
  WriteFile(Path("fw.X"), "old");
  // The writer's own error comes back unchanged.
  auto refused = ReplaceFile(Path("fw.X"), [](ByteWriter& w) -> Status {
    (void)w.Write(Bytes("half"));
    return Fail(Error::Protocol("gave up"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::Protocol("gave up"));

  // A replacement dropped without Commit.
  {
    auto replacement = StartFileReplacement(Path("fw.X"));
    ASSERT_TRUE(replacement.has_value());
    ASSERT_TRUE((*replacement)->Write(Bytes("half")).has_value());
    EXPECT_EQ(Names().size(), 2u);  // the temporary file beside the old one
  }

  // A file size limit makes a write fail part-way with EFBIG.
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 1000;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limit);
  auto too_big = WriteText(Path("fw.X"), std::string(5000, 'x'));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text(), "write " + Path("fw.X") + ": File too large");

  EXPECT_EQ(Contents(Path("fw.X")), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
}

TEST_F(FileTest, RelativeNameInTheWorkingFolder) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  fs::create_symlink("real.X", "link.X");
  auto saved = WriteText("link.X", "new");
  fs::current_path(old);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(Contents(Path("real.X")), "new");
  EXPECT_EQ(Names(), (std::vector<std::string>{"link.X", "real.X"}));
}

}  // namespace
}  // namespace quern

namespace quern {
namespace {

TEST_F(FileTest, SameFileFollowsLinksAndNamesOfOneFile) {
  WriteFile(Path("a"), "a");
  WriteFile(Path("b"), "a");
  fs::create_symlink("a", Path("link"));
  fs::create_hard_link(Path("a"), Path("hard"));
  struct Case {
    std::string x, y;
    bool same;
  } cases[] = {
      {Path("a"), Path("a"), true},        {Path("a"), dir_ + "/./a", true},
      {Path("link"), Path("a"), true},     {Path("hard"), Path("a"), true},
      {Path("a"), Path("b"), false},       {Path("a"), Path("missing"), false},
      {Path("missing"), Path("missing"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(SameFile(c.x, c.y), c.same) << c.x << " " << c.y;
}

}  // namespace
}  // namespace quern

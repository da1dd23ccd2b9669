// The Windows file seam on the real file system (under wine here).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error_text_windows.h"
#include "base/file.h"

#include <windows.h>

#include "tests/kit/scratch_dir.h"
#undef ReplaceFile  // Windows' own, not quern's

namespace quern {
namespace {

namespace fs = std::filesystem;

class WindowsFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(scratch_.path().empty()); }

  // A name in the test's folder, written with backslashes as users do.
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  void Put(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::string Get(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  kit::ScratchDir scratch_{"file"};
  fs::path dir_ = fs::path(scratch_.path()).make_preferred();
};

// Bytes that a text mode would change: line ends and the old end-of-file mark.
const std::string kAwkward = std::string("a\nb\r\nc\x1a", 7) + std::string(1, '\0') + "d\r";

Status WriteText(ByteWriter& w, const std::string& text) {
  return w.Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST_F(WindowsFileTest, ReaderReadsTheBytesAsTheyAre) {
  Put("fw.X", kAwkward);
  auto reader = OpenFileForReading(Path("fw.X"));
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ((*reader)->Remaining(), kAwkward.size());
  std::vector<uint8_t> buf(64);
  auto n = (*reader)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(*n)), kAwkward);
  EXPECT_EQ((*reader)->Remaining(), 0u);
  n = (*reader)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  auto missing = OpenFileForReading(Path("missing.X"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "open " + Path("missing.X") + ": " + WindowsErrorText(ERROR_FILE_NOT_FOUND));
}

// Opening for reading shared only with readers failed while another
// handle (here the C library's) had the file open for writing.
TEST_F(WindowsFileTest, ReaderOpensAFileThatIsOpenForWriting) {
  std::FILE* writing = std::fopen(Path("log.txt").c_str(), "wb");
  ASSERT_NE(writing, nullptr);
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{writing};
  std::fputs("so far\n", writing);
  std::fflush(writing);
  auto reader = OpenFileForReading(Path("log.txt"));
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_EQ((*reader)->Remaining(), 7u);
}

TEST_F(WindowsFileTest, ReplacesOrCreatesAndLeavesNoTemporary) {
  for (bool existed : {false, true}) {
    if (existed) Put("fw.X", "old");
    auto ok = ReplaceFile(Path("fw.X"), [](ByteWriter& w) { return WriteText(w, kAwkward); });
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(Get("fw.X"), kAwkward);
    EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
  }
  // A name relative to the working folder, and one with forward slashes.
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  fs::create_directory("sub");
  EXPECT_TRUE(ReplaceFile("sub\\a.X", [](ByteWriter& w) { return WriteText(w, "1"); }));
  EXPECT_TRUE(ReplaceFile("sub/b.X", [](ByteWriter& w) { return WriteText(w, "2"); }));
  EXPECT_TRUE(ReplaceFile("c.X", [](ByteWriter& w) { return WriteText(w, "3"); }));
  fs::current_path(old_cwd);
  EXPECT_EQ(Get("sub/a.X") + Get("sub/b.X") + Get("c.X"), "123");
}

TEST_F(WindowsFileTest, FailureLeavesTheOldFileAndNoTemporary) {
  Put("fw.X", "old");
  auto failed = ReplaceFile(Path("fw.X"), [](ByteWriter& w) -> Status {
    (void)WriteText(w, "half");
    return Fail(Error::Plain("read from receiver: EOF"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "read from receiver: EOF");
  {
    auto abandoned = StartFileReplacement(Path("fw.X"));
    ASSERT_TRUE(abandoned);
    EXPECT_TRUE(WriteText(**abandoned, "never committed"));
  }
  EXPECT_EQ(Get("fw.X"), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});

  // A folder is not replaced by a file; a missing folder is named.
  fs::create_directory(dir_ / "folder.X");
  auto folder = StartFileReplacement(Path("folder.X"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(),
            "create " + Path("folder.X") + ": " + WindowsErrorText(ERROR_ACCESS_DENIED));
  auto nowhere = StartFileReplacement(Path("nope\\fw.X"));
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(),
            "create " + Path("nope\\fw.X") + ": " + WindowsErrorText(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(Names(), (std::vector<std::string>{"folder.X", "fw.X"}));
}

// NUL is a device: written as it is, no temporary file beside it; a
// read-only file is refused as an ordinary open would refuse it.
TEST_F(WindowsFileTest, DeviceIsWrittenDirectlyAndReadOnlyFileRefused) {
  fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  auto nul = ReplaceFile("NUL", [](ByteWriter& w) { return WriteText(w, "gone"); });
  fs::current_path(old_cwd);
  ASSERT_TRUE(nul) << nul.error().text();
  EXPECT_EQ(Names(), std::vector<std::string>{});

  Put("ro.X", "old");
  ASSERT_TRUE(::SetFileAttributesA(Path("ro.X").c_str(), FILE_ATTRIBUTE_READONLY));
  auto ro = ReplaceFile(Path("ro.X"), [](ByteWriter& w) { return WriteText(w, "new"); });
  ::SetFileAttributesA(Path("ro.X").c_str(), FILE_ATTRIBUTE_NORMAL);
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error().text(), "create " + Path("ro.X") + ": " + WindowsErrorText(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Get("ro.X"), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"ro.X"});
}

}  // namespace
}  // namespace quern

// The in-memory files behind the browser's file seam: file.h's rules with no
// file system.
#include "base/memory_files.h"

#include <gtest/gtest.h>

namespace quern {
namespace {

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string ReadAll(ByteReader& reader) {
  std::string text;
  uint8_t buf[3];  // smaller than the contents: reads in parts
  for (;;) {
    auto n = reader.Read(buf);
    if (!n || *n == 0) return text;
    text.append(buf, buf + *n);
  }
}

std::string Contents(const MemoryFiles& files, const std::string& path) {
  const auto* bytes = files.Find(path);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

TEST(MemoryFilesTest, PutFindRemove) {
  MemoryFiles files;
  EXPECT_EQ(files.Find("fw.X"), nullptr);
  files.Put("fw.X", Bytes("first"));
  files.Put("fw.X", Bytes("second"));
  files.Put("empty.X", {});
  EXPECT_EQ(Contents(files, "fw.X"), "second");
  EXPECT_EQ(Contents(files, "empty.X"), "");
  EXPECT_TRUE(files.Remove("fw.X"));
  EXPECT_FALSE(files.Remove("fw.X"));
  EXPECT_EQ(files.Find("fw.X"), nullptr);
}

TEST(MemoryFilesTest, ReadsTheBytesItOpenedAndNamesAMissingFile) {
  MemoryFiles files;
  auto missing = files.OpenForReading("fw.X");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open fw.X: No such file or directory");

  files.Put("fw.X", Bytes("old bytes"));
  auto reader = files.OpenForReading("fw.X");
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->Remaining(), 9u);
  files.Put("fw.X", Bytes("new"));  // replaced while open
  files.Remove("fw.X");
  EXPECT_EQ(ReadAll(**reader), "old bytes");
}

// A save that fails or is cancelled half-way must leave no file and no
// partial content: the page would offer it as a download.
TEST(MemoryFilesTest, ReplacementAppearsOnlyWhenCommitted) {
  MemoryFiles files;
  files.Put("kept.X", Bytes("old"));
  {
    auto abandoned = files.StartReplacement("kept.X");
    ASSERT_TRUE(abandoned);
    ASSERT_TRUE((*abandoned)->Write(Bytes("partial")));
    auto fresh = files.StartReplacement("saved.X");
    ASSERT_TRUE(fresh);
    ASSERT_TRUE((*fresh)->Write(Bytes("half")));
  }
  EXPECT_EQ(Contents(files, "kept.X"), "old");
  EXPECT_EQ(files.Find("saved.X"), nullptr);

  auto replacement = files.StartReplacement("kept.X");
  ASSERT_TRUE(replacement);
  ASSERT_TRUE((*replacement)->Write(Bytes("ne")));
  ASSERT_TRUE((*replacement)->Write(Bytes("w")));
  EXPECT_EQ(Contents(files, "kept.X"), "old");
  ASSERT_TRUE((*replacement)->Commit());
  EXPECT_EQ(Contents(files, "kept.X"), "new");
}

TEST(MemoryFilesTest, SameFileOnlyForOneExistingName) {
  MemoryFiles files;
  files.Put("a.X", Bytes("x"));
  files.Put("b.X", Bytes("x"));
  EXPECT_TRUE(files.SameFile("a.X", "a.X"));
  EXPECT_FALSE(files.SameFile("a.X", "b.X"));
  EXPECT_FALSE(files.SameFile("c.X", "c.X"));
}

}  // namespace
}  // namespace quern

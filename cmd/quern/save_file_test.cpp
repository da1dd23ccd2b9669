// SaveDotXFile on the real file system, in a scratch folder, on every system
// (what only POSIX systems do: save_file_posix_test.cpp).
#include "cmd/quern/save_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/io.h"
#include "tests/kit/files.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

namespace fs = std::filesystem;

// Saves a 5000-byte image twice under bare file names, once where no file exists and once over an
// old one, with the scratch folder as the working folder. Both results must equal what WriteDotX
// gives in memory, byte for byte.
TEST(SaveFileOnEverySystemTest, RelativeNameInTheWorkingFolderReplacesTheFile) {
  kit::ScratchDir dir("save");
  DotXFile image = NewDotX();
  image.AddBlock(0x1000, std::vector<uint8_t>(5000, 0x5a));
  VectorWriter expected;
  DotXFile copy = image;
  ASSERT_TRUE(copy.WriteDotX(expected).has_value());
  ASSERT_TRUE(kit::WriteFileText(dir / "old.X", "old"));

  // The working folder belongs to the whole process. It is restored before the first ASSERT on the
  // results, because a failing ASSERT returns from the test at once.
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  auto saved = SaveDotXFile(image, "new.X");
  auto replaced = SaveDotXFile(image, "old.X");
  fs::current_path(old);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  EXPECT_EQ(kit::FileBytes(dir / "new.X"), expected.bytes());
  EXPECT_EQ(kit::FileBytes(dir / "old.X"), expected.bytes());
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"new.X", "old.X"}));
}

}  // namespace
}  // namespace quern

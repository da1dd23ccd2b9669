// quern-sim's -firmware file: every error names the file once.
#include "cmd/quern-sim/sim_image.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.h"
#include "tests/kit/files.h"
#include "tests/kit/scratch_dir.h"

namespace quern::sim {
namespace {

// The regression: a folder given as the image gave "read X: read X: Is a
// directory".
TEST(SimImageTest, LoadErrorsNameTheFileOnce) {
  kit::ScratchDir dir("sim-image");
  ASSERT_FALSE(dir.path().empty());
  const std::string folder = dir / "folder.X";
  std::filesystem::create_directory(folder);
  const std::string bad = dir / "bad.X", empty = dir / "empty.X", cut = dir / "cut.X",
                    blockless = dir / "blockless.X", missing = dir / "missing.X";
  std::vector<uint8_t> header(28, 0);
  header[1] = 0x04;
  ASSERT_TRUE(kit::WriteFileBytes(bad, std::vector<uint8_t>(28, 0)));
  ASSERT_TRUE(kit::WriteFileBytes(empty, {}));
  ASSERT_TRUE(kit::WriteFileBytes(cut, std::vector<uint8_t>(header.begin(), header.begin() + 20)));
  ASSERT_TRUE(kit::WriteFileBytes(blockless, header));
  struct Case {
    std::string path;
    std::string want;  // "" when the system's own text (checked for the name only)
  } cases[] = {
      {bad, "read " + bad + ": bad header magic"},
      {empty, "read " + empty + ": EOF"},
      {cut, "read " + cut + ": unexpected EOF"},
      {blockless, blockless + ": firmware image has no code block"},
      {missing, ""},
      {folder, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    SimReceiver sim(SimConfig{});
    auto loaded = LoadFirmwareFile(sim, c.path);
    ASSERT_FALSE(loaded.has_value());
    const std::string& text = loaded.error().text();
    if (!c.want.empty()) {
      EXPECT_EQ(text, c.want);
    }
    EXPECT_EQ(text.find(c.path), text.rfind(c.path)) << text;
    EXPECT_EQ(text.find(": read "), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace quern::sim

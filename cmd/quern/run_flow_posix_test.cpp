// The run flow through a symbolic link, which the POSIX file seam follows.
#include "cmd/quern/run_flow_test_fixture.h"

namespace quern::run_flow_test {
namespace {

TEST_F(RunFlowTest, SaveThroughADanglingLinkCreatesTheFileItPointsTo) {
  fs::create_symlink("real.X", Path("link.X"));
  EXPECT_EQ(Run({"-d", "/dev/sim", "-s", Path("link.X")}), 0) << err_.text();
  EXPECT_TRUE(fs::is_symlink(Path("link.X")));
  auto bytes = Contents(Path("real.X"));
  MemoryReader reader(bytes);
  auto read = ReadDotX(reader);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->Blocks.size(), 4u);
  EXPECT_TRUE(FolderHoldsOnly({"link.X", "real.X"}));
}

}  // namespace
}  // namespace quern::run_flow_test

// FileOutput over real streams: what it writes, and how it reports a failure.
#include "base/output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/io.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

TEST(FileOutputTest, WritesEachMessageOutAtOnce) {
  // Binary, so that no system translates line ends.
  kit::ScratchDir dir("output");
  const std::string path = dir / "log";
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  FileOutput out(file, "log");
  out.Write("50%\r");
  out.Printf("%d bytes%c", 7, '\n');
  // Nothing waits in the stream's buffer.
  auto bytes = ReadWholeFile(path);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "50%\r7 bytes\n");
  EXPECT_TRUE(out.status().has_value());
  std::fclose(file);
}

TEST(FileOutputTest, FailedWriteIsKeptUntilAsked) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full";
  FileOutput out(full, "standard output");
  EXPECT_TRUE(out.status().has_value());
  out.Write("image.X: 2 blocks\n");
  out.Write("more, and the first failure stays\n");
  auto status = out.status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text(), "write standard output: No space left on device");
  std::fclose(full);
}

}  // namespace
}  // namespace quern

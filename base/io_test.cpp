// Byte streams over memory and real file descriptors.
#include "base/io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quern {
namespace {

TEST(MemoryReaderTest, ReadsInPiecesAndKnowsWhatIsLeft) {
  std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  MemoryReader r(bytes);
  EXPECT_EQ(r.Remaining(), 5u);
  uint8_t buf[3];
  EXPECT_EQ(r.Read(buf), 3u);
  EXPECT_EQ(r.Remaining(), 2u);
  EXPECT_EQ(r.Read(buf), 2u);
  EXPECT_EQ(buf[1], 5);
  EXPECT_EQ(r.Read(buf), 0u);
  EXPECT_EQ(r.Remaining(), 0u);
}

TEST(FdReaderTest, RemainingIsKnownForRegularFilesOnly) {
  char path[] = "/tmp/io_test.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  FdWriter w(fd, path);
  std::vector<uint8_t> bytes(100, 7);
  ASSERT_TRUE(w.Write(bytes).has_value());
  ASSERT_EQ(::lseek(fd, 30, SEEK_SET), 30);
  FdReader r(fd, path);
  EXPECT_EQ(r.Remaining(), 70u);
  ::close(fd);
  ::unlink(path);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  FdReader p(pipe_fds[0], "pipe");
  EXPECT_EQ(p.Remaining(), std::nullopt);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(FdReaderTest, ErrorsNameTheFile) {
  char dir[] = "/tmp/io_test_dir.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  int fd = ::open(dir, O_RDONLY);
  ASSERT_GE(fd, 0);
  FdReader r(fd, "fw.X");
  uint8_t buf[4];
  auto n = r.Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "read fw.X: Is a directory");
  ::close(fd);
  EXPECT_EQ(ReadWholeFile(std::string(dir) + "/none").error().text(),
            std::string("open ") + dir + "/none: No such file or directory");
  ::rmdir(dir);
}

}  // namespace
}  // namespace quern

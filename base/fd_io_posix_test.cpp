// Byte streams over POSIX file descriptors, and the POSIX file seam's error
// texts.
#include "base/fd_io_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

// Reader and writer share one descriptor and so one offset: after 100 bytes are written and the
// offset is set to 30, 70 remain. A pipe has no size, so its answer is nullopt.
TEST(FdReaderTest, RemainingIsKnownForRegularFilesOnly) {
  kit::ScratchDir dir("io");
  const std::string path = dir / "file";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  FdWriter w(fd, path);
  std::vector<uint8_t> bytes(100, 7);
  ASSERT_TRUE(w.Write(bytes).has_value());
  ASSERT_EQ(::lseek(fd, 30, SEEK_SET), 30);
  FdReader r(fd, path);
  EXPECT_EQ(r.Remaining(), 70u);
  ::close(fd);

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  FdReader p(pipe_fds[0], "pipe");
  EXPECT_EQ(p.Remaining(), std::nullopt);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// A folder can be opened read-only but not read, which gives a dependable read error. The reader
// is named "fw.X" to show that the text uses the given name, not the real path.
TEST(FdReaderTest, ErrorsNameTheFile) {
  kit::ScratchDir scratch("io");
  const std::string dir = scratch.path();
  int fd = ::open(dir.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FdReader r(fd, "fw.X");
  uint8_t buf[4];
  auto n = r.Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "read fw.X: Is a directory");
  ::close(fd);
  EXPECT_EQ(ReadWholeFile(dir + "/none").error().text(),
            "open " + dir + "/none: No such file or directory");
}

}  // namespace
}  // namespace quern

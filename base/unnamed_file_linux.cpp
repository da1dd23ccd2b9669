// Files without a name on Linux: O_TMPFILE, named through /proc/self/fd.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unnamed_file.h"

namespace quern::unnamed_file {
namespace {

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::expected<int, int> Open(const std::string& folder, mode_t mode) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    // A file system without such files (EOPNOTSUPP), or a kernel older than
    // O_TMPFILE, which sees only its O_DIRECTORY and will not write a folder.
    if (errno == EOPNOTSUPP || errno == EISDIR) return std::unexpected(ENOTSUP);
    return std::unexpected(errno);
  }
  // Without /proc (a bare chroot) the file could only be named with
  // AT_EMPTY_PATH, which needs a privilege: then it gets a name at once.
  if (::access(ProcPath(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    return std::unexpected(ENOTSUP);
  }
  return fd;
}

int Link(int fd, const std::string& name) {
  if (::linkat(AT_FDCWD, ProcPath(fd).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    return 0;
  }
  const int err = errno;
  if (err == EEXIST) return err;
  // /proc gone meanwhile: the descriptor itself, where the process may.
  if (::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return err;
}

}  // namespace quern::unnamed_file

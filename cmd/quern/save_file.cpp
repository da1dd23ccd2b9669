#include "cmd/quern/save_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/io.h"

namespace quern {
namespace {

Error SystemError(const char* op, const std::string& name, int err) {
  return Error::Plain(std::string(op) + " " + name + ": " + std::strerror(err));
}

mode_t CreationMask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

}  // namespace

Status SaveDotXFile(DotXFile& image, const std::string& path) {
  // Replace what a symbolic link points at, not the link itself.
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(SystemError("create", path, EISDIR));
  }

  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = dir + "." + base + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return Fail(SystemError("create", path, errno));

  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd, 0666 & ~CreationMask()) != 0) {
    return abandon(SystemError("create", path, errno));
  }
  FdWriter writer(fd, path);
  if (auto written = image.WriteDotX(writer); !written) return abandon(written.error());
  if (::fsync(fd) != 0) return abandon(SystemError("sync", path, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(SystemError("close", path, err));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return Fail(SystemError("rename", path, err));
  }
  // Make the new name itself durable; the data already is.
  int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace quern

// The file seam on POSIX systems, where files have no text mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd_io_posix.h"
#include "base/file.h"

namespace quern {
namespace {

// The most links followed for one name, as the kernel allows (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

Error SystemError(const char* op, const std::string& name, int err) {
  return Error::Plain(std::string(op) + " " + name + ": " + std::strerror(err));
}

class FileReader : public ByteReader {
 public:
  FileReader(int fd, const std::string& name) : fd_(fd), reader_(fd, name) {}
  ~FileReader() override { ::close(fd_); }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  Result<size_t> Read(std::span<uint8_t> buffer) override { return reader_.Read(buffer); }
  std::optional<uint64_t> Remaining() const override { return reader_.Remaining(); }

 private:
  int fd_;
  FdReader reader_;
};

mode_t CreationMask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// The folder part of `path` with its final slash ("" for a bare name).
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Follows symbolic links from `path` to the name that is not a link (it may
// not exist: the end of a dangling link). Returns an errno value on failure.
Result<std::string> FollowLinks(const std::string& path, const std::string& shown) {
  std::string name = path;
  for (int i = 0; i <= kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(name.c_str(), target.data(), target.size());
    if (n < 0) return Fail(SystemError("create", shown, errno));
    if (static_cast<size_t>(n) == target.size()) continue;  // grew meanwhile: read it again
    target.resize(static_cast<size_t>(n));
    name = target.starts_with('/') ? target : FolderOf(name) + target;
  }
  return Fail(SystemError("create", shown, ELOOP));
}

class PosixFileReplacement : public FileReplacement {
 public:
  PosixFileReplacement(int fd, std::string temp, std::string target, std::string shown)
      : fd_(fd),
        temp_(std::move(temp)),
        target_(std::move(target)),
        shown_(std::move(shown)),
        writer_(fd_, shown_) {}
  ~PosixFileReplacement() override { Abandon(); }
  PosixFileReplacement(const PosixFileReplacement&) = delete;
  PosixFileReplacement& operator=(const PosixFileReplacement&) = delete;

  Status Write(std::span<const uint8_t> bytes) override {
    if (fd_ < 0) return Fail(SystemError("write", shown_, EBADF));
    return writer_.Write(bytes);
  }

  Status Commit() override {
    if (fd_ < 0) return Fail(SystemError("close", shown_, EBADF));
    if (::fsync(fd_) != 0) return Failed("sync", errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Failed("close", errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return Failed("rename", errno);
    temp_.clear();
    // Make the new name itself durable; the data already is.
    std::string folder = FolderOf(target_);
    int dir_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
      (void)::fsync(dir_fd);
      ::close(dir_fd);
    }
    return {};
  }

 private:
  std::unexpected<Error> Failed(const char* op, int err) {
    Abandon();
    return Fail(SystemError(op, shown_, err));
  }
  void Abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  int fd_;
  std::string temp_;    // empty once renamed or removed
  std::string target_;  // the name replaced, links followed
  std::string shown_;   // the name as the caller gave it, for errors
  FdWriter writer_;
};

}  // namespace

Result<std::unique_ptr<ByteReader>> OpenFileForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  return std::make_unique<FileReader>(fd, path);
}

Result<std::unique_ptr<FileReplacement>> StartFileReplacement(const std::string& path) {
  auto target = FollowLinks(path, path);
  if (!target) return Fail(target.error());
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(SystemError("create", path, EISDIR));
  }
  size_t slash = target->rfind('/');
  std::string base = slash == std::string::npos ? *target : target->substr(slash + 1);
  std::string temp = FolderOf(*target) + "." + base + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("create", path, errno));
  if (::fchmod(fd, 0666 & ~CreationMask()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(SystemError("create", path, err));
  }
  return std::make_unique<PosixFileReplacement>(fd, std::move(temp), std::move(*target), path);
}

ByteReader& StandardInput() {
  static FdReader reader(STDIN_FILENO, "standard input");
  return reader;
}

Result<bool> SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(SystemError("stat", a, errno));
  }
  if (::stat(b.c_str(), &sb) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(SystemError("stat", b, errno));
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace quern

// The file seam on POSIX systems, where files have no text mode.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "base/fd_io_posix.h"
#include "base/file.h"
#include "base/unnamed_file.h"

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

// While a temporary file is being written, SIGINT and SIGTERM (where they
// would end the process) first remove it, then end the process as they
// would have. The handler may only use what is async-signal-safe: the path
// is prepared before the handler is set, and it unlinks, restores the old
// action and raises the signal again.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM};
char g_cleanup_path[PATH_MAX];
volatile sig_atomic_t g_cleanup_armed = 0;
struct sigaction g_old_actions[std::size(kCleanupSignals)];
bool g_handler_set[std::size(kCleanupSignals)];

extern "C" void RemoveTemporaryAndDie(int sig) {
  if (g_cleanup_armed) ::unlink(g_cleanup_path);
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    if (kCleanupSignals[i] == sig) ::sigaction(sig, &g_old_actions[i], nullptr);
  }
  ::raise(sig);  // delivered with the old action once the handler returns
}

// Sets the handler for the temporary file `temp`; false when another
// replacement holds it (that one's file is the one removed).
bool ArmCleanup(const std::string& temp) {
  if (g_cleanup_armed || temp.size() >= sizeof g_cleanup_path) return false;
  std::memcpy(g_cleanup_path, temp.c_str(), temp.size() + 1);
  g_cleanup_armed = 1;
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    struct sigaction now {};
    g_handler_set[i] = false;
    // A signal that is ignored or handled by the program stays its own.
    if (::sigaction(kCleanupSignals[i], nullptr, &now) != 0 || now.sa_handler != SIG_DFL ||
        (now.sa_flags & SA_SIGINFO) != 0) {
      continue;
    }
    struct sigaction action {};
    action.sa_handler = RemoveTemporaryAndDie;
    sigemptyset(&action.sa_mask);
    for (int other : kCleanupSignals) sigaddset(&action.sa_mask, other);
    g_handler_set[i] = ::sigaction(kCleanupSignals[i], &action, &g_old_actions[i]) == 0;
  }
  return true;
}

// Called once the temporary file is gone (renamed or removed).
void DisarmCleanup() {
  g_cleanup_armed = 0;
  for (size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    if (g_handler_set[i]) ::sigaction(kCleanupSignals[i], &g_old_actions[i], nullptr);
    g_handler_set[i] = false;
  }
}

// Holds SIGINT and SIGTERM back for its lifetime.
class BlockedSignals {
 public:
  BlockedSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~BlockedSignals() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  BlockedSignals(const BlockedSignals&) = delete;
  BlockedSignals& operator=(const BlockedSignals&) = delete;

 private:
  sigset_t old_;
};

// An existing file that is not a regular file (a device, a pipe, a
// terminal): written directly, as an ordinary open would, with nothing to
// put in place at the end.
class DirectFileWriter : public FileReplacement {
 public:
  DirectFileWriter(int fd, std::string shown) : fd_(fd), shown_(std::move(shown)), writer_(fd_, shown_) {}
  ~DirectFileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  DirectFileWriter(const DirectFileWriter&) = delete;
  DirectFileWriter& operator=(const DirectFileWriter&) = delete;

  Status Write(std::span<const uint8_t> bytes) override {
    if (fd_ < 0) return Fail(SystemError("write", shown_, EBADF));
    return writer_.Write(bytes);
  }
  Status Commit() override {
    if (fd_ < 0) return Fail(SystemError("close", shown_, EBADF));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(SystemError("close", shown_, errno));
    return {};
  }

 private:
  int fd_;
  std::string shown_;
  FdWriter writer_;
};

// A name ".NAME.XXXXXX" made from `pattern` (whose last six characters are
// replaced) that is not likely to exist.
std::string TemporaryName(const std::string& pattern) {
  static std::mt19937_64 random(std::random_device{}());
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = pattern;
  for (size_t i = name.size() - 6; i < name.size(); ++i) {
    name[i] = kLetters[random() % (sizeof kLetters - 1)];
  }
  return name;
}

// The new file: unnamed until Commit() where the system allows it, else a
// temporary file ".NAME.XXXXXX" from the start.
class PosixFileReplacement : public FileReplacement {
 public:
  // `temp`: the temporary file's name, or "" for a file without a name
  // (named from `pattern` at Commit()).
  PosixFileReplacement(int fd, std::string temp, std::string pattern, std::string target,
                       std::string shown)
      : fd_(fd),
        temp_(std::move(temp)),
        pattern_(std::move(pattern)),
        target_(std::move(target)),
        shown_(std::move(shown)),
        writer_(fd_, shown_),
        armed_(!temp_.empty() && ArmCleanup(temp_)) {}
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
    if (temp_.empty()) {
      // Named only now, complete; a signal from here to the rename finds
      // the name and removes it, as for a file named from the start.
      BlockedSignals blocked;
      if (int err = Name(); err != 0) return Failed("link", err);
      armed_ = ArmCleanup(temp_);
    }
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Failed("close", errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return Failed("rename", errno);
    temp_.clear();
    Disarm();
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
  // Links the unnamed file under a new temporary name; 0 or an errno value.
  int Name() {
    constexpr int kAttempts = 100;
    int err = EEXIST;
    for (int i = 0; i < kAttempts && err == EEXIST; ++i) {
      std::string name = TemporaryName(pattern_);
      err = unnamed_file::Link(fd_, name);
      if (err == 0) temp_ = std::move(name);
    }
    return err;
  }
  std::unexpected<Error> Failed(const char* op, int err) {
    Abandon();
    return Fail(SystemError(op, shown_, err));
  }
  void Abandon() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    Disarm();
  }
  void Disarm() {
    if (armed_) DisarmCleanup();
    armed_ = false;
  }

  int fd_;
  std::string temp_;     // the temporary name; empty while unnamed, and once renamed or removed
  std::string pattern_;  // ".NAME.XXXXXX" beside the target
  std::string target_;   // the name replaced, links followed
  std::string shown_;    // the name as the caller gave it, for errors
  FdWriter writer_;
  bool armed_;  // holds the signal handler
};

}  // namespace

Result<std::unique_ptr<ByteReader>> OpenFileForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  return std::make_unique<FileReader>(fd, path);
}

Result<std::unique_ptr<FileReplacement>> StartFileReplacement(const std::string& path) {
  // The system follows the links itself first: it also knows where the
  // links of /proc lead (/dev/stdout to a pipe).
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Fail(SystemError("create", path, EISDIR));
  if (exists && !S_ISREG(st.st_mode)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("create", path, errno));
    return std::make_unique<DirectFileWriter>(fd, path);
  }
  auto target = FollowLinks(path, path);
  if (!target) return Fail(target.error());
  // A file that the user may not write is not replaced either (as root,
  // every file may be written).
  if (exists && ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EROFS || errno == EPERM)) {
    return Fail(SystemError("create", path, errno));
  }
  size_t slash = target->rfind('/');
  std::string base = slash == std::string::npos ? *target : target->substr(slash + 1);
  const std::string pattern = FolderOf(*target) + "." + base + ".XXXXXX";
  // The signals wait until the handler that removes a named file is set.
  BlockedSignals blocked;
  std::string temp;
  int fd = -1;
  if (auto unnamed = unnamed_file::Open(FolderOf(*target), 0600)) {
    fd = *unnamed;
  } else if (unnamed.error() != ENOTSUP) {
    return Fail(SystemError("create", path, unnamed.error()));
  } else {
    temp = pattern;
    fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("create", path, errno));
  }
  auto replacement =
      std::make_unique<PosixFileReplacement>(fd, std::move(temp), pattern, std::move(*target), path);
  // An existing file keeps its owner and group where the user may set them,
  // and its mode; a new one gets 0666 less the creation mask.
  if (exists && ::fchown(fd, st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    return Fail(SystemError("create", path, errno));  // the replacement removes its file
  }
  if (::fchmod(fd, exists ? st.st_mode & 07777 : 0666 & ~CreationMask()) != 0) {
    return Fail(SystemError("create", path, errno));
  }
  return replacement;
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

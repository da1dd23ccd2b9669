// A file watch on Linux: inotify.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/kit/file_watch.h"

namespace quern::kit {
namespace {

// Waits for writes on a non-blocking inotify descriptor, which Start opens and the watch then
// owns, and counts a process's unfinished files by name and through /proc. Writes made between two
// waits stay queued, so the next wait returns at once.
class InotifyWatch : public FileWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  ~InotifyWatch() override { ::close(fd_); }
  void WaitForChange(int ms) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      char events[4096];
      // Empties the queue, or the next poll would report old writes again; with nothing left, the
      // non-blocking read fails and ends the loop.
      while (::read(fd_, events, sizeof events) > 0) {
      }
    }
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<FileWatch> FileWatch::Start(const std::string& path) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return nullptr;
  if (::inotify_add_watch(fd, path.c_str(), IN_MODIFY) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(fd);
}

}  // namespace quern::kit

namespace quern::kit {

// A file without a name shows in /proc/PID/fd as "FOLDER/#INODE (deleted)".
int FilesBeingWritten(int pid, const std::string& folder) {
  int n = static_cast<int>(TemporaryNames(folder).size());
  std::error_code ec;
  // Links in /proc hold resolved paths, so a folder given through a symlink must be resolved to
  // match.
  const std::string prefix = std::filesystem::canonical(folder, ec).string() + "/#";
  if (ec) return n;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    // A descriptor closed since the listing sets ec and is skipped.
    if (!ec && target.starts_with(prefix) && target.ends_with(" (deleted)")) ++n;
  }
  return n;
}

bool NewFilesHaveNoName() { return true; }

}  // namespace quern::kit

// A file watch on Linux: inotify.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "tests/kit/file_watch.h"

namespace quern::kit {
namespace {

class InotifyWatch : public FileWatch {
 public:
  explicit InotifyWatch(int fd) : fd_(fd) {}
  ~InotifyWatch() override { ::close(fd_); }
  void WaitForChange(int ms) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) > 0) {
      char events[4096];
      // Empties the queue, or the next poll() would return at once for changes already reported;
      // the loop ends when the non-blocking descriptor has nothing left.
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
  // The watch follows the file itself, not its name: another file later renamed onto the path goes
  // unnoticed.
  if (::inotify_add_watch(fd, path.c_str(), IN_MODIFY) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(fd);
}

}  // namespace quern::kit

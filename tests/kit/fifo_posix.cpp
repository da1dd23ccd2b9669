#include "tests/kit/fifo_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quern::kit {

std::string DrainFifo(const std::string& path, int timeout_ms) {
  // Non-blocking, so that the open does not wait for a writer that never
  // comes; a read of 0 bytes before any writer is no end yet.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  std::string got;
  bool writer_seen = false;
  constexpr int kStepMs = 10;
  for (int waited = 0; fd >= 0 && waited < timeout_ms;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kStepMs) == 0) {
      waited += kStepMs;
      continue;
    }
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<size_t>(n));
      writer_seen = true;
    } else if (n == 0 && writer_seen) {
      break;
    } else {
      ::poll(nullptr, 0, kStepMs);
      waited += kStepMs;
    }
  }
  if (fd >= 0) ::close(fd);
  return got;
}

}  // namespace quern::kit

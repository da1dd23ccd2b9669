// The termios port's system calls on Linux: poll(), and the serial driver's
// ASYNC_LOW_LATENCY flag through TIOCGSERIAL/TIOCSSERIAL.
#include "serial/port_system.h"

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>

namespace quern::port_system {

std::expected<bool, int> WaitForInput(int fd, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (r == 0) return false;
    if (p.revents & POLLNVAL) return std::unexpected(EBADF);
    return true;  // POLLIN, or POLLHUP/POLLERR: read() tells which
  }
}

int RequestLowLatency(int fd) {
  serial_struct serial {};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return errno;
  if (serial.flags & ASYNC_LOW_LATENCY) return 0;
  serial.flags |= ASYNC_LOW_LATENCY;
  if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) return errno;
  return 0;
}

}  // namespace quern::port_system

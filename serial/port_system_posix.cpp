// The termios port's system calls on every system but Linux (and on Linux in
// a QUERN_PORTABLE_SERIAL build): select(), which takes terminals everywhere
// (macOS's poll() does not), and no low-latency request.
#include "serial/port_system.h"

#include <sys/select.h>

#include <cerrno>
#include <chrono>

namespace quern::port_system {

std::expected<bool, int> WaitForInput(int fd, int ms) {
  if (fd >= FD_SETSIZE) return std::unexpected(EBADF);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    long long us = left.count() < 0 ? 0 : left.count();
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    int r = ::select(fd + 1, &readable, nullptr, nullptr, &tv);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    return r > 0;  // readable: bytes, or a device gone (read() tells which)
  }
}

int RequestLowLatency(int) { return ENOTTY; }

}  // namespace quern::port_system

// Rates on macOS: a rate with a B constant goes through termios; any other
// through the IOSSIOSPEED ioctl after tcsetattr, since the drivers refuse
// other rates in termios. tcsetattr must be given some valid rate meanwhile.
#include <IOKit/serial/ioss.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "serial/line_speed_posix.h"

namespace quern::line {

namespace {

constexpr speed_t kStandard[] = {50,   75,   110,  134,   150,   200,   300,   600,    1200,
                                 1800, 2400, 4800, 9600,  19200, 38400, 7200,  14400,  28800,
                                 57600, 76800, 115200, 230400};

bool IsStandard(uint32_t baud) {
  for (speed_t s : kStandard) {
    if (s == baud) return true;
  }
  return false;
}

}  // namespace

Status PutSpeed(struct termios* tio, uint32_t baud, bool* after) {
  *after = !IsStandard(baud);
  speed_t speed = *after ? B9600 : static_cast<speed_t>(baud);
  if (::cfsetspeed(tio, speed) != 0) {
    return Fail(Error::Plain(Sprintf("unsupported rate %u baud", baud)));
  }
  return {};
}

// speed_t is the rate itself, and IOSSIOSPEED's rates read back as set.
uint32_t RateOf(speed_t speed) { return static_cast<uint32_t>(speed); }

Status SetSpeedAfter(int fd, uint32_t baud) {
  speed_t speed = baud;
  while (::ioctl(fd, IOSSIOSPEED, &speed) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOTTY) {
      return Fail(Error::Plain(Sprintf("unsupported rate %u baud", baud)));
    }
    return Fail(Error::Plain(std::strerror(errno)));
  }
  return {};
}

}  // namespace quern::line

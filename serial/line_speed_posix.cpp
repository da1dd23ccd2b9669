// Rates on the BSDs, where speed_t is the rate itself and cfsetspeed takes
// any integer, and on glibc, whose cfsetspeed knows only the rates of its B
// constants (a QUERN_PORTABLE_SERIAL build on Linux).
#include <termios.h>

#include "base/strings.h"
#include "serial/line_speed_posix.h"

namespace quern::line {

Status PutSpeed(struct termios* tio, uint32_t baud, bool* after) {
  *after = false;
  // glibc's cfsetspeed also takes its own codes (15 for B38400), so the rate
  // that was set is read back and compared.
  if (::cfsetspeed(tio, static_cast<speed_t>(baud)) != 0 || RateOf(::cfgetospeed(tio)) != baud) {
    return Fail(Error::Plain(Sprintf("unsupported rate %u baud", baud)));
  }
  return {};
}

Status SetSpeedAfter(int, uint32_t) { return {}; }

uint32_t RateOf(speed_t speed) {
  // Rates that have a B constant somewhere. Where speed_t is the rate (the
  // BSDs) each maps to itself; where it is a code (glibc) the code that
  // cfsetspeed gives a rate is matched back.
  static constexpr uint32_t kKnown[] = {
      50,     75,     110,    134,    150,    200,     300,     600,     1200,    1800,
      2400,   4800,   7200,   9600,   14400,  19200,   28800,   38400,   57600,   76800,
      115200, 230400, 460800, 500000, 576000, 921600,  1000000, 1152000, 1500000, 2000000,
      2500000, 3000000, 3500000, 4000000};
  for (uint32_t rate : kKnown) {
    struct termios t {};
    if (::cfsetspeed(&t, static_cast<speed_t>(rate)) == 0 && ::cfgetospeed(&t) == speed) {
      return rate;
    }
  }
  return static_cast<uint32_t>(speed);
}

}  // namespace quern::line

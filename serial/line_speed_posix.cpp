// Rates on the BSDs, where speed_t is the rate itself and cfsetspeed takes
// any integer, and on glibc, whose cfsetspeed knows only the rates of its B
// constants (a QUERN_PORTABLE_SERIAL build on Linux).
#include <termios.h>

#include "base/strings.h"
#include "serial/line_speed.h"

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

}  // namespace quern::line

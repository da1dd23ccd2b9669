// How line_settings_posix.cpp sets and reads back a rate through plain
// termios: one file
// per system family. line_speed_posix.cpp for the BSDs (speed_t is the rate
// itself) and for glibc (a table of B constants), line_speed_darwin.cpp for
// macOS (a rate without a B constant goes through the IOSSIOSPEED ioctl).
#ifndef QUERN_SERIAL_LINE_SPEED_POSIX_H_
#define QUERN_SERIAL_LINE_SPEED_POSIX_H_

#include <termios.h>

#include <cstdint>

#include "base/error.h"

namespace quern::line {

// Puts `baud` into `tio` for tcsetattr. Sets *after when the rate must then
// also be set with SetSpeedAfter. Fails with "unsupported rate N baud" when
// this system cannot express the rate.
Status PutSpeed(struct termios* tio, uint32_t baud, bool* after);

// Sets `baud` on the terminal after tcsetattr (only when PutSpeed asked for
// it). Errors give the system's text.
Status SetSpeedAfter(int fd, uint32_t baud);

// The rate in bits per second that a speed_t read back from a terminal
// stands for; the value itself when no known rate matches.
uint32_t RateOf(speed_t speed);

}  // namespace quern::line

#endif  // QUERN_SERIAL_LINE_SPEED_POSIX_H_

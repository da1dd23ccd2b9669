// Line settings of a terminal device: putting it into raw mode at a given
// rate and framing, and reading back what the other end of a pseudo-terminal
// has set.
//
// One implementation per system, chosen by the build: line_settings_linux.cpp
// (termios2, any integer rate exactly through BOTHER) and
// line_settings_posix.cpp (plain termios; the rate through line_speed_posix.h).
// This header uses plain types only, so that it never drags a system's
// termios header into its users.
#ifndef QUERN_SERIAL_LINE_SETTINGS_H_
#define QUERN_SERIAL_LINE_SETTINGS_H_

#include <cstdint>

#include "base/error.h"

namespace quern::line {

// What the port is set to. parity is a ParityMode (0 none, 1 odd, 2 even).
struct Settings {
  uint32_t baud = 38400;   // bits per second
  uint32_t data_bits = 8;  // 5 to 8
  uint32_t stop_bits = 1;  // 1 or 2
  int32_t parity = 0;
  bool rts_cts = false;
};

// Puts the terminal on `fd` into raw mode with the given settings: no
// translation, echo, line editing, signal characters, software flow control,
// or parity checking and marking on input; receiver on (CREAD), modem-control
// lines ignored (CLOCAL); reads never block in the driver (VMIN = VTIME = 0),
// waiting is the caller's. The settings must be valid.
// Errors give the reason alone (the caller names the device): the system's
// text for a failing call ("Inappropriate ioctl for device" for a file that
// is not a terminal), or "unsupported rate N" for a rate this system cannot
// set on this device.
Status ApplyRaw(int fd, const Settings& settings);

// How far (in percent of the asked rate) the rate a driver reports having set
// may lie from the asked one: a UART's receiver tolerates a few percent, and
// drivers report the rate of their nearest divisor. Beyond it, ApplyRaw fails
// with "unsupported rate N baud" where the system reads the rate back.
inline constexpr uint32_t kRateTolerancePercent = 3;
constexpr bool RateMatches(uint32_t set, uint32_t asked) {
  const uint64_t diff = set > asked ? set - asked : asked - set;
  return diff * 100 <= static_cast<uint64_t>(asked) * kRateTolerancePercent;
}

// A terminal's settings as the system reports them. On the master side of a
// Linux or BSD pseudo-terminal these are the slave's settings; Linux's pty
// driver clears PARENB and forces CS8 on every change, so there odd parity
// shows only as parodd.
struct Observed {
  uint32_t ispeed = 0;  // bits per second
  uint32_t ospeed = 0;  // bits per second; 0 when the system's code has no known rate
  uint32_t data_bits = 0;
  bool cstopb = false;
  bool parenb = false;
  bool parodd = false;
  bool crtscts = false;
  bool cread = false;
  bool clocal = false;
  // True when any input/output/local processing is left on (ICANON, ECHO,
  // ISIG, IEXTEN, OPOST, IXON, IXOFF, ICRNL, INLCR, IGNCR, ISTRIP, INPCK, PARMRK).
  bool processing = false;
  uint8_t vmin = 0;
  uint8_t vtime = 0;
};

// Reads the settings of the terminal on `fd`. Errors give the system's text.
Result<Observed> Observe(int fd);

}  // namespace quern::line

#endif  // QUERN_SERIAL_LINE_SETTINGS_H_

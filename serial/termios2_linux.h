// Line settings through Linux's termios2 interface, which sets any integer
// rate exactly (BOTHER). Its header <asm/termbits.h> clashes with
// <termios.h>, so it is included only by termios2_linux.cpp; this interface
// uses plain types.
#ifndef QUERN_SERIAL_TERMIOS2_LINUX_H_
#define QUERN_SERIAL_TERMIOS2_LINUX_H_

#include <cstdint>

namespace quern::termios2 {

// What the port is set to. parity is a ParityMode (0 none, 1 odd, 2 even).
struct LineSettings {
  uint32_t baud = 38400;  // bits per second, any integer rate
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
// Returns 0, or the errno of the failing ioctl.
int ApplyRaw(int fd, const LineSettings& settings);

// A terminal's settings as TCGETS2 reports them. On the master side of a
// pseudo-terminal these are the slave's settings.
struct Observed {
  uint32_t ispeed = 0;
  uint32_t ospeed = 0;
  bool bother = false;  // the output rate is set as an exact number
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

// Reads the settings of the terminal on `fd`. Returns 0 or an errno value.
int Read(int fd, Observed* out);

}  // namespace quern::termios2

#endif  // QUERN_SERIAL_TERMIOS2_LINUX_H_

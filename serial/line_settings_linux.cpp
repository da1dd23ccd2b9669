// Line settings through Linux's termios2 interface, which sets any integer
// rate exactly (BOTHER). <asm/termbits.h> clashes with <termios.h>, so this
// file includes no other terminal header.
#include "serial/line_settings.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/strings.h"
#include "serial/line_flags_posix.inc"

// <sys/ioctl.h> would drag in glibc's termios types; declare ioctl alone.
extern "C" int ioctl(int fd, unsigned long request, ...);

namespace quern::line {

namespace {

Error SysError(int err) { return Error::Plain(std::strerror(err)); }

int Get(int fd, struct termios2* tio) {
  while (ioctl(fd, TCGETS2, tio) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

Status ApplyRaw(int fd, const Settings& settings) {
  struct termios2 tio {};
  if (int err = Get(fd, &tio); err != 0) return Fail(SysError(err));

  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP |
                                        INLCR | IGNCR | ICRNL | IUCLC | IXON | IXANY | IXOFF |
                                        IMAXBEL | IUTF8);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL |
                                        ECHOPRT | ECHOKE | IEXTEN | NOFLSH | TOSTOP | XCASE);

  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT) | CSIZE | CSTOPB | PARENB |
                                        PARODD | CMSPAR | CRTSCTS | HUPCL);
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT) | CREAD | CLOCAL | SizeFlag(settings.data_bits);
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
  if (settings.parity == 1) tio.c_cflag |= PARENB | PARODD;
  if (settings.parity == 2) tio.c_cflag |= PARENB;
  if (settings.rts_cts) tio.c_cflag |= CRTSCTS;
  tio.c_ispeed = settings.baud;
  tio.c_ospeed = settings.baud;

  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;

  while (ioctl(fd, TCSETS2, &tio) != 0) {
    if (errno != EINTR) return Fail(SysError(errno));
  }
  // A UART driver does not refuse a rate it cannot make: it stores the rate
  // it did set (a clamped or fallback rate) instead. Read it back, so that the
  // rate the user is told is the rate on the wire, or an error. Drivers may
  // report their nearest divisor's rate, a little off the asked one.
  struct termios2 set {};
  if (int err = Get(fd, &set); err != 0) return Fail(SysError(err));
  if (!RateMatches(set.c_ospeed, settings.baud)) {
    return Fail(Error::Plain(Sprintf("unsupported rate %u baud", settings.baud)));
  }
  return {};
}

Result<Observed> Observe(int fd) {
  struct termios2 tio {};
  if (int err = Get(fd, &tio); err != 0) return Fail(SysError(err));
  Observed out = DecodeFlags(tio);
  out.ispeed = tio.c_ispeed;
  out.ospeed = tio.c_ospeed;
  return out;
}

}  // namespace quern::line

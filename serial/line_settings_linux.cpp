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

tcflag_t SizeFlag(uint32_t data_bits) {
  switch (data_bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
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
  Observed out;
  out.ispeed = tio.c_ispeed;
  out.ospeed = tio.c_ospeed;
  switch (tio.c_cflag & CSIZE) {
    case CS5: out.data_bits = 5; break;
    case CS6: out.data_bits = 6; break;
    case CS7: out.data_bits = 7; break;
    default: out.data_bits = 8; break;
  }
  out.cstopb = (tio.c_cflag & CSTOPB) != 0;
  out.parenb = (tio.c_cflag & PARENB) != 0;
  out.parodd = (tio.c_cflag & PARODD) != 0;
  out.crtscts = (tio.c_cflag & CRTSCTS) != 0;
  out.cread = (tio.c_cflag & CREAD) != 0;
  out.clocal = (tio.c_cflag & CLOCAL) != 0;
  out.processing =
      (tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) != 0 || (tio.c_oflag & OPOST) != 0 ||
      (tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP | INPCK | PARMRK)) != 0;
  out.vmin = tio.c_cc[VMIN];
  out.vtime = tio.c_cc[VTIME];
  return out;
}

}  // namespace quern::line

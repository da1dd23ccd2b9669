// Line settings through plain POSIX termios, for every system but Linux (and
// for Linux itself in a QUERN_PORTABLE_SERIAL build). The rate goes through
// line_speed_posix.h, which differs between macOS and the others.
#include "serial/line_settings.h"

#include <termios.h>

#include <cerrno>
#include <cstring>

#include "serial/line_speed_posix.h"
#include "serial/line_flags_posix.inc"

namespace quern::line {

namespace {

Error SysError(int err) { return Error::Plain(std::strerror(err)); }

int Get(int fd, struct termios* tio) {
  while (::tcgetattr(fd, tio) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Linux's pty driver drops PARENB and forces CS8, and glibc's tcsetattr then
// reports EINVAL although everything else was applied. True when that is
// all that differs from `want`.
bool AppliedButParity(int fd, const struct termios& want) {
  struct termios now {};
  if (Get(fd, &now) != 0) return false;
  const tcflag_t ignored = PARENB | CSIZE;
  return now.c_iflag == want.c_iflag && now.c_oflag == want.c_oflag &&
         now.c_lflag == want.c_lflag &&
         (now.c_cflag & ~ignored) == (want.c_cflag & ~ignored) &&
         ::cfgetospeed(&now) == ::cfgetospeed(&want) &&
         ::cfgetispeed(&now) == ::cfgetispeed(&want) && now.c_cc[VMIN] == want.c_cc[VMIN] &&
         now.c_cc[VTIME] == want.c_cc[VTIME];
}

}  // namespace

Status ApplyRaw(int fd, const Settings& settings) {
  struct termios tio {};
  if (int err = Get(fd, &tio); err != 0) return Fail(SysError(err));

  // cfmakeraw's flags, spelled out so that every system clears the same ones.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP |
                                        INLCR | IGNCR | ICRNL | IXON | IXANY | IXOFF | IMAXBEL);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL |
                                        ECHOPRT | ECHOKE | IEXTEN | NOFLSH | TOSTOP);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS | HUPCL);
  tio.c_cflag |= CREAD | CLOCAL | SizeFlag(settings.data_bits);
  if (settings.stop_bits == 2) tio.c_cflag |= CSTOPB;
  if (settings.parity == 1) tio.c_cflag |= PARENB | PARODD;
  if (settings.parity == 2) tio.c_cflag |= PARENB;
  if (settings.rts_cts) tio.c_cflag |= CRTSCTS;
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;

  bool after = false;
  if (auto ok = PutSpeed(&tio, settings.baud, &after); !ok) return ok;
  while (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL && AppliedButParity(fd, tio)) break;
    return Fail(SysError(errno));
  }
  if (after) return SetSpeedAfter(fd, settings.baud);
  return {};
}

Result<Observed> Observe(int fd) {
  struct termios tio {};
  if (int err = Get(fd, &tio); err != 0) return Fail(SysError(err));
  Observed out = DecodeFlags(tio);
  out.ispeed = RateOf(::cfgetispeed(&tio));
  out.ospeed = RateOf(::cfgetospeed(&tio));
  return out;
}

}  // namespace quern::line

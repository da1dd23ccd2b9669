/*
 * Passes bytes between the runner and an open serial device, which it keeps at the host's setting.
 * Feed applies the setting and then writes; OnReadable hands back what has come in. Either one
 * marks the tap gone on a failure, after which Feed drops its bytes. The descriptor stays open
 * until the destructor, so a setting applied after that still goes to a number this object owns.
 */
#include "sim/tap.h"

#include <fcntl.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "serial/line_settings.h"

namespace quern::sim {

Result<std::unique_ptr<Tap>> Tap::Open(const std::string& device, int32_t no_parity_bit) {
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Plain(Sprintf("tap %s: %s", device.c_str(), std::strerror(errno))));
  // The object owns the descriptor from here on, so the error return below closes it through the
  // destructor.
  std::unique_ptr<Tap> tap(new Tap(device, fd, no_parity_bit));
  if (auto ok = line::ApplyRaw(fd, line::Settings{}); !ok) {
    return Fail(Error::Plain(Sprintf("tap %s: %s", device.c_str(), ok.error().text().c_str())));
  }
  return tap;
}

Tap::~Tap() { ::close(fd_); }

std::string Tap::State() const {
  if (gone_) return Sprintf("tap %s: gone", device_.c_str());
  return Sprintf("tapping %s at %u %s", device_.c_str(), baud_,
                 parity_ == kParityOdd ? "odd" : parity_ == kParityEven ? "even" : "none");
}

void Tap::Apply(const HostSetting& host) {
  const int32_t parity = host.parity_exact || host.parity == kParityOdd ? host.parity : no_parity_bit_;
  // Feed comes through here on each call, so the device is touched only for the first setting or a
  // changed one.
  if (!have_setting_ || host.baud != baud_ || parity != parity_) {
    line::Settings settings;
    settings.baud = host.baud;
    settings.parity = parity;
    // A setting the device refuses leaves it as it was: the receiver then
    // hears noise, as it would from a host at that setting.
    (void)line::ApplyRaw(fd_, settings);
    have_setting_ = true;
    baud_ = host.baud;
    parity_ = parity;
  }
}

std::vector<Answer> Tap::Feed(std::span<const uint8_t> bytes, const HostSetting& host, int64_t) {
  if (gone_) return {};
  Apply(host);
  size_t at = 0;
  // A write may take part of the bytes: with 10 to send and 6 taken, the next round starts at 6
  // and sends 4.
  while (at < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + at, bytes.size() - at);
    if (n > 0) {
      at += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      fd_set writable;
      FD_ZERO(&writable);
      FD_SET(fd_, &writable);
      // Set anew each round, since select may change it. The wait for room keeps the loop from
      // spinning on the non-blocking descriptor.
      timeval tv{1, 0};
      ::select(fd_ + 1, nullptr, &writable, nullptr, &tv);
    } else {
      gone_ = true;
      return {Answer{0, {}, true}};
    }
  }
  return {};
}

std::vector<Answer> Tap::OnReadable() {
  uint8_t buf[4096];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n > 0) return {Answer{0, std::vector<uint8_t>(buf, buf + n), false}};
  // No data yet is not a failure, but a read of zero bytes (end of file) goes on to mark the
  // device gone.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return {};
  gone_ = true;
  return {Answer{0, {}, true}};
}

}  // namespace quern::sim

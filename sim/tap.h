// The tap: a real serial device behind the pty runner, in place of a
// simulated receiver. Every host setting seen on the pty is applied to the
// device before the bytes sent at it are written there; what the device
// receives goes straight back to the host.
//
// A pty shows the host's rate and PARODD only: PARODD is applied as odd
// parity, no PARODD as `no_parity_bit` (none or even, which the pty cannot
// tell apart), always with 8 data bits and 1 stop bit. A setting is applied
// as soon as the runner sees it (within LineEngine::kSettingPollMs), and in
// any case before the bytes sent at it.
//
// A device that fails to read or write (unplugged) hangs the pty up.
// POSIX systems (tap_posix.cpp).
#ifndef QUERN_SIM_TAP_H_
#define QUERN_SIM_TAP_H_

#include <memory>
#include <string>

#include "base/error.h"
#include "sim/line_engine.h"

namespace quern::sim {

class Tap : public LineEngine {
 public:
  // Opens the device, raw at 38400 none until the host's first setting.
  // Errors: "tap DEVICE: reason".
  static Result<std::unique_ptr<Tap>> Open(const std::string& device, int32_t no_parity_bit);
  ~Tap() override;

  std::vector<Answer> Feed(std::span<const uint8_t> bytes, const HostSetting& host,
                           int64_t now_ms) override;
  void AdvanceTo(int64_t) override {}
  int64_t NextEventMs() const override { return -1; }
  bool Hears(const HostSetting&) const override { return true; }
  std::string State() const override;
  int ReadableFd() const override { return gone_ ? -1 : fd_; }
  std::vector<Answer> OnReadable() override;
  bool WatchesSetting() const override { return true; }
  void SettingSeen(const HostSetting& host) override { Apply(host); }

 private:
  Tap(std::string device, int fd, int32_t no_parity_bit)
      : device_(std::move(device)), fd_(fd), no_parity_bit_(no_parity_bit) {}
  void Apply(const HostSetting& host);

  std::string device_;
  int fd_;
  int32_t no_parity_bit_;
  bool have_setting_ = false;
  uint32_t baud_ = 38400;
  int32_t parity_ = 0;
  bool gone_ = false;
};

}  // namespace quern::sim

#endif  // QUERN_SIM_TAP_H_

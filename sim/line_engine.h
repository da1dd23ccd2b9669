// The receiver's end of a line, as the runners drive it: fed the host's bytes
// with the host's setting and the time, it gives back what to send when.
// SimReceiver (sim_receiver.h) simulates a receiver; TraceReplayer
// (trace_replay.h) plays one back from a trace. Neither owns a port, a thread
// or a clock.
#ifndef QUERN_SIM_LINE_ENGINE_H_
#define QUERN_SIM_LINE_ENGINE_H_

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "serial/serial_port.h"

namespace quern::sim {

// The host's line setting as the receiver can see it.
struct HostSetting {
  uint32_t baud = 38400;
  int32_t parity = kParityNone;  // with !parity_exact: kParityOdd when PARODD shows
  bool parity_exact = true;
  // The host's framing (line_model.h: the receiver makes out 8-1 only). A
  // pseudo-terminal forces 8 data bits, so there they are not known.
  uint32_t data_bits = 8;
  uint32_t stop_bits = 1;

  static HostSetting Exact(const PortConfig& config) {
    return {config.baud, config.parity, true, config.data_bits, config.stop_bits};
  }
  static HostSetting FromPty(uint32_t baud, bool parodd) {
    return {baud, parodd ? kParityOdd : kParityNone, false};
  }
};

// Something to send to the host: the bytes, delay_ms after the request. With
// hang_up, the device goes away instead (the bytes are empty).
struct Answer {
  int64_t delay_ms = 0;
  std::vector<uint8_t> bytes;
  bool hang_up = false;
  friend bool operator==(const Answer&, const Answer&) = default;
};

class LineEngine {
 public:
  virtual ~LineEngine() = default;
  // Bytes that the host sent at `host` at time now_ms (never going back);
  // returns what goes back, in order.
  virtual std::vector<Answer> Feed(std::span<const uint8_t> bytes, const HostSetting& host,
                                   int64_t now_ms) = 0;
  // Lets timed events due by now_ms happen without any bytes.
  virtual void AdvanceTo(int64_t now_ms) = 0;
  // Time of the next timed event, or -1.
  virtual int64_t NextEventMs() const = 0;
  // Whether bytes sent at `host` now would be understood.
  virtual bool Hears(const HostSetting& host) const = 0;
  // A line about the engine's state for a log, e.g. "boot monitor listening
  // at 9600 none"; a change of it is logged.
  virtual std::string State() const = 0;
  // True when nothing more can happen (a replay at its end or failed): the
  // runner hands over what is due and stops.
  virtual bool Over() const { return false; }
  // A descriptor the runner also waits on (-1: none), and what goes back to
  // the host at once when it is readable (an answer with hang_up when the
  // engine's own device went away).
  virtual int ReadableFd() const { return -1; }
  // An engine that watches the host's setting is told each one seen on the
  // line, within kSettingPollMs of its change, also when no bytes follow.
  static constexpr int64_t kSettingPollMs = 10;
  virtual bool WatchesSetting() const { return false; }
  virtual void SettingSeen(const HostSetting&) {}
  virtual std::vector<Answer> OnReadable() { return {}; }
};

}  // namespace quern::sim

#endif  // QUERN_SIM_LINE_ENGINE_H_

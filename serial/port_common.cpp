/*
 * Checks line settings, words the errors that ports share, and discards input through whatever
 * InputDrain a port supplies. The discard first takes what already waits, then goes on until one
 * of two deadlines passes: a quiet one that arriving bytes push back, and a fixed one that nothing
 * moves.
 */
#include "serial/port_common.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"

namespace quern::port_common {
int64_t InputDrain::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

const char* ParityName(int32_t parity) {
  return parity == kParityOdd    ? "odd"
         : parity == kParityEven ? "even"
         : parity == kParityNone ? "none"
                                 : "unknown";
}

Status CheckConfig(const PortConfig& config) {
  // The parity range test relies on ParityMode's values being consecutive, 0 to 2.
  if (config.baud == 0 || config.data_bits < 5 || config.data_bits > 8 || config.stop_bits < 1 ||
      config.stop_bits > 2 || config.parity < kParityNone || config.parity > kParityEven) {
    return Fail(Error::Plain(Sprintf("configure %s: unsupported line setting %u %s-%u-%u",
                                     config.device.c_str(), config.baud,
                                     ParityName(config.parity), config.data_bits,
                                     config.stop_bits)));
  }
  if (config.rs485) {
    return Fail(Error::Plain(
        Sprintf("configure %s: RS-485 mode is not supported", config.device.c_str())));
  }
  return {};
}

Error Disconnected(const char* op, const std::string& device) {
  return Error::Plain(Sprintf("%s %s: device disconnected", op, device.c_str()));
}

Error PortClosed(const std::string& device) {
  return Error::Plain(Sprintf("%s: port is closed", device.c_str()));
}

Result<std::vector<uint8_t>> DiscardUntilQuiet(InputDrain& drain, int quiet_ms) {
  std::vector<uint8_t> dropped;
  if (auto ok = drain.TakeWaiting(&dropped); !ok) return Fail(ok.error());
  if (quiet_ms <= 0) return dropped;
  const int64_t give_up = drain.NowMs() + kMaxDiscardMs;
  int64_t quiet_until = drain.NowMs() + quiet_ms;
  for (;;) {
    const int64_t now = drain.NowMs();
    // With quiet_ms 50 and a byte every 40 ms, the byte 1960 ms in moves quiet_until to 2010, but
    // give_up caps the wait at 40; the byte at 2000 is the last taken.
    const int64_t wait = std::max<int64_t>(0, std::min(quiet_until, give_up) - now);
    if (wait == 0) break;
    size_t before = dropped.size();
    auto more = drain.TakeArriving(static_cast<int>(wait), &dropped);
    if (!more) return Fail(more.error());
    if (!*more) break;
    // Only new bytes restart the quiet period; after silence the deadline stands, so the next pass
    // waits only for what remains of it.
    if (dropped.size() > before) quiet_until = drain.NowMs() + quiet_ms;
  }
  return dropped;
}

}  // namespace quern::port_common

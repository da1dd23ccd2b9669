/*
 * Validates port configurations and empties a port's input until the line goes quiet.
 * DiscardUntilQuiet reads through an InputDrain supplied by the caller: the drain does the
 * waiting, while the two deadlines are kept here on a monotonic clock. CheckConfig returns the
 * first problem it finds as a plain error naming the device.
 */
#include "serial/system_port.h"

#include <algorithm>
#include <chrono>

#include "base/strings.h"

namespace quern::system_port {
namespace {

using Clock = std::chrono::steady_clock;

// Cut down to whole milliseconds, so less than 1 ms left already counts as expired.
int MsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

const char* ParityName(int32_t parity) {
  return parity == kParityOdd    ? "odd"
         : parity == kParityEven ? "even"
         : parity == kParityNone ? "none"
                                 : "unknown";
}

Status CheckConfig(const PortConfig& config) {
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

// On a drain error the bytes collected so far are lost; only the error is returned.
Result<std::vector<uint8_t>> DiscardUntilQuiet(InputDrain& drain, int quiet_ms) {
  std::vector<uint8_t> dropped;
  if (auto ok = drain.TakeWaiting(&dropped); !ok) return Fail(ok.error());
  if (quiet_ms <= 0) return dropped;
  const auto give_up = Clock::now() + std::chrono::milliseconds(kMaxDiscardMs);
  auto quiet_until = Clock::now() + std::chrono::milliseconds(quiet_ms);
  for (;;) {
    // The quiet deadline moves but give_up does not, so a line that never falls silent still ends
    // the loop.
    int wait = std::min(MsLeft(quiet_until), MsLeft(give_up));
    if (wait == 0) break;
    size_t before = dropped.size();
    auto more = drain.TakeArriving(wait, &dropped);
    if (!more) return Fail(more.error());
    // A false result ends the discard early, still as a success.
    if (!*more) break;
    if (dropped.size() > before) quiet_until = Clock::now() + std::chrono::milliseconds(quiet_ms);
  }
  return dropped;
}

}  // namespace quern::system_port

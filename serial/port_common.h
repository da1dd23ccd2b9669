// What every serial port (serial_port_posix.cpp, serial_port_windows.cpp,
// and the page's port of page_port.cpp) does alike, written once: the check of a line
// setting before a device is touched, the texts of a device that went away
// and of a closed port, the names of parity modes in messages, and the
// discarding of input until the line is quiet, over a small primitive that
// each port gives.
#ifndef QUERN_SERIAL_PORT_COMMON_H_
#define QUERN_SERIAL_PORT_COMMON_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "serial/serial_port.h"

namespace quern::port_common {

// A discard with a quiet period gives up after this long (milliseconds) even
// if the line never goes quiet (a receiver that streams), so it cannot hang
// the program.
inline constexpr int kMaxDiscardMs = 2000;
// Bytes taken per system read while discarding.
inline constexpr size_t kDiscardChunk = 256;

// A parity mode as messages name it: "none", "odd", "even"; "unknown" for a
// value outside ParityMode.
const char* ParityName(int32_t parity);

// Whether a port can be opened with `config`, before the device is touched.
// Errors: "configure DEV: unsupported line setting 0 none-8-1" (rate 0, data
// bits outside 5 to 8, stop bits outside 1 to 2, an unknown parity) and
// "configure DEV: RS-485 mode is not supported".
Status CheckConfig(const PortConfig& config);

// The error of an operation ("read", "write", "flush", ...) on a device that
// went away: "read /dev/ttyUSB0: device disconnected".
Error Disconnected(const char* op, const std::string& device);
// The error of a call on a port after Close: "/dev/ttyUSB0: port is closed".
Error PortClosed(const std::string& device);

// What a system's port gives the discarding: its input, taken without
// keeping it.
class InputDrain {
 public:
  virtual ~InputDrain() = default;
  // Appends every byte waiting now to `dropped`, without waiting for more.
  virtual Status TakeWaiting(std::vector<uint8_t>* dropped) = 0;
  // Waits up to `ms` milliseconds (more than 0) for input and appends what
  // arrives to `dropped` (nothing after `ms` of silence). False when the
  // device hung up: nothing more will come, and the next read reports it.
  virtual Result<bool> TakeArriving(int ms, std::vector<uint8_t>* dropped) = 0;
  // The time in milliseconds from any fixed origin, by which the quiet period
  // and kMaxDiscardMs are measured. The system's steady clock unless the
  // port has a clock of its own (the page's).
  virtual int64_t NowMs();
};

// SerialPort::DiscardInput over a system's drain: everything waiting and,
// when quiet_ms > 0, everything that arrives until the line has been quiet
// for quiet_ms milliseconds or kMaxDiscardMs have passed. Returns the bytes
// dropped; errors are the drain's.
Result<std::vector<uint8_t>> DiscardUntilQuiet(InputDrain& drain, int quiet_ms);

}  // namespace quern::port_common

#endif  // QUERN_SERIAL_PORT_COMMON_H_

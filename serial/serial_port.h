// The operating system's serial port behind a small interface.
//
// Everything above this seam (framing, acknowledgements, probing, retries)
// reaches the line only through SerialPort, so tests can replace the device
// with a scripted FakeLine (fake_serial_port.h). The ports, one chosen by
// the build (serial/CMakeLists.txt), and what they all share written once
// (port_common.h: the setting check, the texts of a vanished device and a
// closed port, the discarding):
// - POSIX systems (serial_port_posix.cpp): a terminal device, USB-serial
//   adapters and pseudo-terminals alike; on Linux termios2 sets any integer
//   rate exactly, elsewhere plain termios sets the rates the system knows.
// - Windows (serial_port_windows.cpp): a COM port through CreateFile, a
//   device control block and read time-outs.
// - The browser (page_port.h, over serial_port_web.cpp): the port that the
//   page holds through Web Serial.
#ifndef QUERN_SERIAL_SERIAL_PORT_H_
#define QUERN_SERIAL_SERIAL_PORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace quern {

// Parity mode as the receiver link counts it.
enum ParityMode : int32_t {
  kParityNone = 0,
  kParityOdd = 1,
  kParityEven = 2,
};

// The settings a port is opened with.
struct PortConfig {
  std::string device;               // the device: a path (/dev/ttyUSB0) or a COM port (COM3)
  uint32_t baud = 38400;            // bits per second; set exactly, or refused with
                                    // "unsupported rate N baud" where the system cannot
  uint32_t data_bits = 8;           // 5 to 8
  uint32_t stop_bits = 1;           // 1 or 2
  int32_t parity = kParityNone;     // ParityMode
  bool rts_cts = false;             // hardware flow control; quern always leaves it off
  int inter_char_timeout_ms = 1000;  // a read with no byte for this long ends with "EOF"
  int min_read_size = 0;            // a read may return as soon as one byte is there
  bool rs485 = false;               // always off

  friend bool operator==(const PortConfig&, const PortConfig&) = default;
};

// An open serial port. Raw bytes both ways: no translation, echo, line
// editing, signal characters, flow control or parity marking.
class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Reads up to buffer.size() bytes. Returns as soon as at least one byte has
  // arrived, with the bytes available (1 or more). If no byte arrives within
  // inter_char_timeout_ms of the start of the read, fails with Error::Eof().
  // Other failures are plain errors that name the device and the reason.
  virtual Result<size_t> Read(std::span<uint8_t> buffer) = 0;

  // Writes all of the bytes; returns the count written.
  virtual Result<size_t> Write(std::span<const uint8_t> bytes) = 0;

  // Waits until pending output has gone out to the device.
  virtual Status Flush() = 0;

  // Drops received input: everything already waiting and, when quiet_ms > 0,
  // everything that arrives until the line has been quiet for quiet_ms
  // milliseconds. Returns the bytes dropped (for tracing).
  virtual Result<std::vector<uint8_t>> DiscardInput(int quiet_ms) = 0;

  // Releases the device (and its lock). Further calls fail.
  virtual Status Close() = 0;

  // What the port passed over when it was opened, for a trace: e.g. a
  // driver that refused low latency ("/dev/ttyUSB0 refused low latency:
  // Invalid argument"). Empty when nothing was.
  virtual std::string OpenNote() const { return {}; }
};

// Opens ports. The receiver link reopens its port for every change of line
// setting, so it holds an opener rather than one port.
class PortOpener {
 public:
  virtual ~PortOpener() = default;
  // Opens and configures the device for this program alone: POSIX systems
  // lock it (flock), Windows opens it without sharing. A device that another
  // program holds fails with "open DEV: device is in use by another program".
  // A setting no port takes fails first, without touching the device
  // (port_common::CheckConfig).
  virtual Result<std::unique_ptr<SerialPort>> Open(const PortConfig& config) = 0;

  // Closes `old` (which may be null) and opens the same device anew with new
  // settings. The system's opener keeps the device held across the change
  // (POSIX: the lock; Windows: the handle itself), so no other program can
  // take the line between the close and the open; on failure nothing stays
  // open or locked. The default closes, then opens.
  virtual Result<std::unique_ptr<SerialPort>> Reopen(std::unique_ptr<SerialPort> old,
                                                     const PortConfig& config) {
    if (old) (void)old->Close();
    old.reset();
    return Open(config);
  }
};

// The operating system's serial ports: termios on POSIX systems (termios2 for
// any integer rate and the driver's low latency on Linux), the Win32 serial
// port on Windows, the page's port in the browser; see serial/CMakeLists.txt.
PortOpener& SystemPortOpener();

}  // namespace quern

#endif  // QUERN_SERIAL_SERIAL_PORT_H_

// A serial port that the page holds: Web Serial in the browser.
//
// The page keeps the one port the user granted (or the simulated receiver's
// stand-in) and offers it through a few calls (base/web_imports.h:
// port_open, port_read, port_write, port_close, port_error). PagePortCalls is
// those calls as an interface: serial_port_web.cpp gives the imported
// functions, tests give a script.
//
// Web Serial changes a line setting only by closing the port and opening it
// again, so Reopen closes the page's port and opens it with the new setting;
// the page keeps the user's grant across the two. Bytes not yet read at a
// close are dropped, as a reopened terminal's would be after the discard
// that always follows a change of setting.
//
// The page has one port: at most one PagePort of an opener is open at a
// time. Errors read as the command line's, with the device's name as given
// on the command line ("web-serial"):
//   "open web-serial: port in use"         the page's reason (port_error)
//   "read web-serial: device disconnected" the port vanished
//   "write web-serial: cancelled"          the user pressed Cancel
//   "web-serial: port is closed"           a call after Close
#ifndef QUERN_SERIAL_PAGE_PORT_H_
#define QUERN_SERIAL_PAGE_PORT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/web_codes.h"
#include "serial/serial_port.h"

namespace quern {

class PagePort;

// The page's port calls; results as base/web_imports.h states them:
// >= 0 success, or kPageGone, kPageCancelled, or another negative code
// (kPageFailed, web::kPortNone, web::kPortRefused) whose reason is
// LastError().
class PagePortCalls {
 public:
  static constexpr int32_t kPageFailed = web::kPortFailed;
  static constexpr int32_t kPageGone = web::kPortGone;
  static constexpr int32_t kPageCancelled = web::kPortCancelled;

  virtual ~PagePortCalls() = default;
  // 0 when open.
  virtual int32_t Open(uint32_t baud, uint32_t data_bits, uint32_t stop_bits, int32_t parity) = 0;
  // 1..buffer.size() bytes as soon as one is there; 0 after timeout_ms of
  // silence (timeout_ms 0: only what is there now).
  virtual int32_t Read(std::span<uint8_t> buffer, int32_t timeout_ms) = 0;
  // All of the bytes: returns their count.
  virtual int32_t Write(std::span<const uint8_t> bytes) = 0;
  // 0 when closed.
  virtual int32_t Close() = 0;
  // The reason of the last failed call.
  virtual std::string LastError() = 0;
};

class PagePortOpener : public PortOpener {
 public:
  // `now_ms` is a clock in milliseconds, for the discard's limit. `calls`
  // must outlive the opener and its ports.
  PagePortOpener(PagePortCalls& calls, std::function<int64_t()> now_ms)
      : calls_(calls), now_ms_(std::move(now_ms)) {}

  // Opens the page's port with the config's settings (rts_cts, rs485 and
  // min_read_size are always off here). Fails while another port of this
  // opener is open ("open DEVICE: port in use").
  Result<std::unique_ptr<SerialPort>> Open(const PortConfig& config) override;

  // Reopen is PortOpener's: close `old` (a failed close is ignored), then
  // Open with the new settings, which is how Web Serial changes them.

  // Whether a port of this opener is open.
  bool port_open() const { return port_open_; }

 private:
  friend class PagePort;
  PagePortCalls& calls_;
  std::function<int64_t()> now_ms_;
  bool port_open_ = false;
};

// The browser's port (serial_port_web.cpp): the code of the last port call
// that failed since ForgetPagePortFailure(), or 0. The front end tells a
// run's outcome by it (no port, refused, disconnected, cancelled).
int32_t LastPagePortFailure();
void ForgetPagePortFailure();

}  // namespace quern

#endif  // QUERN_SERIAL_PAGE_PORT_H_

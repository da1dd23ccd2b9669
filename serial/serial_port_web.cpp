// The serial port in the browser: the page's Web Serial port, reached
// through the imported port functions (base/web_imports.h).
#include <algorithm>

#include "base/web_imports.h"
#include "serial/page_port.h"
#include "serial/serial_port.h"

namespace quern {

namespace {

// Zero means no failure since the start or the last ForgetPagePortFailure(). One variable serves
// every call through ImportedCalls, so a later failure replaces an earlier one.
int32_t g_last_failure = 0;

// A call's result, remembering a failure's code.
int32_t Noted(int32_t result) {
  // A success leaves the stored code alone: results -5, then 12, still leave -5 here.
  if (result < 0) g_last_failure = result;
  return result;
}

class ImportedCalls : public PagePortCalls {
 public:
  int32_t Open(uint32_t baud, uint32_t data_bits, uint32_t stop_bits, int32_t parity) override {
    return Noted(web::port_open(baud, data_bits, stop_bits, parity));
  }
  int32_t Read(std::span<uint8_t> buffer, int32_t timeout_ms) override {
    return Noted(web::port_read(buffer.data(), static_cast<int32_t>(buffer.size()), timeout_ms));
  }
  int32_t Write(std::span<const uint8_t> bytes) override {
    return Noted(web::port_write(bytes.data(), static_cast<int32_t>(bytes.size())));
  }
  int32_t Close() override { return Noted(web::port_close()); }
  std::string LastError() override {
    char text[512];
    int32_t n = web::port_error(text, static_cast<int32_t>(sizeof text));
    // The length comes from n, not from a terminating null. Clamping turns a negative n into an
    // empty string, where the cast would give a huge size, and keeps n within the 512-byte buffer.
    return std::string(text, static_cast<size_t>(std::clamp<int32_t>(n, 0, sizeof text)));
  }
};

}  // namespace

int32_t LastPagePortFailure() { return g_last_failure; }

void ForgetPagePortFailure() { g_last_failure = 0; }

PortOpener& SystemPortOpener() {
  static ImportedCalls calls;
  // Built on the first call, after the calls object it is given.
  static PagePortOpener opener(calls, [] { return static_cast<int64_t>(web::now_ms()); });
  return opener;
}

}  // namespace quern

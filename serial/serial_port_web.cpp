// The serial port in the browser: the page's Web Serial port, reached
// through the imported port functions (base/web_imports.h).
#include <algorithm>

#include "base/web_imports.h"
#include "serial/page_line_watch.h"
#include "serial/page_port.h"
#include "serial/serial_port.h"

namespace quern {

namespace {

// Holds the code of the latest failed call. A later success doesn't clear it, so it stays until
// another failure or ForgetPagePortFailure.
int32_t g_last_failure = 0;
// Not owned: a watcher must stay alive until it is replaced or set to null, which turns watching
// off.
PageLineWatcher* g_watcher = nullptr;

// A call's result, remembering a failure's code.
int32_t Noted(int32_t result) {
  if (result < 0) g_last_failure = result;
  return result;
}

class ImportedCalls : public PagePortCalls {
 public:
  int32_t Open(uint32_t baud, uint32_t data_bits, uint32_t stop_bits, int32_t parity) override {
    int32_t r = Noted(web::port_open(baud, data_bits, stop_bits, parity));
    if (g_watcher) g_watcher->Opened(baud, data_bits, stop_bits, parity, r);
    return r;
  }
  int32_t Read(std::span<uint8_t> buffer, int32_t timeout_ms) override {
    int32_t r = Noted(web::port_read(buffer.data(), static_cast<int32_t>(buffer.size()), timeout_ms));
    // The watcher sees just the bytes that arrived: r = 5 passes the first five, while zero or a
    // negative code passes an empty span, as a negative count cast to size_t would run past the
    // buffer.
    if (g_watcher) g_watcher->Read(buffer.first(r > 0 ? static_cast<size_t>(r) : 0), r, timeout_ms);
    return r;
  }
  int32_t Write(std::span<const uint8_t> bytes) override {
    int32_t r = Noted(web::port_write(bytes.data(), static_cast<int32_t>(bytes.size())));
    if (g_watcher) g_watcher->Wrote(bytes, r);
    return r;
  }
  int32_t Close() override {
    int32_t r = Noted(web::port_close());
    if (g_watcher) g_watcher->Closed(r);
    return r;
  }
  std::string LastError() override {
    char text[512];
    int32_t n = web::port_error(text, static_cast<int32_t>(sizeof text));
    // The length comes from n, not from a terminator: 600 is cut to 512, and a negative n gives an
    // empty string.
    return std::string(text, static_cast<size_t>(std::clamp<int32_t>(n, 0, sizeof text)));
  }
};

}  // namespace

void SetPageLineWatcher(PageLineWatcher* watcher) { g_watcher = watcher; }

int32_t LastPagePortFailure() { return g_last_failure; }

void ForgetPagePortFailure() { g_last_failure = 0; }

PortOpener& SystemPortOpener() {
  // Declared before the opener that is handed it, so it is also destroyed after it.
  static ImportedCalls calls;
  static PagePortOpener opener(calls, [] { return static_cast<int64_t>(web::now_ms()); });
  return opener;
}

}  // namespace quern

// Watching the page's line: every call the core makes on the page's port, as
// it is made, for the page's trace of its current run (cmd/web/line_trace.h).
// Browser builds only (serial_port_web.cpp calls the watcher).
#ifndef QUERN_SERIAL_PAGE_LINE_WATCH_H_
#define QUERN_SERIAL_PAGE_LINE_WATCH_H_

#include <cstdint>
#include <span>

namespace quern {

class PageLineWatcher {
 public:
  virtual ~PageLineWatcher() = default;
  // A call and its result (the page's codes: >= 0 success, < 0 failure).
  virtual void Opened(uint32_t baud, uint32_t data_bits, uint32_t stop_bits, int32_t parity,
                      int32_t result) = 0;
  virtual void Wrote(std::span<const uint8_t> bytes, int32_t result) = 0;
  // The bytes read (empty: the read waited timeout_ms for nothing), or a
  // failure.
  virtual void Read(std::span<const uint8_t> bytes, int32_t result, int32_t timeout_ms) = 0;
  virtual void Closed(int32_t result) = 0;
};

// The watcher of the page's port calls (none: nullptr). Not owned; it must
// stay until replaced.
void SetPageLineWatcher(PageLineWatcher* watcher);

}  // namespace quern

#endif  // QUERN_SERIAL_PAGE_LINE_WATCH_H_

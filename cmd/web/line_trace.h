// The page's trace of its current run's line: every call the core makes on
// the page's port, recorded as a trace (sim/trace.h) on the host's side, with
// the page's exact line settings. Each module instance is one run, so the
// trace starts with the instance. Bounded: past kMaxLineTraceBytes of
// recorded bytes nothing more is recorded (the trace then ends early).
//
// Exports (web_api.h): line_trace(with_firmware) -> length of the trace's
// text at line_trace_text(), with the host's written firmware data in it
// (1) or left out as count and SHA-256 (0); valid until the next call.
// line_trace_identity(which, text, length) gives the header what the page
// knows: the adapter's USB identity, the receiver's family, serial number
// and firmware version.
#ifndef QUERN_CMD_WEB_LINE_TRACE_H_
#define QUERN_CMD_WEB_LINE_TRACE_H_

#include <cstddef>

namespace quern::web {

inline constexpr size_t kMaxLineTraceBytes = 8u << 20;

}  // namespace quern::web

#endif  // QUERN_CMD_WEB_LINE_TRACE_H_

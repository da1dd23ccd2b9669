// The numbers the browser's page and quern's core agree on, for the port
// calls and the console's lines of base/web_imports.h. The page's copy is
// web/codes.js (a test reads both: kPortFailed there is PORT_FAILED).
#ifndef QUERN_BASE_WEB_CODES_H_
#define QUERN_BASE_WEB_CODES_H_

#include <cstdint>

namespace quern::web {

// Results of the port calls: >= 0 success, or one of these. For every one
// the page has set the reason that port_error() returns; the core prints it
// as the command line would, "OP web-serial: REASON".
inline constexpr int32_t kPortFailed = -1;     // any other reason
inline constexpr int32_t kPortGone = -2;       // "device disconnected"
inline constexpr int32_t kPortCancelled = -3;  // "cancelled": the user pressed Cancel
inline constexpr int32_t kPortNone = -4;       // "no port chosen"
inline constexpr int32_t kPortRefused = -5;    // "port in use": busy, or not allowed

// read_line's answers besides a line's length.
inline constexpr int32_t kLineEnd = -1;        // the console's input ended
inline constexpr int32_t kLineInterrupt = -2;  // Ctrl-C
inline constexpr int32_t kLineCap = 4096;      // the longest line the core takes

}  // namespace quern::web

#endif  // QUERN_BASE_WEB_CODES_H_

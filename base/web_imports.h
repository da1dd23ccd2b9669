// The platform's side of quern in the browser: what the core's lowest layers
// (output, sleep, local time, the serial port, the console's lines) import
// from the page. The page implements them (web/core_worker.js, web/line.js);
// cmd/web/web_api.h has the conventions of the boundary, the events and the
// exports.
//
// Everything here is an import of module "quern". Async imports (marked
// ASYNC) are JavaScript async functions wrapped as
// `new WebAssembly.Suspending(fn)`: the wasm caller waits, synchronously as
// far as C++ can tell, until the promise settles with the result.
#ifndef QUERN_BASE_WEB_IMPORTS_H_
#define QUERN_BASE_WEB_IMPORTS_H_

#include <cstdint>

#include "base/web_codes.h"

#define QUERN_WEB_IMPORT(name) __attribute__((import_module("quern"), import_name(name)))

namespace quern::web {

// ---------------------------------------------------------------------------
// The serial port (quern.wasm)
//
// The page has one port at a time: the one the user granted with Connect
// (navigator.serial.requestPort()), or the simulated receiver's stand-in.
// The JS side keeps that SerialPort object for the whole session; the core
// never chooses a port. The device name on quern's command line is
// `kWebDeviceName` ("web-serial"); it only appears in messages, e.g.
// "read web-serial: device disconnected".
//
// Web Serial changes a line setting only by close() and open() again. The
// core's PortOpener::Reopen (serial/serial_port_web.cpp) therefore calls
// port_close() and then port_open() with the new setting; the grant stays
// with the JS side's SerialPort object across the two calls. Bytes unread at
// a close are dropped.
//
// Results: >= 0 success (as stated per call), or one of the negative codes
// below. For every negative result the JS side has set the reason first, so
// that port_error() returns it. The core turns a failure into the same error
// line the command line prints, "OP web-serial: REASON" with OP one of open,
// read, write, close:
//   kPortFailed     REASON is port_error()'s text, e.g. "Failed to open
//                   serial port."
//   kPortNone       REASON is "no port chosen"
//   kPortRefused    REASON is "port in use" (another program has it, or the
//                   system does not allow it)
//   kPortGone       REASON is "device disconnected" (the command line's text
//                   for an unplugged adapter): the port vanished, the
//                   `disconnect` event fired, or the readable stream ended.
//                   After it every call fails with kPortGone until the next
//                   port_open of a newly chosen port; the run ends with a
//                   fatal error and the page can Connect again.
//   kPortCancelled  REASON is "cancelled": the user pressed Cancel. The JS
//                   side makes the pending port call (or, if none is
//                   pending, the next one) end with it, and every later
//                   read/write of this run too, so the run ends at once with
//                   a fatal error line. A write cancelled this way leaves the
//                   receiver as an interrupted command-line write does (the
//                   halt pattern at address 0 keeps it in its monitor), and
//                   a save writes no file.
inline constexpr const char* kWebDeviceName = "web-serial";

// Parity codes, as serial/serial_port.h's ParityMode.
inline constexpr int32_t kWebParityNone = 0;  // Web Serial "none"
inline constexpr int32_t kWebParityOdd = 1;   // "odd"
inline constexpr int32_t kWebParityEven = 2;  // "even"

extern "C" {

// ASYNC. Opens the page's port: port.open({baudRate: baud, dataBits:
// data_bits (7 or 8), stopBits: stop_bits (1 or 2), parity, bufferSize at
// least 4096, flowControl: "none"}), then starts reading into an input
// queue. 0 when open; kPortNone, kPortRefused, kPortFailed,
// kPortGone. Never called while the port is open (the core closes first).
QUERN_WEB_IMPORT("port_open")
int32_t port_open(uint32_t baud, uint32_t data_bits, uint32_t stop_bits, int32_t parity);

// ASYNC. Copies received bytes into [buf, buf + cap) (cap >= 1). Returns as
// soon as at least one byte is there, with as many queued bytes as fit (1 to
// cap, never more; the rest stay queued in order). If none comes within
// timeout_ms of the call, returns 0 (silence: the core's "EOF"). timeout_ms
// 0 means: what is queued now, or 0 at once. Errors: kPortGone,
// kPortCancelled, kPortFailed.
QUERN_WEB_IMPORT("port_read")
int32_t port_read(uint8_t* buf, int32_t cap, int32_t timeout_ms);

// ASYNC. Writes all len bytes (the writer's write() settled) and returns len.
// Errors: kPortGone, kPortCancelled, kPortFailed.
QUERN_WEB_IMPORT("port_write")
int32_t port_write(const uint8_t* bytes, int32_t len);

// ASYNC. Closes the port (releases the reader and writer, port.close()); the
// SerialPort object and its grant stay with the page. 0, or kPortFailed /
// kPortGone (the core reports a failed close only where the command line
// does). Closing a port that is not open returns 0.
QUERN_WEB_IMPORT("port_close")
int32_t port_close();

// Copies the reason of the last failed port call (UTF-8, no NUL) into
// [buf, buf + cap) and returns its full length (which may exceed cap: the
// core then takes only cap bytes). 0 when there is none.
QUERN_WEB_IMPORT("port_error")
int32_t port_error(char* buf, int32_t cap);

// ---------------------------------------------------------------------------
// Time, output and the console's lines (quern.wasm; sim.wasm imports only
// `output`). In the page, quern.wasm runs in a dedicated worker: times and
// waits are the worker's.

// ASYNC. Resolves after ms milliseconds (setTimeout); ms > 0. Used for the
// reset's wait and dummy mode's pacing. Cancel does not cut a sleep short;
// the next port call fails instead.
QUERN_WEB_IMPORT("sleep_ms")
void sleep_ms(int32_t ms);

// The wall clock: milliseconds since 1970-01-01 UTC (Date.now()), for the
// time stamp of the fatal report.
QUERN_WEB_IMPORT("now_ms")
double now_ms();

// Minutes to add to UTC to get the user's local time at the instant
// epoch_ms: -new Date(epoch_ms).getTimezoneOffset() (e.g. 60 in Paris in
// winter). The fatal report's "YYYY/MM/DD HH:MM:SS" is local time.
QUERN_WEB_IMPORT("local_offset_min")
int32_t local_offset_min(double epoch_ms);

// What the program prints, at once and in order: stream 1 is standard
// output, 2 standard error; [text, text + len) is UTF-8 and may hold several
// lines or a part of one. Lines end in "\n"; the progress line ends in "\r"
// and is redrawn in place (written again after the "\r"), and "%80s\r" (80
// spaces and "\r") clears it. The page shows both streams in its log in the
// order written, exactly as a terminal would; it reads nothing out of them
// (progress and the outcome come as events: cmd/web/web_api.h).
QUERN_WEB_IMPORT("output")
void output(int32_t stream, const char* text, int32_t len);

// ASYNC. The console (quern -m): shows the prompt [prompt, prompt +
// prompt_len) (UTF-8, "enter command: ") in the terminal, lets the user edit
// one line (echoed by the page, with recall of earlier lines) and copies it
// without its line end into [buf, buf + cap). Returns its length (0 to cap;
// a longer line is cut at cap bytes), kLineEnd when the user ended the
// console's input (Ctrl-D on an empty line, or the page's Cancel), or
// kLineInterrupt for Ctrl-C (the console then ends as quern does after an
// interrupt). The core's cap is kLineCap.
QUERN_WEB_IMPORT("read_line")
int32_t read_line(const char* prompt, int32_t prompt_len, char* buf, int32_t cap);

}  // extern "C"

}  // namespace quern::web

#endif  // QUERN_BASE_WEB_IMPORTS_H_

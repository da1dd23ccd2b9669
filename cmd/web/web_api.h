// The boundary between the page and quern's C++ core in the browser.
//
// Two WebAssembly modules, both wasm32-wasi "reactors" (no main: the page
// calls the exported _initialize once after instantiating, then the entry
// points below), built by `make web` into build-web/site/:
//
//   quern.wasm  quern and dotx: the same libraries the programs link, with
//               the system seams (serial port, sleeper, output, files, local
//               time, console lines) implemented over the imports below.
//   sim.wasm    quern-sim's engine (sim/SimReceiver), fed bytes by the
//               page's simulated-receiver worker.
//
// Everything the core needs from the page is an import of module "quern";
// everything the page calls is an export. This header states both sides:
// the C++ declarations are the real ones (cmd/web/*.cpp and the *_web.cpp
// seam files use them), and the JavaScript side implements them as stated.
//
// Conventions (both modules)
//   - Integers are i32 unless said; times are milliseconds; `f64` is a
//     JavaScript number. Pointers are byte offsets into the module's exported
//     `memory`. Texts are UTF-8 bytes, given as (pointer, length), never
//     NUL-terminated unless said.
//   - The memory can grow during any call into the module: the JS side makes
//     a new view of `memory.buffer` after every call before touching bytes.
//   - Async imports (marked ASYNC) are JavaScript async functions wrapped as
//     `new WebAssembly.Suspending(fn)`: the wasm caller waits, synchronously
//     as far as C++ can tell, until the promise settles with the result.
//     An export that can reach an ASYNC import must be called through
//     `WebAssembly.promising(instance.exports.f)` (it then returns a
//     promise); calling it directly traps when it reaches one. Only one call
//     into a module may be in progress at a time: the page waits for a
//     run's promise before it starts another run on the same instance.
//   - Besides module "quern", the modules import a few WASI preview 1
//     functions (module "wasi_snapshot_preview1") that wasi-libc's start-up
//     and stdio reach; see "WASI" at the end. The core never prints through
//     them: all output goes through quern.output.
#ifndef QUERN_CMD_WEB_WEB_API_H_
#define QUERN_CMD_WEB_WEB_API_H_

#include <cstddef>
#include <cstdint>

#define QUERN_WEB_IMPORT(name) __attribute__((import_module("quern"), import_name(name)))
#define QUERN_WEB_EXPORT(name) __attribute__((export_name(name)))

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
//   kPortFailed     REASON is port_error()'s text, e.g. "port in use",
//                   "no port chosen", "Failed to open serial port."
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
inline constexpr int32_t kPortFailed = -1;
inline constexpr int32_t kPortGone = -2;
inline constexpr int32_t kPortCancelled = -3;

// Parity codes, as serial/serial_port.h's ParityMode.
inline constexpr int32_t kWebParityNone = 0;  // Web Serial "none"
inline constexpr int32_t kWebParityOdd = 1;   // "odd"
inline constexpr int32_t kWebParityEven = 2;  // "even"

extern "C" {

// ASYNC. Opens the page's port: port.open({baudRate: baud, dataBits:
// data_bits (7 or 8), stopBits: stop_bits (1 or 2), parity, bufferSize at
// least 4096, flowControl: "none"}), then starts reading into an input
// queue. 0 when open; kPortFailed (no port chosen, in use, refused),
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
// `output`)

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
// order written. The transfer's percentage is the number in "(NN.NN%)" of
// the progress line "$%08X  (%0.2f%%) BAR\r".
//
// Stream 3 carries a record for the page, not for the log: quern_identify's
// receiver record, one JSON text in one call.
inline constexpr int32_t kRecordStream = 3;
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
inline constexpr int32_t kLineEnd = -1;
inline constexpr int32_t kLineInterrupt = -2;
inline constexpr int32_t kLineCap = 4096;
QUERN_WEB_IMPORT("read_line")
int32_t read_line(const char* prompt, int32_t prompt_len, char* buf, int32_t cap);

}  // extern "C"

// ---------------------------------------------------------------------------
// Exports of both modules
//
//   memory                     the linear memory
//   _initialize()              call once, first (constructors)
//   alloc(n) -> ptr            n bytes (n >= 0) for the page to fill; 0 when
//                              out of memory. Free with dealloc.
//   dealloc(ptr)               frees what alloc gave (0 is ignored)
//
// The in-memory files (base/file_web.cpp), the only files the programs see.
// A path is any non-empty UTF-8 text (no folders: "fw.X", "saved.X"). A
// program's reads and writes of a name reach these bytes; an output file
// appears (or is replaced) only when the program completes it, as on the
// command line, so a cancelled or failed save leaves no "saved.X". Reading a
// name that is not there fails with the command line's text ("open fw.X: No
// such file or directory"). Standard input is empty.
//   file_put(path, path_len, data, data_len) -> 0
//                              stores a copy of the bytes under path,
//                              replacing any earlier content
//   file_size(path, path_len) -> n, or -1 when there is no such file
//   file_data(path, path_len) -> ptr to the file's bytes (file_size of them),
//                              or 0 when there is no such file (or it is
//                              empty). Valid until the next call into the
//                              module: copy them out at once.
//   file_remove(path, path_len) -> 0 removed, -1 when there was none
//
// Command lines: argv is the arguments as the command line would have them,
// program name first ("quern", "-d", "web-serial", "-f", "fw.X"), each
// UTF-8 and followed by one NUL byte, all in one block [argv, argv + len)
// got from alloc; the page frees it after the call returns.

extern "C" {

QUERN_WEB_EXPORT("alloc") void* web_alloc(int32_t n);
QUERN_WEB_EXPORT("dealloc") void web_dealloc(void* p);
QUERN_WEB_EXPORT("file_put")
int32_t web_file_put(const char* path, int32_t path_len, const uint8_t* data, int32_t data_len);
QUERN_WEB_EXPORT("file_size") int32_t web_file_size(const char* path, int32_t path_len);
QUERN_WEB_EXPORT("file_data") const uint8_t* web_file_data(const char* path, int32_t path_len);
QUERN_WEB_EXPORT("file_remove") int32_t web_file_remove(const char* path, int32_t path_len);

// ---------------------------------------------------------------------------
// quern.wasm's entry points

// Runs quern (QuernMain, what `quern ARGS` runs) and returns its exit status:
// 0 normal end, 1 after a fatal error (its report went to stream 2), 2 for a
// command-line error. Reaches the ASYNC imports: call it through
// WebAssembly.promising. The page's runs:
//   save     quern -d web-serial -b RATE -p PARITY -s saved.X   then file_data("saved.X")
//   write    quern -d web-serial -b RATE -p PARITY -f fw.X      after file_put("fw.X", ...)
//   console  quern -d web-serial -b RATE -p PARITY -m
//   try it   quern -dummy -f fw.X                               (no port at all)
// The port is closed when the run returns, whatever the outcome.
QUERN_WEB_EXPORT("quern_run") int32_t quern_run(const char* argv, int32_t len);

// What the receiver is: the same command line as a quern run ("quern", "-d",
// "web-serial", "-b", RATE, "-p", PARITY; -s, -f and -m are ignored), which
// enters the monitor as every run does, reads the identification that the
// console's v and o show, and gives it on stream 3 as one JSON object:
//   {"family": "SE/SSE/SSi" | "Cheetah/7400 MSi",
//    "foundIn": "normal" | "monitor",
//    "name1", "name2", "serialText": texts (each byte one character),
//    "serialNumber": number, "version": "7.30", "date": "12-Mar-98",
//    "segments": [{"range": "000000-03FFFF", "checksum": "1A2B3C"}, 2nd],
//    "options": [{"number": 0, "name": "opt #00", "value": "$00",
//                 "installed": false}, ... 60 of them]}
// (the texts as v and o print them). A receiver found running its firmware
// is then reset into it ("Restarting the receiver's firmware...", the
// reset's two-second wait); one found in its monitor stays there. Exit
// status and errors as quern_run's; the record comes only when the reads
// succeeded. ASYNC: call it through WebAssembly.promising.
QUERN_WEB_EXPORT("quern_identify") int32_t quern_identify(const char* argv, int32_t len);

// Runs dotx (what `dotx ARGS` runs: info, diff, convert, -h) and returns its
// exit status (0; 1 failed or, for diff, different; 2 command-line error).
// Synchronous: it reaches no ASYNC import, so it is called directly.
//   dotx info fw.X;  dotx convert in.hex out.X  then file_data("out.X")
QUERN_WEB_EXPORT("dotx_run") int32_t dotx_run(const char* argv, int32_t len);

// ---------------------------------------------------------------------------
// sim.wasm's entry points: one simulated receiver per instance (the worker
// holds one). sim.wasm imports only quern.output (errors of sim_create and
// sim_save go to stream 2 as "quern-sim: TEXT\n"). None is async.
//
// sim_create(argv, len) -> exit status as quern-sim's start: 0 ready; 1 the
//   firmware cannot be loaded; 2 a command-line error. argv is quern-sim's
//   command line (program name first): -family 4000|4400, -monitor, -b RATE,
//   -p none|odd|even (the user setting), -faults, -seed, -firmware FILE (a
//   .X put with file_put first). -pace, -link, -x and -save are accepted and
//   ignored (the worker paces; sim_save saves). Replaces any earlier
//   simulated receiver; time starts at 0 ms.
// sim_feed(bytes, len, baud, parity, now_ms) -> n
//   the host sent [bytes, bytes + len) at the exact line setting (baud,
//   parity: ParityMode) the page opened the port with, arriving at now_ms
//   (a monotonic clock of the worker's, never going back). Bytes sent at a
//   setting the receiver does not listen at are noise, as on a pty. Returns
//   the length of the answer record block at sim_answers() (0: no answer).
//   The block holds records, each: delay_ms (u32, little-endian; after
//   now_ms), count (u32, little-endian), then count bytes to send to the
//   host. Valid until the next call.
// sim_answers() -> ptr   the block of the last sim_feed
// sim_advance(now_ms)    lets timed events (the reboot) due by now_ms happen
// sim_next_event_ms() -> f64   time of the next timed event, or -1
// sim_save(path, path_len) -> 0, or 1 after an error line: stores the code
//   segments as a .X (what quern-sim -save writes) in the file store
// sim_read_memory(addr, len) -> ptr   len bytes of raw memory from addr
//   (24-bit addresses, wrapping), valid until the next call; for tests.
// sim_write_memory(addr, bytes, len)   stores [bytes, bytes + len) into raw
//   memory from addr (24-bit, wrapping), behind the host's back: for tests
//   that change what a write left in the receiver.
// sim_listen_baud() -> u32, sim_listen_parity() -> i32, sim_mode() -> i32
//   where the receiver listens now, and its mode (0 normal firmware, 1 boot
//   monitor, 2 resetting; -1 before sim_create); for the worker's trace and
//   tests.

QUERN_WEB_EXPORT("sim_create") int32_t sim_create(const char* argv, int32_t len);
QUERN_WEB_EXPORT("sim_feed")
int32_t sim_feed(const uint8_t* bytes, int32_t len, uint32_t baud, int32_t parity, double now_ms);
QUERN_WEB_EXPORT("sim_answers") const uint8_t* sim_answers();
QUERN_WEB_EXPORT("sim_advance") void sim_advance(double now_ms);
QUERN_WEB_EXPORT("sim_next_event_ms") double sim_next_event_ms();
QUERN_WEB_EXPORT("sim_save") int32_t sim_save(const char* path, int32_t path_len);
QUERN_WEB_EXPORT("sim_read_memory") const uint8_t* sim_read_memory(uint32_t addr, int32_t len);
QUERN_WEB_EXPORT("sim_write_memory")
void sim_write_memory(uint32_t addr, const uint8_t* bytes, int32_t len);
QUERN_WEB_EXPORT("sim_listen_baud") uint32_t sim_listen_baud();
QUERN_WEB_EXPORT("sim_listen_parity") int32_t sim_listen_parity();
QUERN_WEB_EXPORT("sim_mode") int32_t sim_mode();

}  // extern "C"

// ---------------------------------------------------------------------------
// WASI
//
// Both modules also import three WASI preview 1 functions (module
// "wasi_snapshot_preview1"), which wasi-libc's stdio links in: fd_write,
// fd_close and fd_seek. The core reaches none of them in its work (all its
// output goes through quern.output). Stubs that return 52 (ENOSYS) are
// enough; fd_write(fd, iovs, iovs_len, nwritten_ptr) on fd 2 would carry
// the C++ library's last words before an abort() (a bug), worth showing in
// the browser's console if the page implements it.
// cmd/web/smoke_test.mjs checks both modules with such stubs in Node.

}  // namespace quern::web

#endif  // QUERN_CMD_WEB_WEB_API_H_

// The boundary between the page and quern's C++ core in the browser.
//
// Two WebAssembly modules, both wasm32-wasi "reactors" (no main: the page
// calls the exported _initialize once after instantiating, then the entry
// points below), built by `make web` into build-web/site/:
//
//   quern.wasm  quern and dotx: the same libraries the programs link, with
//               the system seams (serial port, sleeper, output, files, local
//               time, console lines) implemented over the imports of
//               base/web_imports.h. The page runs it in a dedicated worker
//               (web/core_worker.js).
//   sim.wasm    quern-sim's engine (sim/SimReceiver), fed bytes by the
//               page's simulated-receiver worker.
//
// Everything the core needs from the page is an import of module "quern";
// everything the page calls is an export. The platform's imports are
// declared in base/web_imports.h (the lowest layer that calls them); this
// header states the conventions, the events the core sends the page (progress
// and a run's outcome) and the exports. The page reads no printed text:
// what it decides on comes as numbers through these.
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

#include "base/web_imports.h"
#include "cmd/web/job_codes.h"

#define QUERN_WEB_EXPORT(name) __attribute__((export_name(name)))

namespace quern::web {

// ---------------------------------------------------------------------------
// Events (quern.wasm): imports of module "quern" that the front end calls

// A run's or job's outcome (kOutcome*), a job's phases (kPhase*) and files
// (kFile*): cmd/web/job_codes.h.

extern "C" {

// Before each record of a write: sent bytes of total (the numbers of the
// progress line's percentage). In a job also as a backup's or a check's
// reads go: bytes of the two code segments read of their total (0 first).
// f64: byte counts.
QUERN_WEB_IMPORT("progress")
void progress(double sent, double total);

// Once, when quern_run or job_run ends: its exit status and the outcome's
// kind (kOutcome*), the last event of a run.
QUERN_WEB_IMPORT("outcome")
void outcome(int32_t status, int32_t kind);

// A job's phase starts (kPhase*): identifying, backing up, writing,
// checking, restarting; it lasts until the next phase or the outcome. The
// progress events that follow are the phase's.
QUERN_WEB_IMPORT("job_phase")
void job_phase(int32_t phase);

// A job completed a file in the file store (kFileBackup: the firmware saved
// before a write; kFileReadBack: a check's read-back): its name (UTF-8) and
// its bytes, valid during the call only. The file stays in the store (a
// backup also when the write after it fails).
QUERN_WEB_IMPORT("job_file")
void job_file(int32_t which, const char* name, int32_t name_len, const uint8_t* data, int32_t len);

// A check's comparison of the image (A) with the receiver's memory read
// back (B), by dotx diff's rule (dotx/memory_view.h's CompareMemory), of
// the memory as read: bytes both hold that differ, the first address where
// they differ (0 when none do), bytes only the image holds (not read back:
// only the code segments and the chip-select values are), bytes only the
// read-back holds. f64: byte counts and an address.
QUERN_WEB_IMPORT("job_compared")
void job_compared(double differ, double first, double only_a, double only_b);

// The judge job's verdict on an image (dotx/dotx.h's JudgeImage, what dotx
// info flags): the number of blocks whose stored checksum word does not
// match their data (MISMATCH); address 0's state (kAddressZeroOk,
// kAddressZeroNone, kAddressZeroShort) and, when short, the bytes of the
// shortest record there; 1 when the page's policy lets it be written
// (RefuseImage with kPageStaleChecksums), else 0; 1 when bytes lie past the
// receiver's 24-bit memory, else 0.
QUERN_WEB_IMPORT("job_verdict")
void job_verdict(int32_t stale_checksums, int32_t address_zero, int32_t short_bytes,
                 int32_t writable, int32_t past_memory);

// When a job has read the receiver: its record, one JSON object (UTF-8):
//   {"family": "SE/SSE/SSi" | "Cheetah/7400 MSi",
//    "foundIn": "normal" | "monitor",
//    "name1", "name2", "serialText": texts (each byte one character),
//    "serialNumber": number, "version": "7.30", "date": "12-Mar-98",
//    "segments": [{"range": "000000-03FFFF", "checksum": "1A2B3C"}, 2nd],
//    "options": [{"number": 0, "name": "opt #00", "value": "$00",
//                 "installed": false}, ... 60 of them]}
// with the texts as the console's v and o print them.
QUERN_WEB_IMPORT("receiver_record")
void receiver_record(const char* json, int32_t len);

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
// WebAssembly.promising. The page runs its console so (its other work is
// jobs, job_run):
//   console  quern -d web-serial -b RATE -p PARITY -m
// and the command line's forms run as they would there (quern -s saved.X,
// quern -f fw.X after file_put, quern -dummy -f fw.X without a port). The
// port is closed when the run returns, whatever the outcome.
QUERN_WEB_EXPORT("quern_run") int32_t quern_run(const char* argv, int32_t len);

// Runs one of the page's jobs (cmd/web/jobs.h) and returns its exit status
// (0 done, 1 fatal error, 2 command-line error). argv: the job's name
// first, then quern's line options and the job's own, e.g.
//   identify -d web-serial -b RATE -p PARITY
//   backup   -d web-serial -b RATE -p PARITY
//   update   -d web-serial -b RATE -p PARITY -image fw.X [-backup] [-check]
//   check    -d web-serial -b RATE -p PARITY -image fw.X
//   judge    -image fw.X
// after file_put of the image. The job tells the page what happens through
// the events above, in order: job_phase, progress, receiver_record,
// job_file, job_compared, job_verdict, and outcome last; what it prints goes
// to quern.output as quern's and dotx's would (the write's progress line,
// dotx info's table, dotx diff's lines). update judges the image first as
// judge does and, when the page's policy refuses it, prints the refusal and
// ends with kOutcomeBadImage without opening the port. judge reaches no
// ASYNC import (call it directly, also without JSPI); the others do (call
// them through WebAssembly.promising). The port is closed when the job
// returns, whatever the outcome.
QUERN_WEB_EXPORT("job_run") int32_t job_run(const char* argv, int32_t len);

// Runs dotx (what `dotx ARGS` runs: info, diff, convert, -h) and returns its
// exit status (0; 1 failed or, for diff, different; 2 command-line error).
// Synchronous: it reaches no ASYNC import, so it is called directly.
//   dotx info fw.X;  dotx convert in.hex out.X  then file_data("out.X")
QUERN_WEB_EXPORT("dotx_run") int32_t dotx_run(const char* argv, int32_t len);

// Address 0's state in job_verdict, as dotx info shows it.
inline constexpr int32_t kAddressZeroOk = 0;
inline constexpr int32_t kAddressZeroNone = 1;
inline constexpr int32_t kAddressZeroShort = 2;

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
//   ignored (the worker paces; sim_save saves). -replay TRACE (a trace put
//   with file_put first) and -speed FACTOR play a recorded session back
//   instead of simulating (sim/trace_replay.h); 1 when the trace cannot be
//   read. Replaces any earlier simulated receiver; time starts at 0 ms.
// sim_feed(bytes, len, baud, parity, data_bits, stop_bits, now_ms) -> n
//   the host sent [bytes, bytes + len) at the exact line setting (baud,
//   parity: ParityMode, data and stop bits) the page opened the port with,
//   arriving at now_ms (a monotonic clock of the worker's, never going
//   back). Bytes sent at a setting the receiver does not listen at, or framed
//   other than 8-1, are noise (sim/line_model.h). Returns
//   the length of the answer record block at sim_answers() (0: no answer).
//   The block holds records, each: delay_ms (u32, little-endian; after
//   now_ms), count (u32, little-endian), then count bytes to send to the
//   host. Valid until the next call.
// sim_answers() -> ptr   the block of the last sim_feed
// sim_wire_us(count, baud, data_bits, stop_bits, parity) -> microseconds
//   the wire time of count bytes so framed (sim/line_model.h), for the
//   worker's pacing
// sim_advance(now_ms)    lets timed events (the reboot) due by now_ms happen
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
// sim_replay_state() -> i32   0 no replay, 1 replaying, 2 played whole,
//   3 failed (the difference went to stream 2 as "quern-sim: replay: ...")
// sim_hung_up() -> i32   1 once a replayed device vanished: the line is gone
//   (reads and writes fail as for an unplugged port)

// quern.wasm's trace of its line (cmd/web/line_trace.h):
// line_trace(with_firmware) -> length of the text at line_trace_text()
QUERN_WEB_EXPORT("line_trace") int32_t line_trace(int32_t with_firmware);
QUERN_WEB_EXPORT("line_trace_text") const char* line_trace_text();
// What the page knows of the line's ends, for the trace's header: which 0
// the adapter's USB identity ("0403:6001 FTDI FT232R"), 1 the receiver's
// family ("4000"), 2 its serial number, 3 its firmware version.
QUERN_WEB_EXPORT("line_trace_identity") void line_trace_identity(int32_t which, const char* text,
                                                                 int32_t length);

QUERN_WEB_EXPORT("sim_create") int32_t sim_create(const char* argv, int32_t len);
QUERN_WEB_EXPORT("sim_feed")
int32_t sim_feed(const uint8_t* bytes, int32_t len, uint32_t baud, int32_t parity, uint32_t data_bits,
                 uint32_t stop_bits, double now_ms);
QUERN_WEB_EXPORT("sim_answers") const uint8_t* sim_answers();
QUERN_WEB_EXPORT("sim_wire_us")
double sim_wire_us(int32_t count, uint32_t baud, uint32_t data_bits, uint32_t stop_bits, int32_t parity);
QUERN_WEB_EXPORT("sim_advance") void sim_advance(double now_ms);
QUERN_WEB_EXPORT("sim_save") int32_t sim_save(const char* path, int32_t path_len);
QUERN_WEB_EXPORT("sim_read_memory") const uint8_t* sim_read_memory(uint32_t addr, int32_t len);
QUERN_WEB_EXPORT("sim_write_memory")
void sim_write_memory(uint32_t addr, const uint8_t* bytes, int32_t len);
QUERN_WEB_EXPORT("sim_listen_baud") uint32_t sim_listen_baud();
QUERN_WEB_EXPORT("sim_listen_parity") int32_t sim_listen_parity();
QUERN_WEB_EXPORT("sim_mode") int32_t sim_mode();
QUERN_WEB_EXPORT("sim_replay_state") int32_t sim_replay_state();
QUERN_WEB_EXPORT("sim_hung_up") int32_t sim_hung_up();

}  // extern "C"

// ---------------------------------------------------------------------------
// WASI
//
// Both modules also import three WASI preview 1 functions (module
// "wasi_snapshot_preview1"), which wasi-libc's stdio links in: fd_write,
// fd_close and fd_seek. The core reaches none of them in its work (all its
// output goes through quern.output). Stubs that return 52 (ENOSYS) are
// enough; fd_write(fd, iovs, iovs_len, nwritten_ptr) on fd 2 would carry
// the C++ library's last words before an abort() (a bug), shown in the
// browser's console (web/wasm_module.js). tests/web/core.test.mjs checks both
// modules with those imports in Node.

}  // namespace quern::web

#endif  // QUERN_CMD_WEB_WEB_API_H_

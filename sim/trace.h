// A trace: what happened on one serial line between a host and a receiver,
// in order, with its timing, as a text file.
//
// Layout (version 1). Lines end in "\n" (a "\r" before it is ignored); fields are separated by single
// spaces. Blank lines and lines starting with "#" are comments anywhere after
// the first line. The first line names the format and its version:
//
//   quern-trace 1
//
// Then the header, one "key value" line each, in any order, each at most
// once; only "program" and "date" are required:
//
//   program quern-sim 1.0.0            the recording program and its version
//   date 2027-01-02T00:03:57Z          when the recording started (UTC)
//   adapter 0403:6001 FTDI A10K3QXY    the serial adapter's USB identity
//   receiver 4000 22012345 7.30        family, serial number, firmware version
//   firmware omitted                   the host's written data is kept only as
//                                      length and SHA-256 (below)
//
// Then the line "events", the events in order, and the line "end". A trace
// without its "end" line is cut short and is refused. Each event line starts
// with the time since the previous event (since the recording started for
// the first one) in microseconds, written "+N", then its kind:
//
//   +0 open                            the host opened the device
//   +0 line 38400 odd 8 1              the host's line setting from now on:
//                                      rate, parity (none, odd or even), data
//                                      bits (5-8), stop bits (1 or 2)
//   +210 host 02 00 88 00 88 03        bytes the host wrote, each as two
//                                      upper-case hex digits
//   +1500 recv 06                      bytes the receiver sent (read by the host)
//   +1000400 silence                   the host waited for an answer that did
//                                      not come (its read ended in a time-out)
//   +120 host 250 sha256 5f1c...       bytes the host wrote, left out: their
//                                      count and their SHA-256 (64 lower-case
//                                      hex digits)
//   +0 vanish                          the device went away (unplugged)
//   +0 close                           the host closed the device
//
// Events are numbered from 1 in file order ("event 12"); messages about a
// trace name the event and its line in the file. How a chunk of bytes is cut
// into events follows the reads of the recorder and means nothing: a replay
// compares the host's bytes as one stream, event by event.
//
// On a pseudo-terminal a recorder sees the rate and PARODD of the host's
// setting but neither PARENB nor the data bits: its line events say "odd"
// when PARODD shows, otherwise the parity it was told means "no parity bit
// seen", and 8 data bits.
#ifndef QUERN_SIM_TRACE_H_
#define QUERN_SIM_TRACE_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quern::sim {

inline constexpr int kTraceVersion = 1;

struct TraceLine {
  uint32_t baud = 38400;
  int32_t parity = 0;  // ParityMode: 0 none, 1 odd, 2 even
  uint32_t data_bits = 8;
  uint32_t stop_bits = 1;
  friend bool operator==(const TraceLine&, const TraceLine&) = default;
};

struct TraceEvent {
  enum class Kind { kOpen, kClose, kLine, kHost, kReceiver, kSilence, kVanish };
  Kind kind = Kind::kOpen;
  int64_t delta_us = 0;        // since the previous event
  std::vector<uint8_t> bytes;  // kHost (unless hashed), kReceiver
  // kHost with its bytes left out: their count and SHA-256 (lower-case hex).
  bool hashed = false;
  size_t length = 0;
  std::string sha256;
  TraceLine line;  // kLine
  friend bool operator==(const TraceEvent&, const TraceEvent&) = default;

  // The number of bytes of a kHost or kReceiver event.
  size_t size() const { return hashed ? length : bytes.size(); }
};

struct TraceHeader {
  int version = kTraceVersion;
  std::string program;  // "quern-sim 1.0.0"
  std::string date;     // "2027-01-02T00:03:57Z"
  std::string adapter;  // empty: unknown
  // Empty: unknown.
  std::string receiver_family;
  std::string receiver_serial;
  std::string receiver_firmware;
  bool firmware_omitted = false;
  friend bool operator==(const TraceHeader&, const TraceHeader&) = default;
};

struct Trace {
  TraceHeader header;
  std::vector<TraceEvent> events;
  friend bool operator==(const Trace&, const Trace&) = default;
};

// The text of a trace, as laid out above.
std::string PrintTrace(const Trace& trace);
// One event's line without its newline, e.g. "+1500 recv 06".
std::string PrintEvent(const TraceEvent& event);

// Reads a trace. Errors (kFormat) name the line: "trace line 7: bad hex byte
// "0G"", "trace line 1: not a trace (want "quern-trace 1")", "trace: cut short
// (no end line)".
Result<Trace> ParseTrace(std::string_view text);

// "none", "odd", "even"; ParseParityName gives -1 for any other text.
const char* ParityName(int32_t parity);
int32_t ParseParityName(std::string_view name);

// The same trace with the firmware left out: every host event that holds a
// monitor write packet (STX, status, command 0x80, ...) keeps only its count
// and SHA-256, and the header says so.
Trace OmitFirmware(Trace trace);

}  // namespace quern::sim

#endif  // QUERN_SIM_TRACE_H_

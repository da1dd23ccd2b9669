/*
 * Collects the events of one line as they are reported and turns their absolute times into gaps.
 * Each event goes through Add, which alone moves the clock, except the open and close that a
 * device-side recorder makes up itself. Host also works out what nobody reports to it: a changed
 * line setting, and a silence when the receiver has not answered.
 */
#include "sim/trace_recorder.h"

#include <algorithm>
#include <utility>

namespace quern::sim {

using Kind = TraceEvent::Kind;

TraceRecorder::TraceRecorder(TraceHeader header, int32_t no_parity_bit, int64_t start_us, Side side)
    : no_parity_bit_(no_parity_bit), side_(side), last_us_(start_us) {
  trace_.header = std::move(header);
  if (side == Side::kHost) return;
  TraceEvent open;
  open.kind = Kind::kOpen;
  trace_.events.push_back(open);
}

void TraceRecorder::Add(TraceEvent event, int64_t at_us) {
  // A time before the last event counts as no gap and leaves the clock alone: after 1000, an event
  // at 900 gets +0 and one at 1200 gets +200.
  event.delta_us = std::max<int64_t>(at_us - last_us_, 0);
  last_us_ = std::max(at_us, last_us_);
  trace_.events.push_back(std::move(event));
}

void TraceRecorder::Host(std::span<const uint8_t> bytes, const HostSetting& host, int64_t now_us) {
  if (bytes.empty()) return;
  // The silence takes the whole gap, so the events after it get +0: with the last event at 5000000
  // and a write at 6000400, this gives "+1000400 silence" and then "+0 host".
  if (!answered_ && now_us - last_us_ >= kSilenceUs) {
    TraceEvent silence;
    silence.kind = Kind::kSilence;
    Add(silence, now_us);
  }
  TraceLine line;
  line.baud = host.baud;
  line.parity = host.parity_exact || host.parity == kParityOdd ? host.parity : no_parity_bit_;
  if (!have_line_ || line != line_) {
    TraceEvent e;
    e.kind = Kind::kLine;
    e.line = line;
    Add(e, now_us);
    line_ = line;
    have_line_ = true;
  }
  TraceEvent e;
  e.kind = Kind::kHost;
  e.bytes.assign(bytes.begin(), bytes.end());
  Add(std::move(e), now_us);
  answered_ = false;
}

void TraceRecorder::Receiver(std::span<const uint8_t> bytes, int64_t now_us) {
  if (bytes.empty()) return;
  TraceEvent e;
  e.kind = Kind::kReceiver;
  e.bytes.assign(bytes.begin(), bytes.end());
  Add(std::move(e), now_us);
  answered_ = true;
}

// An event that carries nothing but its kind and time.
static TraceEvent Marker(TraceEvent::Kind kind) {
  TraceEvent e;
  e.kind = kind;
  return e;
}

void TraceRecorder::Vanish(int64_t now_us) { Add(Marker(Kind::kVanish), now_us); }

void TraceRecorder::Opened(int64_t now_us) { Add(Marker(Kind::kOpen), now_us); }

void TraceRecorder::Closed(int64_t now_us) { Add(Marker(Kind::kClose), now_us); }

void TraceRecorder::Silence(int64_t now_us) {
  Add(Marker(Kind::kSilence), now_us);
  // Keeps the next Host call from adding a second silence for the same wait.
  answered_ = true;  // already recorded
}

Trace TraceRecorder::Finish(int64_t now_us) const {
  // Works on a copy, so recording can go on afterwards and the added close never lands in the
  // recorder's own trace.
  Trace t = trace_;
  if (side_ == Side::kHost) return t;
  TraceEvent close;
  close.kind = Kind::kClose;
  close.delta_us = std::max<int64_t>(now_us - last_us_, 0);
  t.events.push_back(close);
  return t;
}

}  // namespace quern::sim

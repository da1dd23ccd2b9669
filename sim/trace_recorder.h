// Builds a trace (trace.h) from what a runner sees on its line, as it
// happens. Times are microseconds on one monotonic clock, never going back.
//
// A host setting seen on a pseudo-terminal (rate and PARODD only) is recorded
// as odd parity when PARODD shows and as `no_parity_bit` (the parity that "no
// parity bit seen" stands for) otherwise, with 8 data bits and 1 stop bit. A
// line event is recorded before the first host bytes at a new setting. When
// the host writes again after kSilenceUs or more without an answer (its read
// timed out: a second by its clock, a little less by ours), a silence is
// recorded just before it.
#ifndef QUERN_SIM_TRACE_RECORDER_H_
#define QUERN_SIM_TRACE_RECORDER_H_

#include <cstdint>
#include <span>

#include "sim/line_engine.h"
#include "sim/trace.h"

namespace quern::sim {

inline constexpr int64_t kSilenceUs = 900'000;  // the host's read time-out of 1 s, less slack

class TraceRecorder {
 public:
  // Starts the trace at time `start_us`. A recorder on the device's side
  // (which sees no opens or closes) starts it with an open event and Finish
  // ends it with a close; one on the host's side records them as they come.
  enum class Side { kDevice, kHost };
  TraceRecorder(TraceHeader header, int32_t no_parity_bit, int64_t start_us,
                Side side = Side::kDevice);

  void Host(std::span<const uint8_t> bytes, const HostSetting& host, int64_t now_us);
  void Receiver(std::span<const uint8_t> bytes, int64_t now_us);
  void Vanish(int64_t now_us);
  // For a recorder on the host's side, which sees them: the host opened or
  // closed the line, or its read timed out.
  void Opened(int64_t now_us);
  void Closed(int64_t now_us);
  void Silence(int64_t now_us);
  // The trace so far (on the device's side ended with a close at now_us).
  Trace Finish(int64_t now_us) const;

 private:
  void Add(TraceEvent event, int64_t at_us);

  Trace trace_;
  int32_t no_parity_bit_;
  Side side_;
  int64_t last_us_;
  bool have_line_ = false;
  TraceLine line_;
  bool answered_ = true;  // the receiver spoke since the host's last bytes
};

}  // namespace quern::sim

#endif  // QUERN_SIM_TRACE_RECORDER_H_

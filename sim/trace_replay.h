// Plays a trace back as the receiver.
//
// The host must do again exactly what the trace recorded: its bytes, taken as
// one stream however they are cut into chunks, must equal the recorded host
// events (or, for an event left out, have its count and SHA-256), and its line
// setting must change where and as the trace's line events say. After each
// host event is complete, the receiver events that follow it are answered, each
// its recorded time after the one before it, times `speed` (0: at once). A
// recorded silence is not answered, so the host's time-out and retry happen
// again; a recorded vanish hangs the line up. open, close and silence events
// are not checked (a pseudo-terminal shows no opens or closes).
//
// Line settings seen on a pseudo-terminal (HostSetting with !parity_exact)
// match a recorded setting of the same rate whose parity is odd exactly when
// PARODD shows; an exact setting must be equal in rate and parity.
//
// The first difference ends the replay: error() then says which event, what
// was expected, what came and the first differing byte, e.g. "replay: event
// 14 (line 20): expected host 02 00 82 ..., got host 02 00 83 ...; byte 2
// differs: expected 82, got 83". Bytes after the last event are a
// difference too.
#ifndef QUERN_SIM_TRACE_REPLAY_H_
#define QUERN_SIM_TRACE_REPLAY_H_

#include <optional>

#include "base/error.h"
#include "base/sha256.h"
#include "sim/line_engine.h"
#include "sim/trace.h"

namespace quern::sim {

class TraceReplayer : public LineEngine {
 public:
  TraceReplayer(Trace trace, double speed);

  std::vector<Answer> Feed(std::span<const uint8_t> bytes, const HostSetting& host,
                           int64_t now_ms) override;
  void AdvanceTo(int64_t) override {}
  int64_t NextEventMs() const override { return -1; }
  bool Hears(const HostSetting& host) const override;
  std::string State() const override;
  // Failed, or every event played.
  bool Over() const override;

  // The first difference, if any.
  const std::optional<Error>& failure() const { return failed_; }
  // Events played so far, and in all.
  size_t played() const { return next_; }
  size_t total() const { return trace_.events.size(); }
  const Trace& trace() const { return trace_; }

 private:
  bool Matches(const TraceLine& line, const HostSetting& host) const;
  void SkipMarkers();
  void Fail(const std::string& expected, const std::string& got, const std::string& detail = "");
  bool TakeBytes(std::span<const uint8_t> bytes, size_t& at, std::vector<Answer>& out);
  void AnswerFollowing(std::vector<Answer>& out);

  Trace trace_;
  double speed_;
  size_t next_ = 0;    // the next event to play
  size_t offset_ = 0;  // bytes of it already received (host events)
  Sha256 hash_;        // of those bytes, for an event left out
  bool vanished_ = false;
  bool have_line_ = false;
  TraceLine line_;
  std::optional<Error> failed_;
};

}  // namespace quern::sim

#endif  // QUERN_SIM_TRACE_REPLAY_H_

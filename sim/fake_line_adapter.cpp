/*
 * Turns each write on the scripted line into one call of the receiver's Feed and injects the
 * answers before the responder returns. The clock it shares with Advance moves by the wire time
 * first, so the receiver sees the write at its end.
 */
#include "sim/fake_line_adapter.h"

#include <algorithm>

#include "sim/line_model.h"

namespace quern::sim {

struct FakeLineSim::State {
  SimReceiver& sim;
  int64_t now = 0;
};

FakeLineSim::FakeLineSim(SimReceiver& sim, FakeLine& line)
    : state_(std::make_shared<State>(State{sim, 0})) {
  // Captures the shared state, not this, so the responder still works after the FakeLineSim is
  // gone, as AttachToFakeLine needs.
  line.SetResponder([state = state_](std::span<const uint8_t> written, FakeLine& l) {
    if (l.opens().empty()) return;
    const PortConfig& config = l.opens().back();
    HostSetting host = HostSetting::Exact(config);
    state->now += std::max<int64_t>(1, WireTimeMs(written.size(), WireFormat::Of(config)));
    std::vector<Answer> answers = state->sim.Feed(written, host, state->now);
    if (answers.empty()) {
      state->now += kHostReadTimeoutMs;
      state->sim.AdvanceTo(state->now);
      return;
    }
    for (Answer& a : answers) {
      // An answer delayed 1300 ms becomes a silence, then its bytes, and the clock gains 1000 ms.
      if (a.delay_ms >= kHostReadTimeoutMs) {
        l.InjectSilence();
        state->now += kHostReadTimeoutMs;
      }
      l.Inject(std::move(a.bytes));
    }
  });
}

void FakeLineSim::Advance(int64_t ms) {
  state_->now += ms;
  state_->sim.AdvanceTo(state_->now);
}

int64_t FakeLineSim::now_ms() const { return state_->now; }

void AttachToFakeLine(SimReceiver& sim, FakeLine& line) { FakeLineSim attached(sim, line); }

}  // namespace quern::sim

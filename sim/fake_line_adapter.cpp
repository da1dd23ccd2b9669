/*
 * Passes what the host writes on a FakeLine to a SimReceiver and queues the answers on the line,
 * driving one virtual clock. The clock moves before the simulator sees the bytes, and moves again
 * when no answer comes or an answer is late.
 */
#include "sim/fake_line_adapter.h"

#include <algorithm>

namespace quern::sim {

int64_t WireTimeMs(size_t n, uint32_t baud, bool parity) {
  if (baud == 0) return 1;
  uint64_t bits = static_cast<uint64_t>(n) * (parity ? 11 : 10);
  // Adding baud - 1 rounds up: 10 bytes at 38400 without parity are 100 bits, or 2.6 ms, giving 3.
  return static_cast<int64_t>((bits * 1000 + baud - 1) / baud);
}

struct FakeLineSim::State {
  SimReceiver& sim;
  int64_t now = 0;
};

FakeLineSim::FakeLineSim(SimReceiver& sim, FakeLine& line)
    : state_(std::make_shared<State>(State{sim, 0})) {
  // The copied shared_ptr keeps the clock alive after the FakeLineSim is gone.
  line.SetResponder([state = state_](std::span<const uint8_t> written, FakeLine& l) {
    if (l.opens().empty()) return;
    const PortConfig& config = l.opens().back();
    HostSetting host = HostSetting::Exact(config);
    state->now += std::max<int64_t>(1, WireTimeMs(written.size(), config.baud,
                                                  config.parity != kParityNone));
    std::vector<Answer> answers = state->sim.Feed(written, host, state->now);
    if (answers.empty()) {
      state->now += kHostReadTimeoutMs;
      state->sim.AdvanceTo(state->now);
      return;
    }
    for (Answer& a : answers) {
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

// Puts a SimReceiver on a scripted FakeLine, so that monitor and front-end
// unit tests can talk to a simulated receiver in-process, with no pty, thread
// or real wait:
//
//   FakeLine line;
//   sim::SimReceiver sim(sim::SimConfig{});
//   sim::FakeLineSim attached(sim, line);
//   auto rx = Receiver::Connect("/dev/sim", 38400, 8, 1, "none", false,
//                               opener /* FakeOpener(line) */, out);
//
// The host's setting is the last PortConfig the FakeLine saw opened (exact:
// rate and parity must match); before any open the receiver hears nothing.
//
// Virtual time. The adapter keeps its own clock in milliseconds, starting at
// 0, and moves it only as the host's behaviour implies:
//   - every write takes its wire time at the host's setting (10 bits a byte,
//     11 with parity), at least 1 ms;
//   - a write that gets no answer at all (a reset, noise at a wrong setting,
//     a packet with a bad checksum, a silent fault, the host's 249 zero
//     bytes) is followed by 1 s: the host can only go on after its read
//     time-out or, after a reset, its 2-second sleep;
//   - an answer due later than the host's read time-out (a late fault) is
//     put on the line as a silence item followed by the bytes, and the clock
//     moves past the time-out.
// So a reset's reboot (500 ms) has happened by the time the host next
// talks. Advance(ms) moves the clock by hand, e.g. to let a reboot happen
// before a test looks at sim.mode() without further traffic.
#ifndef QUERN_SIM_FAKE_LINE_ADAPTER_H_
#define QUERN_SIM_FAKE_LINE_ADAPTER_H_

#include <cstdint>
#include <memory>

#include "serial/fake_serial_port.h"
#include "sim/sim_receiver.h"

namespace quern::sim {

// The host's read time-out, which a late answer misses.
inline constexpr int64_t kHostReadTimeoutMs = 1000;

// (Wire times come from the line model, sim/line_model.h.)

class FakeLineSim {
 public:
  // Sets the line's responder. `sim` and `line` must outlive the responder's
  // use (the line keeps it until another is set); this object may go away
  // earlier, the clock lives on in the responder.
  FakeLineSim(SimReceiver& sim, FakeLine& line);

  // Moves the virtual clock forward and lets due events happen.
  void Advance(int64_t ms);
  int64_t now_ms() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The same without a handle (the clock lives in the responder).
void AttachToFakeLine(SimReceiver& sim, FakeLine& line);

}  // namespace quern::sim

#endif  // QUERN_SIM_FAKE_LINE_ADAPTER_H_

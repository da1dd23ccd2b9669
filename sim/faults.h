// Seeded, reproducible faults for the simulated receiver's answers.
//
// Faults strike memory exchanges only: the read-memory (0x82) and
// write-memory (0x80) requests that the boot monitor answers, counted from 1
// in the order they arrive. These are the exchanges the host retries, so a
// run with fault rates can still succeed. ENQ tests, the normal firmware's
// queries, the mode and line-speed commands, jump and reset are never faulted.
//
// Kinds, as the host sees them:
//   corrupt    the answer arrives with one byte altered: a framed reply with
//              one of its data or checksum bytes changed (bad checksum), an
//              ACK as another byte ("ack not received"). The request is done.
//   lose-ack   the request is done but its answer (ACK or reply) is lost:
//              the host reads nothing for a second ("EOF").
//   wrong-ack  the request is done but the answer is the single byte NAK
//              (0x15) instead of an ACK or a reply.
//   silent     the receiver misses the request and hears nothing at all for
//              kSilentMs (a whole second); the request is not done.
//   late       the request is done and its answer comes kLateMs (1.3 s)
//              later, after the host's one-second read time-out.
//
// Fault list syntax: comma-separated items KIND:RATE or KIND:@N, e.g.
//   "corrupt:0.005,lose-ack:0.005,late:@37,silent:@3,silent:@90"
// RATE is a probability per exchange in [0, 1]; @N strikes the Nth exchange
// (N >= 1); a kind may appear several times (its @N entries add up, a later
// RATE replaces an earlier one). An empty list means no faults. When several
// kinds would strike one exchange, an @N entry wins over a rate, and among
// equals the order is silent, late, lose-ack, wrong-ack, corrupt. The dice
// are rolled for every exchange in the same order (one roll per kind with a
// rate), so a seed gives the same faults on every run.
#ifndef QUERN_SIM_FAULTS_H_
#define QUERN_SIM_FAULTS_H_

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quern::sim {

enum class FaultKind : int { kNone = -1, kSilent = 0, kLate, kLoseAck, kWrongAck, kCorrupt };
inline constexpr int kFaultKinds = 5;

inline constexpr int64_t kSilentMs = 1000;
inline constexpr int64_t kLateMs = 1300;
inline constexpr uint8_t NAK = 0x15;

// "silent", "late", "lose-ack", "wrong-ack", "corrupt" ("none" for kNone).
const char* FaultName(FaultKind kind);

struct FaultPlan {
  struct PerKind {
    double rate = 0;              // probability per exchange
    std::set<uint64_t> at;        // exchange numbers, from 1
  };
  std::array<PerKind, kFaultKinds> kinds;

  bool empty() const;
};

// Parses a fault list (above). Errors are plain, e.g.
//   unknown fault kind "flip" (known: corrupt, lose-ack, wrong-ack, silent, late)
//   bad fault rate "2" for corrupt: want a number from 0 to 1
//   bad fault position "@0" for late: want @N with N >= 1
//   bad fault item "corrupt": want KIND:RATE or KIND:@N
Result<FaultPlan> ParseFaults(std::string_view list);

// Decides the fault of each exchange, reproducibly from the seed.
class FaultDice {
 public:
  FaultDice(FaultPlan plan, uint64_t seed) : plan_(std::move(plan)), rng_(seed) {}
  // The fault of exchange number `exchange` (from 1).
  FaultKind Roll(uint64_t exchange);
  // A number in [0, n), n > 0, for choosing which byte to corrupt.
  uint64_t Pick(uint64_t n) { return rng_() % n; }

 private:
  FaultPlan plan_;
  std::mt19937_64 rng_;
};

}  // namespace quern::sim

#endif  // QUERN_SIM_FAULTS_H_

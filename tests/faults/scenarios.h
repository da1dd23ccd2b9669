// Scenarios shared by the short fault suite and the long soak: each runs the
// real programs and reports its findings through gtest assertions.
#ifndef QUERN_TESTS_FAULTS_SCENARIOS_H_
#define QUERN_TESTS_FAULTS_SCENARIOS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tests/faults/rate_table.h"

namespace quern::faults {

// The image the kill scenarios flash: two code segments, 270 records of at
// most 244 bytes (202 in segment 1 at 0, 68 in segment 2 at 0x100000).
inline constexpr uint32_t kKillCode1Size = 48 * 1024;
inline constexpr uint32_t kKillCode2Size = 16 * 1024;
// Memory exchanges of entering the monitor (family test and chip selects);
// the first record is exchange kEntryExchanges + 1.
inline constexpr int kEntryExchanges = 6;

// Where a flash is killed, and where the receiver must be found after it
// has been reset.
struct KillPoint {
  std::string name;
  std::string faults;      // -faults for the simulator ("" none)
  std::string marker;      // quern output after which it is killed
  // When set, the kill also waits until the simulator's trace shows this
  // request arrived (the one the fault leaves unanswered), so that quern
  // dies waiting for its answer.
  std::string request;
  bool after_silence = false;  // the simulator is deaf for a second at the kill
  enum class Boots { kMonitor, kNormal, kEither } boots = Boots::kEither;
};

// The progress marker of record `k` (from 1) of the kill image.
std::string RecordMarker(int k);
// Record k (from 1) killed while its write goes unanswered: the records
// before it are written, it is not.
KillPoint KillAtRecord(int k);
// A fixed set: during the monitor entry, at the first record (address 0 not
// yet written), during the final write-back at address 0, and while the
// receiver reboots.
std::vector<KillPoint> FixedKillPoints();
// `n` points at records drawn from the seed, some free-running (the kill
// lands wherever the flash has got to).
std::vector<KillPoint> RandomKillPoints(int n, uint64_t seed);

// Flashes, kills quern with SIGKILL at the point, then: a new quern finds
// the receiver and resets it from its console; the next quern -f finds it
// where the point says it boots and completes; the memory equals the image.
void RunKillPoint(const KillPoint& point, const std::string& dir);

// Flashes through one late write acknowledgement at exchange `late` and a
// refused write three exchanges later, checks from the simulator's trace
// that the refused write is the record after the late one, and that the
// flash either completes with the memory equal to the image or fails with a
// clear error.
void RunLateAckThenRefusal(int late, bool pace, const std::string& dir);

// Runs the rate table, prints it, and asserts that no run reported success
// with wrong memory or file contents and that every failure was clear.
void RunAndCheckRateTable(const TableConfig& config, const std::string& dir);

}  // namespace quern::faults

#endif  // QUERN_TESTS_FAULTS_SCENARIOS_H_

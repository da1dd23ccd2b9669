// The fault suite's own pieces, on top of the test kit: fault lists and the
// table of outcomes under seeded fault rates.
#ifndef QUERN_TESTS_FAULTS_RATE_TABLE_H_
#define QUERN_TESTS_FAULTS_RATE_TABLE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "dotx/dotx.h"
#include "tests/kit/files.h"
#include "tests/kit/firmware.h"
#include "tests/kit/process.h"
#include "tests/kit/programs.h"
#include "tests/kit/scratch_dir.h"
#include "tests/kit/sim_process.h"

namespace quern::faults {

// A quern run: long enough for a small flash through many one-second faults.
inline constexpr int kQuernRunMs = kit::kProgramRunMs;

// -faults list that strikes, per memory exchange, with probability `rate`
// in all, shared evenly by the five kinds.
std::string FaultSpecForRate(double rate);

// Outcomes of flashes and captures at one fault rate.
struct Tally {
  int runs = 0;
  int completed = 0;       // exit 0 and the memory (or file) equals the image
  int failed_clearly = 0;  // exit 1 with a fatal report, nothing claims success
  int wrong_success = 0;   // exit 0 but the memory (or file) differs
  int other = 0;           // anything else: crash, hang, unclear failure
  int recovered = 0;       // failed flashes that a later run on the same receiver completed
  int retries = 0;         // retry lines printed, over all runs
  std::vector<std::string> notes;  // one line per run that was not completed
};

struct RateRow {
  double rate = 0;
  Tally flash;
  Tally capture;
};

struct TableConfig {
  std::vector<double> rates;
  std::vector<uint64_t> seeds;
  uint32_t code1_size = 48 * 1024;
  uint32_t code2_size = 16 * 1024;
  // After a failed flash, how many more flashes on the same receiver (with
  // its faults still on) may try to complete it.
  int recovery_runs = 2;
};

// For each rate and seed: one flash of a new image into a simulator holding
// another, checked by saving the simulator's memory; one capture from a
// simulator holding a known image, checked against it. Errors only for
// trouble of the harness itself (a simulator that does not start).
Result<std::vector<RateRow>> RunRateTable(const TableConfig& config, const std::string& dir);
// The table as text, one row per rate.
std::string FormatTable(const std::vector<RateRow>& rows, size_t seeds);

}  // namespace quern::faults

#endif  // QUERN_TESTS_FAULTS_RATE_TABLE_H_

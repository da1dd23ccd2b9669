// Programs run to their end with their peak resident memory measured, for
// the benchmarks that weigh whole processes.
//
// A child's peak resident memory (ru_maxrss) starts from that of the process
// it was forked from: a program started by a benchmark that has filled its
// memory would report the benchmark's size. So the programs start from a
// small launcher process, forked before anything grows the caller, which
// spawns each one (posix_spawn) and reports its end and peak back over a pipe.
//
// Implemented for POSIX systems (measured_run_posix.cpp).
#ifndef QUERN_TESTS_KIT_MEASURED_RUN_H_
#define QUERN_TESTS_KIT_MEASURED_RUN_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/kit/process.h"

namespace quern::kit {

struct MeasuredRun {
  ExitInfo exit;
  long long peak_rss_bytes = 0;  // the program's own peak resident memory
};

class MeasuredRunner {
 public:
  // Forks the launcher. Call it first in main(), before the caller grows.
  static Result<std::unique_ptr<MeasuredRunner>> Start();
  // Ends the launcher.
  ~MeasuredRunner();
  MeasuredRunner(const MeasuredRunner&) = delete;
  MeasuredRunner& operator=(const MeasuredRunner&) = delete;

  // Runs the program (found on PATH unless its name has a slash) with these
  // arguments, standard output to the null device and the other streams the
  // caller's, to its end. An error when it could not be started or the
  // launcher is gone.
  Result<MeasuredRun> Run(const std::vector<std::string>& argv);

 private:
  MeasuredRunner() = default;

  std::unique_ptr<Child> launcher_;
  int to_ = -1;    // requests: the arguments
  int from_ = -1;  // answers: how the program ended and its peak
};

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_MEASURED_RUN_H_

// quern-sim as a process of its own, as scripts and users start it.
#ifndef QUERN_TESTS_KIT_SIM_PROCESS_H_
#define QUERN_TESTS_KIT_SIM_PROCESS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/kit/process.h"

namespace quern::kit {

// Every wait for the simulator to start or stop is bounded by these.
inline constexpr int kSimStartMs = 10000;
inline constexpr int kSimStopMs = 10000;

// quern-sim on its own pseudo-terminal. Its standard error (the -x trace)
// goes to a file in `dir`.
class SimProcess {
 public:
  // Starts quern-sim with the extra arguments and reads the terminal's path
  // from its first line. Errors: the simulator's standard error when it
  // printed no path.
  static Result<std::unique_ptr<SimProcess>> Start(const std::string& dir,
                                                   const std::vector<std::string>& args);
  // Stops it as Stop() does, if it still runs.
  ~SimProcess();

  const std::string& pty() const { return pty_; }
  const std::string& stderr_path() const { return stderr_path_; }
  // Waits until its standard error (the -x trace) holds `text`.
  bool WaitForTrace(const std::string& text, int timeout_ms) const {
    return WaitForFileText(stderr_path_, text, timeout_ms);
  }
  // Ends it with SIGTERM (which writes its -save file) and waits for the
  // exit; an error unless it exited with status 0.
  Status Stop();

 private:
  SimProcess() = default;
  std::unique_ptr<Child> child_;
  std::string pty_;
  std::string stderr_path_;
};

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_SIM_PROCESS_H_

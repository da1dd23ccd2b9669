/*
 * Runs the simulator as a Child whose first output line, a path under /dev/, both names its
 * terminal and shows that it is up. Stopping is SIGTERM and a bounded wait, from Stop() or the
 * destructor.
 */
#include "tests/kit/sim_process.h"

#include <csignal>

#include "base/strings.h"
#include "tests/kit/files.h"
#include "tests/kit/programs.h"

namespace quern::kit {

Result<std::unique_ptr<SimProcess>> SimProcess::Start(const std::string& dir,
                                                      const std::vector<std::string>& args) {
  static int serial = 0;
  std::unique_ptr<SimProcess> sim(new SimProcess());
  sim->stderr_path_ = Sprintf("%s/.sim%d.err", dir.c_str(), ++serial);
  SpawnOptions options;
  options.argv = Argv(QuernSimPath(), args);
  options.stderr_path = sim->stderr_path_;
  auto child = Child::Spawn(options);
  if (!child) return Fail(child.error());
  sim->child_ = std::move(*child);
  auto line = sim->child_->ReadFirstLine(kSimStartMs);
  if (!line || !line->starts_with("/dev/")) {
    // Returning destroys `sim`, which stops a simulator that is still running.
    return Fail(Error::Plain("quern-sim did not start: " + FileText(sim->stderr_path_)));
  }
  sim->pty_ = *line;
  return sim;
}

SimProcess::~SimProcess() {
  // Null when Spawn() failed. After a successful Stop() the child is reaped, and both calls return
  // at once.
  if (child_) {
    child_->Signal(SIGTERM);
    child_->Wait(kSimStopMs);
  }
}

Status SimProcess::Stop() {
  child_->Signal(SIGTERM);
  auto exit = child_->Wait(kSimStopMs);
  if (!exit) return Fail(Error::Plain("quern-sim did not stop"));
  if (!exit->exited || exit->code != 0) return Fail(Error::Plain("quern-sim: " + exit->Describe()));
  return {};
}

}  // namespace quern::kit

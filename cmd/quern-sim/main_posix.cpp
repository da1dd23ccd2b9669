// quern-sim: a simulated receiver on a new pseudo-terminal.
//
// Prints the terminal's path alone as the first line of standard output,
// answers on it until SIGINT or SIGTERM, then optionally saves the memory's
// code segments as a ".X" image. Exit status: 0 after a signal, 1 when the
// simulator cannot start or save, 2 for a command-line error.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/output.h"
#include "base/strings.h"
#include "cmd/quern-sim/sim_image.h"
#include "cmd/quern-sim/sim_options.h"
#include "dotx/dotx.h"
#include "sim/pty_runner.h"
#include "sim/sim_receiver.h"

namespace quern::sim {
namespace {

void Complain(const std::string& text) { StderrOutput().Write("quern-sim: " + text + "\n"); }

// Makes (or replaces) a symbolic link at `link` to `target`. An existing
// file that is not a symbolic link is left alone.
Status MakeLink(const std::string& target, const std::string& link) {
  struct stat st;
  if (::lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      return Fail(Error::Plain(Sprintf("link %s: exists and is not a symbolic link", link.c_str())));
    }
    ::unlink(link.c_str());
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    return Fail(Error::Plain(Sprintf("link %s: %s", link.c_str(), std::strerror(errno))));
  }
  return {};
}

// Removes the link if it still points at `target`.
void RemoveLink(const std::string& target, const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) ::unlink(link.c_str());
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = ParseSimOptions(args);
  if (!parsed) {
    Complain(parsed.error().text() + " (see quern-sim -h)");
    return 2;
  }
  SimOptions& opts = *parsed;
  if (opts.help) {
    StdoutOutput().Write(SimUsage());
    return 0;
  }

  // Signals are taken by sigwait below; the runner's thread inherits the mask.
  // A script's background job starts with SIGINT ignored: undo that.
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  SimReceiver sim(opts.config);
  if (!opts.firmware.empty()) {
    if (auto ok = LoadFirmwareFile(sim, opts.firmware); !ok) {
      Complain(ok.error().text());
      return 1;
    }
  }

  PtyOptions pty_options;
  pty_options.pace = opts.pace;
  pty_options.trace = opts.trace ? &StderrOutput() : nullptr;
  auto runner = PtyRunner::Start(sim, pty_options);
  if (!runner) {
    Complain(runner.error().text());
    return 1;
  }
  const std::string path = (*runner)->slave_path();
  if (!opts.link.empty()) {
    if (auto ok = MakeLink(path, opts.link); !ok) {
      Complain(ok.error().text());
      return 1;
    }
  }
  StdoutOutput().Write(path + "\n");

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  (*runner)->Stop();
  if (!opts.link.empty()) RemoveLink(path, opts.link);

  if (!opts.save.empty()) {
    // Another signal now ends the program (the file's replacement removes
    // its temporary file first).
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    if (auto ok = SaveFirmwareFile(sim, opts.save); !ok) {
      Complain(ok.error().text());
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace quern::sim

int main(int argc, char** argv) { return quern::sim::Run(argc, argv); }

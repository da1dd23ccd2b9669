// quern-sim: a simulated receiver on a new pseudo-terminal.
//
// Prints the terminal's path alone as the first line of standard output,
// answers on it until SIGINT or SIGTERM, then optionally saves the memory's
// code segments as a ".X" image and writes the session's trace. With -replay
// it plays a trace back instead, and with -tap it stands between the host
// and a real serial device; a replay ends by itself when the trace is played
// and the host has closed the terminal. Exit status: 0 after a signal or a
// replay played to its end, 1 when the simulator cannot start or save or the
// replay differs or stopped short, 2 for a command-line error.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/output.h"
#include "base/strings.h"
#include "cmd/quern-sim/sim_image.h"
#include "cmd/quern-sim/sim_options.h"
#include "cmd/quern-sim/sim_trace_file.h"
#include "dotx/dotx.h"
#include "sim/adapter_identity.h"
#include "sim/pty_runner.h"
#include "sim/sim_receiver.h"
#include "sim/tap.h"
#include "sim/trace.h"
#include "sim/trace_recorder.h"
#include "sim/trace_replay.h"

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

// The header of a new recording: this program, the time, and the receiver
// when it is the simulated one (or the one of a replayed trace; none for a
// tapped real one).
TraceHeader RecordingHeader(const SimReceiver& sim, const Trace* replayed, bool tapped) {
  TraceHeader h;
  h.program = std::string("quern-sim ") + QUERN_VERSION;
  time_t now = ::time(nullptr);
  struct tm utc;
  char date[32] = "";
  if (::gmtime_r(&now, &utc) != nullptr) ::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);
  h.date = date;
  if (replayed != nullptr) {
    h.adapter = replayed->header.adapter;
    h.receiver_family = replayed->header.receiver_family;
    h.receiver_serial = replayed->header.receiver_serial;
    h.receiver_firmware = replayed->header.receiver_firmware;
    return h;
  }
  if (tapped) return h;  // the real receiver is not known here
  h.receiver_family = sim.family() == Family::k4400 ? "4400" : "4000";
  h.receiver_serial = sim.config().identity.serial;
  const uint32_t word = sim.ReadBE32(kConfigAddr + 20) >> 16;
  h.receiver_firmware = Sprintf("%u.%02u", word / 100, word % 100);
  return h;
}

// What a replay's end says: nothing when it was played whole.
std::optional<Error> ReplayOutcome(const TraceReplayer& replay) {
  if (replay.failure()) return replay.failure();
  if (!replay.Over()) {
    return Error::Plain(Sprintf("replay: stopped at event %zu of %zu", replay.played() + 1,
                                replay.total()));
  }
  return std::nullopt;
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
  sigaddset(&stop_signals, SIGUSR1);  // the runner ended by itself
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  SimReceiver sim(opts.config);
  if (!opts.firmware.empty()) {
    if (auto ok = LoadFirmwareFile(sim, opts.firmware); !ok) {
      Complain(ok.error().text());
      return 1;
    }
  }

  std::unique_ptr<TraceReplayer> replay;
  if (!opts.replay.empty()) {
    auto trace = ReadTraceFile(opts.replay);
    if (!trace) {
      Complain(trace.error().text());
      return 1;
    }
    replay = std::make_unique<TraceReplayer>(std::move(*trace), opts.speed);
  }
  std::unique_ptr<Tap> tap;
  if (!opts.tap.empty()) {
    auto opened = Tap::Open(opts.tap, opts.config.user.parity);
    if (!opened) {
      Complain(opened.error().text());
      return 1;
    }
    tap = std::move(*opened);
  }
  LineEngine& engine = replay ? static_cast<LineEngine&>(*replay)
                       : tap  ? static_cast<LineEngine&>(*tap)
                              : sim;

  PtyOptions pty_options;
  pty_options.pace = opts.pace;
  pty_options.trace = opts.trace ? &StderrOutput() : nullptr;
  std::unique_ptr<TraceRecorder> recorder;
  const auto start = std::chrono::steady_clock::now();
  auto now_us = [&] {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
        .count();
  };
  if (!opts.record.empty()) {
    TraceHeader header = RecordingHeader(sim, replay ? &replay->trace() : nullptr, tap != nullptr);
    if (tap) header.adapter = AdapterIdentity(opts.tap);
    recorder = std::make_unique<TraceRecorder>(header, opts.config.user.parity, 0);
    pty_options.record = recorder.get();
  }
  pty_options.on_end = [] { ::kill(::getpid(), SIGUSR1); };
  auto runner = PtyRunner::Start(engine, pty_options);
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
  int status = 0;
  if (recorder) {
    Trace trace = recorder->Finish(now_us());
    if (opts.omit_firmware) trace = OmitFirmware(std::move(trace));
    if (auto ok = WriteTraceFile(opts.record, trace); !ok) {
      Complain(ok.error().text());
      status = 1;
    }
  }
  if (replay) {
    if (auto failed = ReplayOutcome(*replay)) {
      Complain(failed->text());
      status = 1;
    }
  }

  if (!opts.save.empty()) {
    // Another signal now ends the program (the file's replacement removes
    // its temporary file first).
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    if (auto ok = SaveFirmwareFile(sim, opts.save); !ok) {
      Complain(ok.error().text());
      return 1;
    }
  }
  return status;
}

}  // namespace
}  // namespace quern::sim

int main(int argc, char** argv) { return quern::sim::Run(argc, argv); }

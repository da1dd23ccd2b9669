// quern.wasm's entry points: the quern and dotx programs as the command line
// runs them, on the page's port, output, clock and files, and the events the
// page reads instead of printed text (cmd/web/web_api.h).
#include <ctime>

#include "base/file.h"
#include "base/output.h"
#include "base/sleeper.h"
#include "cmd/dotx/dotx_cmd.h"
#include "cmd/quern/console.h"
#include "cmd/quern/line_reader.h"
#include "cmd/quern/quern_main.h"
#include "cmd/web/command_line.h"
#include "cmd/web/web_api.h"
#include "serial/page_port.h"
#include "serial/serial_port.h"

namespace quern::web {

namespace {

// The kind of a run's outcome: the page's port call that failed tells the
// port's troubles; a receiver that never answered leaves the run unconnected
// without one; an image programming cannot take is a format error.
int32_t OutcomeKind(int status, const RunEvents& events, int32_t port_failure) {
  if (status == kExitOk) return kOutcomeOk;
  if (status == kExitUsage) return kOutcomeUsage;
  switch (port_failure) {
    case kPortCancelled: return kOutcomeCancelled;
    case kPortGone: return kOutcomeDisconnected;
    case kPortNone: return kOutcomeNoPort;
    case kPortRefused: return kOutcomePortRefused;
    default: break;
  }
  if (!events.fatal) return kOutcomeFailed;
  if (!events.connected && port_failure == 0) return kOutcomeNoAnswer;
  if (events.fatal->IsFormat()) return kOutcomeBadImage;
  return kOutcomeFailed;
}

}  // namespace

extern "C" {

int32_t quern_run(const char* argv, int32_t len) {
  Output& out = StdoutOutput();
  ProgramEnv env{
      out,
      StderrOutput(),
      SystemPortOpener(),
      SystemSleeper(),
      [&out] { return OpenConsoleLineReader(kConsolePrompt, out); },
      [] { return static_cast<std::time_t>(now_ms() / 1000.0); },
  };
  RunEvents events;
  events.progress = [](uint64_t sent, uint64_t total) {
    progress(static_cast<double>(sent), static_cast<double>(total));
  };
  ForgetPagePortFailure();
  const int status = QuernMain(SplitCommandLine(argv, len), env, events);
  outcome(status, OutcomeKind(status, events, LastPagePortFailure()));
  return status;
}

int32_t dotx_run(const char* argv, int32_t len) {
  std::vector<std::string> args = SplitCommandLine(argv, len);
  if (!args.empty()) args.erase(args.begin());  // the program's name
  return DotxMain(args, StandardInput(), StdoutOutput(), StderrOutput());
}

int32_t image_verdict(const char* path, int32_t path_len, int32_t* out) {
  auto verdict = JudgeImageFile(PathOf(path, path_len));
  if (!verdict) return -1;
  out[0] = verdict->stale_checksums;
  switch (verdict->address_zero.state) {
    case AddressZero::kOk: out[1] = kAddressZeroOk; break;
    case AddressZero::kNone: out[1] = kAddressZeroNone; break;
    case AddressZero::kShort: out[1] = kAddressZeroShort; break;
  }
  out[2] = static_cast<int32_t>(verdict->address_zero.short_bytes);
  out[3] = verdict->Writable() ? 1 : 0;
  return 0;
}

}  // extern "C"

}  // namespace quern::web

// quern.wasm's entry points: the quern and dotx programs as the command line
// runs them, on the page's port, output, clock and files, and the events the
// page reads instead of printed text (cmd/web/web_api.h).
#include <ctime>

#include "base/file.h"
#include "base/output.h"
#include "base/sleeper.h"
#include "cmd/dotx/dotx_cmd.h"
#include "dotx/dotx.h"
#include "cmd/quern/console.h"
#include "cmd/quern/line_reader.h"
#include "cmd/quern/quern_main.h"
#include "cmd/web/command_line.h"
#include "cmd/web/jobs.h"
#include "cmd/web/web_api.h"
#include "serial/page_port.h"
#include "serial/serial_port.h"

namespace quern::web {

namespace {

// The line-reader lambda captures the output as a pointer copied by value, so it stays valid after
// this function has returned and its locals are gone. The clock lambda divides the page's
// milliseconds by 1000 and drops the fraction, so 1999 ms gives second 1.
ProgramEnv PageProgramEnv() {
  Output* out = &StdoutOutput();
  return ProgramEnv{
      *out,
      StderrOutput(),
      SystemPortOpener(),
      SystemSleeper(),
      [out] { return OpenConsoleLineReader(kConsolePrompt, *out); },
      [] { return static_cast<std::time_t>(now_ms() / 1000.0); },
  };
}

// A job's events, as the page's imports.
class PageJobEvents : public JobEvents {
 public:
  void Phase(int32_t phase) override { job_phase(phase); }
  // Byte counts cross to the page as doubles, which hold whole numbers exactly up to 2^53.
  void Progress(uint64_t done, uint64_t total) override {
    progress(static_cast<double>(done), static_cast<double>(total));
  }
  void Record(const std::string& json) override {
    receiver_record(json.data(), static_cast<int32_t>(json.size()));
  }
  void File(int32_t which, const std::string& name, std::span<const uint8_t> bytes) override {
    job_file(which, name.data(), static_cast<int32_t>(name.size()), bytes.data(),
             static_cast<int32_t>(bytes.size()));
  }
  void Compared(const Comparison& c) override {
    job_compared(static_cast<double>(c.differ), static_cast<double>(c.first),
                 static_cast<double>(c.only_a), static_cast<double>(c.only_b));
  }
  void Verdict(const ImageVerdict& v, bool writable) override {
    // The switch maps each state to its web_api.h code instead of casting the enum, so reordering
    // AddressZero's enumerators cannot change the numbers the page reads.
    int32_t zero = kAddressZeroOk;
    switch (v.address_zero.state) {
      case AddressZero::kOk: zero = kAddressZeroOk; break;
      case AddressZero::kNone: zero = kAddressZeroNone; break;
      case AddressZero::kShort: zero = kAddressZeroShort; break;
    }
    job_verdict(v.stale_checksums, zero, static_cast<int32_t>(v.address_zero.short_bytes),
                writable ? 1 : 0, v.past_memory ? 1 : 0);
  }
  void Outcome(int status, int32_t kind) override { outcome(status, kind); }
};

}  // namespace

extern "C" {

int32_t job_run(const char* argv, int32_t len) {
  ProgramEnv env = PageProgramEnv();
  PageJobEvents events;
  // One instance can serve several runs in turn, so the last run's port failure is dropped first;
  // otherwise it could be taken for this job's.
  ForgetPagePortFailure();
  // The lambda asks for the port failure when the job calls it, not now, when it has just been
  // cleared.
  JobEnv job{env, events, [] { return LastPagePortFailure(); }, ""};
  return RunJob(SplitCommandLine(argv, len), job);
}

int32_t quern_run(const char* argv, int32_t len) {
  ProgramEnv env = PageProgramEnv();
  RunEvents events;
  events.progress = [](uint64_t sent, uint64_t total) {
    progress(static_cast<double>(sent), static_cast<double>(total));
  };
  ForgetPagePortFailure();
  const int status = QuernMain(SplitCommandLine(argv, len), env, events);
  // The failure is read only after QuernMain has returned, so it covers the whole run. Unlike
  // job_run, which leaves the outcome to PageJobEvents, this function sends it itself.
  outcome(status, OutcomeKind(status, events, LastPagePortFailure()));
  return status;
}

int32_t dotx_run(const char* argv, int32_t len) {
  std::vector<std::string> args = SplitCommandLine(argv, len);
  // DotxMain takes the arguments without the name: "dotx", "info", "fw.X" becomes "info", "fw.X".
  // The check matters because erasing from an empty vector is undefined.
  if (!args.empty()) args.erase(args.begin());  // the program's name
  return DotxMain(args, StandardInput(), StdoutOutput(), StderrOutput());
}

}  // extern "C"

}  // namespace quern::web

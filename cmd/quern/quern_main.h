// The whole quern program behind main(): options, version, connecting, the
// run flow, and turning the outcome into an exit status.
#ifndef QUERN_CMD_QUERN_QUERN_MAIN_H_
#define QUERN_CMD_QUERN_QUERN_MAIN_H_

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "base/sleeper.h"
#include "cmd/quern/run_flow.h"
#include "serial/serial_port.h"

namespace quern {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFatal = 1;
inline constexpr int kExitUsage = 2;

inline constexpr const char* kVersionCredit =
    "Written by the quern developers; free to use, share and change.";

struct ProgramEnv {
  Output& out;  // standard output, written out at once
  Output& err;  // standard error
  PortOpener& opener;
  Sleeper& sleeper;
  LineReaderOpener open_line_reader;
  std::function<std::time_t()> now;  // for the fatal report
};

// The two version lines.
std::string VersionText();

// The fatal report: "YYYY/MM/DD HH:MM:SS " in local time, the text, "\n".
std::string FatalReport(std::time_t when, const std::string& text);

// Runs quern with the argument vector (program name first) and returns the
// exit status: 0 normal end, -v and -h; 1 after a fatal error (reported on
// `err`); 2 after a command-line error or when the line editor cannot start.
int QuernMain(const std::vector<std::string>& argv, ProgramEnv& env);

// What a front end that draws its own screen (the page) hears of a run
// besides its output.
struct RunEvents {
  ProgressHook progress;       // a write's progress as numbers (may be empty)
  std::optional<Error> fatal;  // set by the run: the error it ended with
  bool connected = false;      // set by the run: the receiver answered
};

// QuernMain, telling `events`.
int QuernMain(const std::vector<std::string>& argv, ProgramEnv& env, RunEvents& events);

}  // namespace quern

#endif  // QUERN_CMD_QUERN_QUERN_MAIN_H_

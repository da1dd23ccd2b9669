// The built programs as the system tests run them: where they are, a run of
// one with arguments, input and a time limit, and the shape of quern's fatal
// report.
#ifndef QUERN_TESTS_KIT_PROGRAMS_H_
#define QUERN_TESTS_KIT_PROGRAMS_H_

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/kit/process.h"

namespace quern::kit {

// A run of quern or dotx: long enough for a small flash through many
// one-second faults.
inline constexpr int kProgramRunMs = 120000;

// Paths of the built programs (compile definitions of the kit).
const std::string& QuernPath();
const std::string& QuernSimPath();
const std::string& DotxPath();

// Runs the program at `path` (QuernPath(), DotxPath(), ...) with these
// arguments in `cwd` (which also takes its output files for the time of the
// run), standard input `input` when given (else the null device), to its end
// or kProgramRunMs.
Result<Ran> RunProgram(const std::string& path, const std::vector<std::string>& args,
                       const std::string& cwd, const std::optional<std::string>& input = std::nullopt);

// quern's fatal report: a local date and time, one line of text, nothing else.
bool IsFatalReport(const std::string& err);
// The text of a fatal report (after its 20-character stamp).
std::string FatalText(const std::string& err);

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_PROGRAMS_H_

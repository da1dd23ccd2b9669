/*
 * Gives the tests the built programs' paths, fixed at compile time, and runs one through
 * RunToEnd(), with `cwd` doubling as its scratch folder. The report helpers then judge the
 * captured standard error.
 */
#include "tests/kit/programs.h"

#include <regex>

namespace quern::kit {

const std::string& QuernPath() {
  static const std::string path = QUERN_PATH;
  return path;
}

const std::string& QuernSimPath() {
  static const std::string path = QUERN_SIM_PATH;
  return path;
}

const std::string& DotxPath() {
  static const std::string path = DOTX_PATH;
  return path;
}

Result<Ran> RunProgram(const std::string& path, const std::vector<std::string>& args,
                       const std::string& cwd, const std::optional<std::string>& input) {
  SpawnOptions options;
  options.argv = Argv(path, args);
  options.cwd = cwd;
  return RunToEnd(options, cwd, kProgramRunMs, input);
}

bool IsFatalReport(const std::string& err) {
  static const std::regex report(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\n]+\n$)");
  return std::regex_match(err, report);
}

std::string FatalText(const std::string& err) {
  // The stamp "dddd/dd/dd dd:dd:dd " takes 10 + 1 + 8 + 1 = 20 characters; text no longer than
  // that is kept whole.
  std::string text = err.size() > 20 ? err.substr(20) : err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace quern::kit

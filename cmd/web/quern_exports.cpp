// quern.wasm's entry points: the quern and dotx programs as the command line
// runs them, on the page's port, output, clock and files (cmd/web/web_api.h).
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
#include "serial/serial_port.h"

namespace quern::web {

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
  return QuernMain(SplitCommandLine(argv, len), env);
}

int32_t dotx_run(const char* argv, int32_t len) {
  std::vector<std::string> args = SplitCommandLine(argv, len);
  if (!args.empty()) args.erase(args.begin());  // the program's name
  return DotxMain(args, StandardInput(), StdoutOutput(), StderrOutput());
}

}  // extern "C"

}  // namespace quern::web

// quern: firmware tool for the boot monitor of old GPS receivers.
#include <ctime>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/sleeper.h"
#include "cmd/quern/console.h"
#include "cmd/quern/line_reader.h"
#include "cmd/quern/quern_main.h"
#include "serial/serial_port.h"

int main(int argc, char** argv) {
  // A failed write of either is ignored: a full terminal must not stop a
  // flash half-way.
  quern::Output& out = quern::StdoutOutput();
  quern::ProgramEnv env{
      out,
      quern::StderrOutput(),
      quern::SystemPortOpener(),
      quern::SystemSleeper(),
      [&out] { return quern::OpenConsoleLineReader(quern::kConsolePrompt, out); },
      [] { return std::time(nullptr); },
  };
  return quern::QuernMain(std::vector<std::string>(argv, argv + argc), env);
}

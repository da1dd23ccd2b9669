/*
 * Passes the arguments and standard streams to DotxMain; the start offset also copes with an argc
 * of 0.
 */
#include <string>
#include <vector>

#include "base/file.h"
#include "base/output.h"
#include "cmd/dotx/dotx_cmd.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quern::DotxMain(args, quern::StandardInput(), quern::StdoutOutput(),
                         quern::StderrOutput());
}

// Standard output and error on POSIX systems: the streams as they are.
#include "base/output.h"

namespace quern {

FileOutput& StdoutOutput() {
  static FileOutput out(stdout, "standard output");
  return out;
}

FileOutput& StderrOutput() {
  static FileOutput out(stderr, "standard error");
  return out;
}

}  // namespace quern

#include "base/output.h"

#include <cstdarg>

#include "base/strings.h"

namespace quern {

void Output::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VSprintf(format, args);
  va_end(args);
  if (!text.empty()) Write(text);
}

void FileOutput::Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

Output& StdoutOutput() {
  static FileOutput out(stdout);
  return out;
}

}  // namespace quern

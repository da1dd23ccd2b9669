#include "base/output.h"

#include <cstdarg>

namespace quern {

void Output::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(n));
    Write(text);
  }
  va_end(args);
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

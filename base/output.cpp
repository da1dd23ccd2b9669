/*
 * Formats messages and sends each through a stdio stream with a flush, remembering the first
 * failure for status().
 */
#include "base/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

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
  // Cleared so that an error left by an earlier call is not reported as the reason; a failure that
  // sets none is reported as EIO.
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), file_) == text.size();
  // The flush stands left of && so that it runs even after a short write.
  ok = std::fflush(file_) == 0 && ok;
  if (ok) return;
  int err = errno != 0 ? errno : EIO;
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = Error::Plain("write " + name_ + ": " + std::strerror(err));
}

Status FileOutput::status() const {
  std::lock_guard lock(mutex_);
  if (failure_) return Fail(*failure_);
  return {};
}

FileOutput& StdoutOutput() {
  static FileOutput out(stdout, "standard output");
  return out;
}

FileOutput& StderrOutput() {
  static FileOutput out(stderr, "standard error");
  return out;
}

}  // namespace quern

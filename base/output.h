// The seam in front of standard output.
//
// Every message that quern prints on standard output goes through an Output,
// so that tests can capture it. The real one writes each message out at once
// (no buffering in the program), which progress lines ending in "\r" rely on.
#ifndef QUERN_BASE_OUTPUT_H_
#define QUERN_BASE_OUTPUT_H_

#include <cstdio>
#include <string>
#include <string_view>

#include "base/strings.h"

namespace quern {

class Output {
 public:
  virtual ~Output() = default;
  // Writes the text as it is.
  virtual void Write(std::string_view text) = 0;
  // printf-style convenience over Write.
  void Printf(const char* format, ...) QUERN_PRINTF_FORMAT(2, 3);
};

// Writes to a stdio stream and flushes after every message.
class FileOutput : public Output {
 public:
  explicit FileOutput(std::FILE* file) : file_(file) {}
  void Write(std::string_view text) override;

 private:
  std::FILE* file_;
};

// The process's standard output, shared by the whole program.
Output& StdoutOutput();

// Collects everything written, for tests.
class StringOutput : public Output {
 public:
  void Write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }
  void Clear() { text_.clear(); }

 private:
  std::string text_;
};

}  // namespace quern

#endif  // QUERN_BASE_OUTPUT_H_

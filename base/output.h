// The seam in front of standard output and standard error.
//
// Every message that the programs print goes through an Output, so that
// tests can capture it. The real one writes each message out at once (no
// buffering in the program), which progress lines ending in "\r" rely on.
#ifndef QUERN_BASE_OUTPUT_H_
#define QUERN_BASE_OUTPUT_H_

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quern {

class Output {
 public:
  virtual ~Output() = default;
  // Writes the text as it is.
  virtual void Write(std::string_view text) = 0;
  // printf-style convenience over Write.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Writes to a stdio stream and flushes after every message.
//
// A failed write does not stop the program: Write() has nowhere to report
// it, and a program whose real work is elsewhere (quern's is the receiver)
// must not stop half-way because its terminal is full. The first failure is
// kept instead, so that a program whose output is its result can check
// status() once it has written everything, and fail. Safe to use from
// several threads.
class FileOutput : public Output {
 public:
  // `name` is used in the error text, e.g. "standard output".
  explicit FileOutput(std::FILE* file, std::string name = "output")
      : file_(file), name_(std::move(name)) {}
  void Write(std::string_view text) override;

  // Success, or the first failed write or flush so far:
  // "write NAME: reason", e.g. "write standard output: No space left on device".
  Status status() const;

 private:
  std::FILE* file_;
  std::string name_;
  mutable std::mutex mutex_;
  std::optional<Error> failure_;  // the first one; guarded by mutex_
};

// The process's standard output and standard error, each shared by the
// whole program.
FileOutput& StdoutOutput();
FileOutput& StderrOutput();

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

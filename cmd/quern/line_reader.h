// Where the console gets its lines: the line editor on a terminal, plain
// lines from a pipe or file, or a script in tests.
#ifndef QUERN_CMD_QUERN_LINE_READER_H_
#define QUERN_CMD_QUERN_LINE_READER_H_

#include <signal.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/output.h"

namespace quern {

class LineReader {
 public:
  virtual ~LineReader() = default;
  // Shows the prompt and returns one line without its line end. Fails with
  // Error::Eof() at the end of input and with the plain error "interrupt"
  // when the user pressed the interrupt key.
  virtual Result<std::string> ReadLine() = 0;
};

// Lines given up front, then end of input (or an interrupt, if asked for).
// Prints the prompt to `out` before each line, like the real readers.
class ScriptedLineReader : public LineReader {
 public:
  ScriptedLineReader(std::deque<std::string> lines, Output& out, std::string prompt)
      : lines_(std::move(lines)), out_(out), prompt_(std::move(prompt)) {}
  void EndWithInterrupt() { interrupt_ = true; }
  Result<std::string> ReadLine() override;

 private:
  std::deque<std::string> lines_;
  Output& out_;
  std::string prompt_;
  bool interrupt_ = false;
};

// Plain lines from a stream, not echoed; the prompt goes to `out`. Reads the
// stream's descriptor a byte at a time (no stdio buffering), so nothing after
// the line is taken from the input. A carriage return ending the line is dropped.
class StreamLineReader : public LineReader {
 public:
  StreamLineReader(std::FILE* in, Output& out, std::string prompt)
      : in_(in), out_(out), prompt_(std::move(prompt)) {}
  Result<std::string> ReadLine() override;

 private:
  std::FILE* in_;
  Output& out_;
  std::string prompt_;
};

// Catches the interrupt key while a line is read by the readers below, so
// that the wait for a key ends (the read fails with "interrupt") instead of
// the process. Outside the waits for a key the interrupt is held back; one
// that comes after the last key of the line was read is not the reader's: it
// goes to the process's own handling (by default the end of the process) when
// the guard goes. An interrupt that the process ignores stays ignored, and the
// signal handling and mask of before come back when the guard goes. One guard
// at a time, on the thread that reads.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  bool active_ = false;
  struct sigaction old_action_ {};
  sigset_t old_mask_;
};

// The console's reader for this process: the line editor (libedit, with
// in-memory recall of earlier lines and no history file) when standard input
// is a terminal, else a StreamLineReader on standard input. Fails when the
// line editor cannot be started.
Result<std::unique_ptr<LineReader>> OpenConsoleLineReader(const std::string& prompt, Output& out);

}  // namespace quern

#endif  // QUERN_CMD_QUERN_LINE_READER_H_

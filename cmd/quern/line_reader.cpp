#include "cmd/quern/line_reader.h"

#include <editline/readline.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quern {
namespace {

volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// Catches the interrupt key while a line is read, so that a blocked read
// returns instead of the process dying; the old handling comes back after.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = 0;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the read must see EINTR
    sigaction(SIGINT, &sa, &old_);
  }
  ~InterruptGuard() { sigaction(SIGINT, &old_, nullptr); }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  struct sigaction old_ {};
};

Error InterruptError() { return Error::Plain("interrupt"); }

// The editor's character source: a plain read that gives up when the
// interrupt key was pressed (EOF makes readline() return null).
int InterruptibleGetc(FILE* in) {
  for (;;) {
    unsigned char c;
    ssize_t n = ::read(fileno(in), &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    return EOF;
  }
}

class EditLineReader : public LineReader {
 public:
  explicit EditLineReader(std::string prompt) : prompt_(std::move(prompt)) {}
  ~EditLineReader() override { clear_history(); }

  Result<std::string> ReadLine() override {
    InterruptGuard guard;
    char* raw = readline(prompt_.c_str());
    if (raw == nullptr) {
      if (g_interrupted) return Fail(InterruptError());
      return Fail(Error::Eof());
    }
    std::string line(raw);
    std::free(raw);
    if (line.find_first_not_of(" \t") != std::string::npos) add_history(line.c_str());
    return line;
  }

 private:
  std::string prompt_;
};

}  // namespace

Result<std::string> ScriptedLineReader::ReadLine() {
  out_.Write(prompt_);
  if (lines_.empty()) return Fail(interrupt_ ? InterruptError() : Error::Eof());
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

Result<std::string> StreamLineReader::ReadLine() {
  out_.Write(prompt_);
  InterruptGuard guard;
  std::string line;
  for (;;) {
    int c = std::fgetc(in_);
    if (c == EOF) {
      if (g_interrupted) return Fail(InterruptError());
      if (std::ferror(in_) && errno == EINTR) {
        std::clearerr(in_);
        continue;
      }
      if (line.empty()) return Fail(Error::Eof());
      return line;  // a last line without a line end
    }
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::unique_ptr<LineReader>> OpenConsoleLineReader(const std::string& prompt,
                                                          Output& out) {
  if (!::isatty(STDIN_FILENO)) {
    return std::make_unique<StreamLineReader>(stdin, out, prompt);
  }
  // Our own handler and character source instead of the editor's signal
  // handling, which would pass the interrupt on to the whole process group.
  rl_catch_signals = 0;
  rl_getc_function = InterruptibleGetc;
  if (rl_initialize() != 0) return Fail(Error::Plain("can't start the line editor"));
  using_history();
  return std::make_unique<EditLineReader>(prompt);
}

}  // namespace quern

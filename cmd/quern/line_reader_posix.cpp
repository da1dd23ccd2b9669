#include "cmd/quern/line_reader.h"
#include "cmd/quern/interrupt_guard_posix.h"

#include <sys/select.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/quern/line_editor_posix.h"

namespace quern {
namespace {

volatile sig_atomic_t g_interrupted = 0;
// The signal mask while waiting for a key: the interrupt let through.
sigset_t g_wait_mask;

void OnInterrupt(int) { g_interrupted = 1; }

Error InterruptError() { return Error::Plain("interrupt"); }

constexpr int kEndOfInput = -1;
constexpr int kInterrupted = -2;

// One byte from fd (0 to 255), kEndOfInput at its end or on an error, or
// kInterrupted. Only the wait itself can be interrupted (pselect swaps the
// mask atomically), so the key is seen however late it comes. pselect rather
// than ppoll: macOS has no ppoll, and its poll() refuses terminals.
int ReadByte(int fd) {
  for (;;) {
    if (g_interrupted) return kInterrupted;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    if (::pselect(fd + 1, &readable, nullptr, nullptr, nullptr, &g_wait_mask) < 0) {
      if (errno == EINTR) continue;
      return kEndOfInput;
    }
    unsigned char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return kEndOfInput;
  }
}

// The editor's keys: the terminal's bytes, -1 at the end or on an interrupt.
int EditorKey() {
  int c = ReadByte(STDIN_FILENO);
  return c >= 0 ? c : -1;
}

class EditLineReader : public LineReader {
 public:
  // `user_mode`: the terminal's settings before the editor touched them.
  EditLineReader(std::string prompt, const termios& user_mode)
      : prompt_(std::move(prompt)), user_mode_(user_mode) {}
  ~EditLineReader() override { line_editor::ClearRecall(); }

  Result<std::string> ReadLine() override {
    InterruptGuard guard;
    // This editor shows the prompt before it takes the terminal out of line
    // mode, so keys typed at once would be echoed and edited by the terminal
    // itself. Leave line mode first, and return to the user's settings after.
    termios keys = user_mode_;
    keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &keys);
    std::optional<std::string> line = line_editor::ReadLine(prompt_);
    ::tcsetattr(STDIN_FILENO, TCSADRAIN, &user_mode_);
    if (!line) {
      if (g_interrupted) return Fail(InterruptError());
      return Fail(Error::Eof());
    }
    if (line->find_first_not_of(" \t") != std::string::npos) line_editor::AddToRecall(*line);
    return *line;
  }

 private:
  std::string prompt_;
  termios user_mode_;
};

}  // namespace

InterruptGuard::InterruptGuard() {
  g_interrupted = 0;
  sigaction(SIGINT, nullptr, &old_action_);
  sigprocmask(SIG_SETMASK, nullptr, &old_mask_);
  g_wait_mask = old_mask_;
  if (old_action_.sa_handler == SIG_IGN) return;
  active_ = true;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  sigdelset(&g_wait_mask, SIGINT);
}

InterruptGuard::~InterruptGuard() {
  if (!active_) return;
  // The old handling first, while the interrupt is still held back: one that
  // came after the last key is then delivered to it when the mask goes.
  sigaction(SIGINT, &old_action_, nullptr);
  sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
}

Result<std::string> StreamLineReader::ReadLine() {
  out_.Write(prompt_);
  InterruptGuard guard;
  std::string line;
  for (;;) {
    int c = ReadByte(fileno(in_));
    if (c == kInterrupted) return Fail(InterruptError());
    if (c == kEndOfInput) {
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
  termios user_mode {};
  if (::tcgetattr(STDIN_FILENO, &user_mode) != 0) {
    return Fail(Error::Plain(std::string("can't start the line editor: ") + std::strerror(errno)));
  }
  // Our own handler and character source instead of the editor's signal
  // handling, which would pass the interrupt on to the whole process group.
  if (auto started = line_editor::Start(EditorKey); !started) return Fail(started.error());
  return std::make_unique<EditLineReader>(prompt, user_mode);
}

}  // namespace quern

// The console's line readers on Windows: the console's own line editing and
// history (cooked input) when standard input is a console, plain lines
// otherwise. Ctrl-C while a line is read ends the read with "interrupt".
#include <atomic>
#include <string>

#include "cmd/quern/line_reader.h"

#include <io.h>
#include <windows.h>

namespace quern {
namespace {

// Set by Ctrl-C (or Ctrl-Break) while a line is read; taken by the read
// that it ends.
std::atomic<bool> g_interrupted{false};
// The thread that reads, whose waiting read the handler cancels.
std::atomic<HANDLE> g_reader{nullptr};

// Runs on a thread of its own that Windows starts for the event.
BOOL WINAPI OnControl(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;  // closing: as usual
  g_interrupted = true;
  if (HANDLE reader = g_reader.load()) ::CancelSynchronousIo(reader);
  return TRUE;
}

// Catches Ctrl-C while a line is read, so that the read ends (with
// "interrupt") instead of the process. One that comes after the last key of
// the line was read is not the reader's: when the guard goes it gets what
// Windows does by default, the end of the process. A process started with
// Ctrl-C ignored never sees the event, so it stays ignored.
class InterruptGuard {
 public:
  InterruptGuard() {
    g_interrupted = false;
    HANDLE self = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(),
                          &self, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      g_reader = self;
    }
    ::SetConsoleCtrlHandler(OnControl, TRUE);
  }
  ~InterruptGuard() {
    ::SetConsoleCtrlHandler(OnControl, FALSE);
    if (HANDLE self = g_reader.exchange(nullptr)) ::CloseHandle(self);
    if (g_interrupted.exchange(false)) ::ExitProcess(STATUS_CONTROL_C_EXIT);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;
};

Error InterruptError() { return Error::Plain("interrupt"); }

bool TakeInterrupt() { return g_interrupted.exchange(false); }

// UTF-16 from the console to the UTF-8 that the rest of the program speaks.
std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                          nullptr, nullptr);
  }
  return text;
}

// Lines from the console, edited by the console itself: arrows, the
// keys F7 and F8 for earlier lines, Ctrl-Z then Enter for the end of input.
class ConsoleLineReader : public LineReader {
 public:
  ConsoleLineReader(HANDLE in, DWORD user_mode, std::string prompt, Output& out)
      : in_(in), user_mode_(user_mode), prompt_(std::move(prompt)), out_(out) {}

  Result<std::string> ReadLine() override {
    out_.Write(prompt_);
    InterruptGuard guard;
    ::SetConsoleMode(in_, user_mode_ | ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                              ENABLE_ECHO_INPUT);
    std::wstring line;
    bool ended = false;
    for (;;) {
      wchar_t buffer[256];
      DWORD got = 0;
      BOOL ok = ::ReadConsoleW(in_, buffer, 256, &got, nullptr);
      if (TakeInterrupt()) {
        ::SetConsoleMode(in_, user_mode_);
        return Fail(InterruptError());
      }
      if (!ok || got == 0) {
        ended = true;
        break;
      }
      line.append(buffer, got);
      if (line.back() == L'\n') break;
    }
    ::SetConsoleMode(in_, user_mode_);
    if (!line.empty() && line.back() == L'\n') line.pop_back();
    if (!line.empty() && line.back() == L'\r') line.pop_back();
    // Ctrl-Z at the start of a line is the console's end of input.
    if ((ended && line.empty()) || (!line.empty() && line.front() == L'\x1a')) {
      return Fail(Error::Eof());
    }
    return Utf8(line);
  }

 private:
  HANDLE in_;
  DWORD user_mode_;
  std::string prompt_;
  Output& out_;
};

}  // namespace

Result<std::string> StreamLineReader::ReadLine() {
  out_.Write(prompt_);
  InterruptGuard guard;
  // The stream's own handle, a byte at a time: nothing after the line is
  // taken from the input, and no text mode changes the bytes.
  HANDLE in = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(in_)));
  std::string line;
  for (;;) {
    char c;
    DWORD got = 0;
    BOOL ok = in != INVALID_HANDLE_VALUE && ::ReadFile(in, &c, 1, &got, nullptr);
    if (TakeInterrupt()) return Fail(InterruptError());
    if (!ok || got == 0) {
      if (line.empty()) return Fail(Error::Eof());
      break;  // a last line without a line end
    }
    if (c == '\n') break;
    line.push_back(c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::unique_ptr<LineReader>> OpenConsoleLineReader(const std::string& prompt,
                                                          Output& out) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == nullptr || in == INVALID_HANDLE_VALUE || !::GetConsoleMode(in, &mode)) {
    return std::make_unique<StreamLineReader>(stdin, out, prompt);
  }
  return std::make_unique<ConsoleLineReader>(in, mode, prompt, out);
}

}  // namespace quern

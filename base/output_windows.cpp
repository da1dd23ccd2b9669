// Standard output and error on Windows carry exactly the bytes they carry
// elsewhere: binary mode, so no "\r" is put before "\n" (the progress line's
// own "\r" stays alone). The text is UTF-8; a console shows it as such only
// with the UTF-8 output code page, which is set while writing to it and given
// back after, since the code page belongs to the console, not to quern.
#include <fcntl.h>
#include <io.h>

#include "base/output.h"

#include <windows.h>

namespace quern {
namespace {

class WindowsStdOutput : public FileOutput {
 public:
  WindowsStdOutput(std::FILE* file, std::string name) : FileOutput(file, std::move(name)) {
    int fd = ::_fileno(file);
    ::_setmode(fd, _O_BINARY);
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    console_ = handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode);
  }

  void Write(std::string_view text) override {
    UINT old = console_ ? ::GetConsoleOutputCP() : CP_UTF8;
    if (old != CP_UTF8) ::SetConsoleOutputCP(CP_UTF8);
    FileOutput::Write(text);
    if (old != CP_UTF8) ::SetConsoleOutputCP(old);
  }

 private:
  bool console_ = false;
};

}  // namespace

FileOutput& StdoutOutput() {
  static WindowsStdOutput out(stdout, "standard output");
  return out;
}

FileOutput& StderrOutput() {
  static WindowsStdOutput out(stderr, "standard error");
  return out;
}

}  // namespace quern

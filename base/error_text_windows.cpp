/*
 * Fetches the system's message for an error code and trims it, falling back to the bare number.
 */
#include "base/error_text_windows.h"

#include <windows.h>

#include "base/strings.h"

namespace quern {

std::string WindowsErrorText(uint32_t code) {
  char* buffer = nullptr;
  // With ALLOCATE_BUFFER the call stores a pointer to memory it allocates, hence the cast and the
  // LocalFree below.
  DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text.assign(buffer, n);
  if (buffer != nullptr) ::LocalFree(buffer);
  // Messages end in "\r\n", a few in a space as well.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) return Sprintf("Windows error %u", static_cast<unsigned>(code));
  return text;
}

}  // namespace quern

// The text of a Windows error code, for the Windows implementations behind
// quern's seams (files, serial ports, the console).
#ifndef QUERN_BASE_ERROR_TEXT_WINDOWS_H_
#define QUERN_BASE_ERROR_TEXT_WINDOWS_H_

#include <cstdint>
#include <string>

namespace quern {

// The system's message for a GetLastError() code, as FormatMessage gives it in
// the user's language, without its trailing line break, e.g. "The system
// cannot find the file specified." A code without a message gives
// "Windows error N".
std::string WindowsErrorText(uint32_t code);

}  // namespace quern

#endif  // QUERN_BASE_ERROR_TEXT_WINDOWS_H_

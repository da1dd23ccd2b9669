// Text helpers shared by every layer: printf-style formatting into a
// std::string, and the two non-printf verbs that quern's messages use.
#ifndef QUERN_BASE_STRINGS_H_
#define QUERN_BASE_STRINGS_H_

#include <cstdarg>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Checks the arguments of a printf-style function against its format. The C
// library's printf is the C99 one everywhere quern builds; the Windows build
// names that flavour in QUERN_PRINTF_ARCHETYPE (MinGW's __MINGW_PRINTF_FORMAT),
// where plain `printf` would mean the old Microsoft one, which knows no %zu.
#ifndef QUERN_PRINTF_ARCHETYPE
#define QUERN_PRINTF_ARCHETYPE printf
#endif
#define QUERN_PRINTF_FORMAT(format_index, first_arg) \
  __attribute__((format(QUERN_PRINTF_ARCHETYPE, format_index, first_arg)))

namespace quern {

// printf into a std::string.
std::string Sprintf(const char* format, ...) QUERN_PRINTF_FORMAT(1, 2);
// The same with a va_list, for other printf-style functions.
std::string VSprintf(const char* format, va_list args) QUERN_PRINTF_FORMAT(1, 0);

// "% 02X" of a byte sequence: each byte as two upper-case hexadecimal digits,
// separated by single spaces ("02 00 88"). Empty input gives "".
std::string HexBytes(std::span<const uint8_t> bytes);

// "%q" of a text: the text in double quotes, with backslash escapes for the
// quote, the backslash and every byte that is not printable ASCII
// (\a \b \f \n \r \t \v, otherwise \xHH).
std::string Quote(std::string_view text);

// Text that came from outside (a receiver's names and serial number) made
// safe to print on a terminal: every control character, which a terminal
// would take as a command (C0 with ESC, DEL, and C1 whether a lone byte
// 0x80-0x9F or its two-byte UTF-8 form C2 80-C2 9F), is shown as \xHH, one
// escape per byte. Every other byte, printable ASCII, Latin-1 or UTF-8 text,
// a backslash among them, is kept as it is.
std::string VisibleText(std::string_view text);

}  // namespace quern

#endif  // QUERN_BASE_STRINGS_H_

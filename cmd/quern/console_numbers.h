// Number syntax and number texts of the monitor console.
#ifndef QUERN_CMD_QUERN_CONSOLE_NUMBERS_H_
#define QUERN_CMD_QUERN_CONSOLE_NUMBERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quern {

// The console's unsigned 32-bit numbers. A leading "$" forces base 16, a
// leading "!" base 10 (only one such character is removed); otherwise
// `base` (16 or 10) applies. The rest must be a non-empty run of digits of
// that base (a-f in either case), no sign, prefix or separator, at most
// 4294967295. Returns the value and true, or 0 and false.
struct ParsedNum {
  uint32_t value = 0;
  bool ok = false;
};
ParsedNum parseNum(std::string_view s, int base);

// A typed double: optional sign, digits with an optional fraction and an
// optional e/E exponent; or optional sign, 0x/0X, hex digits with an optional
// fraction and a mandatory p/P binary exponent; or inf/infinity with an
// optional sign, or nan, in any letter case. Rounded to nearest; a magnitude
// too large for a double is invalid (nullopt), one too small becomes zero or
// a subnormal. nan gives the NaN with the bits 0x7FF8000000000001.
std::optional<double> ParseConsoleDouble(std::string_view s);

// "%23.13e" of a double, with "+Inf", "-Inf" and "NaN" right-aligned in the
// same 23 columns.
std::string FormatDouble23(double v);

// An address taken as a signed 32-bit number, as "%08x" shows it: below
// 0x80000000 eight hex digits; from 0x80000000 up a minus sign and the
// magnitude, zero-padded to eight characters in all ("-0000008").
std::string FormatSignedAddress(uint32_t addr);

}  // namespace quern

#endif  // QUERN_CMD_QUERN_CONSOLE_NUMBERS_H_

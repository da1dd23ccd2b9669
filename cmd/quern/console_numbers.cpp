/*
 * Turns typed console text into 32-bit integers and doubles, and turns doubles and addresses back
 * into column text. Both parsers share one digit decoder. The integer parser accumulates the value
 * itself; the double parser first matches inf and nan by name, then checks the grammar with its
 * own scanner, and leaves just the conversion to strtod. Bad input comes back as an empty result,
 * with no message.
 */
#include "cmd/quern/console_numbers.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace quern {
namespace {

int DigitIn(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  } else {
    return -1;
  }
  return d < base ? d : -1;
}

// Folds `a` alone, so `b` must already be lower case.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// Skips a run of digits of the base; returns how many there were.
size_t SkipDigits(std::string_view s, size_t& i, int base) {
  size_t start = i;
  while (i < s.size() && DigitIn(s[i], base) >= 0) ++i;
  return i - start;
}

// True when the whole text is a number of the console's float syntax.
bool WellFormedNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  int base = 10;
  // i is at most s.size() here, so the unsigned subtraction cannot wrap.
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  size_t digits = SkipDigits(s, i, base);
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += SkipDigits(s, i, base);
  }
  // Counts both sides of the point together: "5." and ".5" pass, "." fails.
  if (digits == 0) return false;
  char exp_lower = base == 16 ? 'p' : 'e';
  if (i < s.size() && (s[i] | 0x20) == exp_lower) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Exponent digits are decimal even after a hexadecimal mantissa.
    if (SkipDigits(s, i, 10) == 0) return false;
  } else if (base == 16) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  return i == s.size();
}

}  // namespace

ParsedNum parseNum(std::string_view s, int base) {
  if (!s.empty() && s[0] == '$') {
    base = 16;
    s.remove_prefix(1);
  } else if (!s.empty() && s[0] == '!') {
    base = 10;
    s.remove_prefix(1);
  }
  if (s.empty()) return {};
  uint64_t n = 0;
  for (char c : s) {
    int d = DigitIn(c, base);
    if (d < 0) return {};
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Checked at each digit, so n stays below 2^36 and cannot wrap 64 bits, however long the text;
    // leading zeros cost nothing.
    if (n > UINT32_MAX) return {};
  }
  return {static_cast<uint32_t>(n), true};
}

std::optional<double> ParseConsoleDouble(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
    // nan is not tried after a sign, so "+nan" falls through to the grammar check and is refused.
    if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
      return negative ? -HUGE_VAL : HUGE_VAL;
    }
  } else if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity")) {
    return HUGE_VAL;
  } else if (EqualsIgnoreCase(body, "nan")) {
    uint64_t bits = 0x7FF8000000000001ULL;
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  if (!WellFormedNumber(s)) return std::nullopt;
  // The syntax is checked above; strtod (C locale, correctly rounded) only
  // converts. It accepts a superset, so it never stops early here.
  std::string text(s);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // ERANGE can also mean underflow; the isinf test refuses 1e400 yet lets 1e-400 through as 0.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

std::string FormatDouble23(double v) {
  if (std::isnan(v)) return Sprintf("%23s", "NaN");
  if (std::isinf(v)) return Sprintf("%23s", v > 0 ? "+Inf" : "-Inf");
  return Sprintf("%23.13e", v);
}

std::string FormatSignedAddress(uint32_t addr) {
  if (addr < 0x80000000u) return Sprintf("%08x", addr);
  uint32_t magnitude = 0u - addr;
  // The width is a minimum: 0xFFFFFFF8 gives "-0000008", but 0x80000008 has an eight-digit
  // magnitude and gives "-7ffffff8".
  return Sprintf("-%07x", magnitude);
}

}  // namespace quern

/*
 * Builds each result in a new string and keeps no state between calls. Formatting runs in two
 * passes, one to measure and one to print, and the hexadecimal escapes of both escaping functions
 * go through it. Quote judges each byte alone, while VisibleText first measures the UTF-8 sequence
 * at a non-ASCII byte, so that it can keep or escape it whole.
 */
#include "base/strings.h"

#include <cstdarg>
#include <cstdio>

namespace quern {

std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  // The measuring pass consumes its argument list, so it gets a copy and `args` is still unread
  // for the printing pass.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  // An empty result (0) and a formatting error (negative) both return "".
  if (n > 0) {
    // vsnprintf also writes a NUL: for "ab", n is 2, the buffer holds 3 bytes, and the last resize
    // drops the NUL.
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<size_t>(n));
  }
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, or a byte such as 0xE9 could be negative and print as more than two digits.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += Sprintf("\\x%02x", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {

// The length of the well-formed UTF-8 sequence that starts text[at], or 0.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    // Narrower second bytes shut out overlong forms (after E0) and surrogates (after ED).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    // Likewise overlong forms after F0, and code points past U+10FFFF after F4.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past the end of a cut-off sequence.
  if (at + n > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return n;
}

void AppendEscaped(std::string& out, std::string_view bytes) {
  for (unsigned char c : bytes) out += Sprintf("\\x%02x", c);
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        AppendEscaped(out, text.substr(i, 1));
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) {
      // A byte that is not UTF-8: a Latin-1 character, kept, or a C1 control.
      if (c <= 0x9F) {
        AppendEscaped(out, text.substr(i, 1));
      } else {
        out.push_back(static_cast<char>(c));
      }
      // Moves one byte only, so the rest of a broken sequence is judged afresh: a final E2 82
      // keeps E2, then escapes 82.
      ++i;
      continue;
    }
    // A lead of C2 means n is 2, so text[i + 1] exists.
    const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c1) {
      AppendEscaped(out, text.substr(i, n));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace quern

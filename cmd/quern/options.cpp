#include "cmd/quern/options.h"

#include <algorithm>
#include <cstdint>

#include "base/strings.h"

namespace quern {
namespace {

enum class Kind { kBool, kInt, kString };

struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
  const char* default_text;  // as shown in the listing; empty: zero value
};

// Registration order; the listing sorts by name.
constexpr OptionDef kOptionDefs[] = {
    {"b", Kind::kInt, "baud rate", "38400"},
    {"p", Kind::kString, "parity (none, even, odd)", "none"},
    {"x", Kind::kBool, "enable debug messages", ""},
    {"m", Kind::kBool, "start interactive monitor", ""},
    {"v", Kind::kBool, "show version and exit", ""},
    {"dummy", Kind::kBool, "dummy mode", ""},
    {"d", Kind::kString, "serial port device", kDefaultDevice},
    {"s", Kind::kString, "save firmware from receiver to file", ""},
    {"f", Kind::kString, "write firmware from file to receiver", ""},
};

const OptionDef* FindOption(std::string_view name) {
  for (const OptionDef& def : kOptionDefs) {
    if (name == def.name) return &def;
  }
  return nullptr;
}

bool* BoolField(QuernOptions& o, std::string_view name) {
  if (name == "x") return &o.debug;
  if (name == "m") return &o.interactiveMonitor;
  if (name == "v") return &o.showVersion;
  return &o.dummy;
}

std::string* StringField(QuernOptions& o, std::string_view name) {
  if (name == "p") return &o.parity;
  if (name == "d") return &o.device;
  if (name == "s") return &o.outFile;
  return &o.inFile;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

Result<int32_t> ParseFlagInt(std::string_view s) {
  const Error parse_error = Error::Plain("parse error");
  const Error range_error = Error::Plain("value out of range");
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Fail(parse_error);
  int base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Digits are taken left to right; a magnitude beyond 32 bits is out of
  // range at once, a bad digit before that is a parse error.
  uint64_t n = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return Fail(parse_error);
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (n > UINT32_MAX) return Fail(range_error);
  }
  if (!negative && n > static_cast<uint64_t>(INT32_MAX)) return Fail(range_error);
  if (negative && n > static_cast<uint64_t>(INT32_MAX) + 1) return Fail(range_error);
  int64_t v = negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return static_cast<int32_t>(v);
}

Result<bool> ParseFlagBool(std::string_view s) {
  for (const char* word : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == word) return true;
  }
  for (const char* word : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == word) return false;
  }
  return Fail(Error::Plain("parse error"));
}

std::string UsageText(std::string_view program) {
  std::vector<const OptionDef*> sorted;
  for (const OptionDef& def : kOptionDefs) sorted.push_back(&def);
  std::sort(sorted.begin(), sorted.end(), [](const OptionDef* a, const OptionDef* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const OptionDef* def : sorted) {
    std::string entry = std::string("  -") + def->name;
    if (def->kind == Kind::kInt) entry += " int";
    if (def->kind == Kind::kString) entry += " string";
    // A one-letter option without a kind word keeps its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    entry += def->help;
    if (def->default_text[0] != '\0') {
      if (def->kind == Kind::kString) {
        entry += " (default " + Quote(def->default_text) + ")";
      } else {
        entry += std::string(" (default ") + def->default_text + ")";
      }
    }
    text += entry + "\n";
  }
  return text;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args, std::string_view program,
                          QuernOptions& options, Output& err) {
  auto fail = [&](const std::string& message) {
    err.Write(message + "\n" + UsageText(program));
    return ParseOutcome::kBadUsage;
  };
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + arg);
    }
    ++next;
    bool has_value = false;
    std::string value;
    size_t eq = name.find('=', 1);
    if (eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      has_value = true;
      name = name.substr(0, eq);
    }
    const OptionDef* def = FindOption(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        err.Write(UsageText(program));
        return ParseOutcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (def->kind == Kind::kBool) {
      bool flag = true;
      if (has_value) {
        auto parsed = ParseFlagBool(value);
        if (!parsed) {
          return fail("invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                      ": " + parsed.error().text());
        }
        flag = *parsed;
      }
      *BoolField(options, name) = flag;
      continue;
    }
    if (!has_value && next < args.size()) {
      value = args[next++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + std::string(name));
    if (def->kind == Kind::kInt) {
      auto parsed = ParseFlagInt(value);
      if (!parsed) {
        return fail("invalid value " + Quote(value) + " for flag -" + std::string(name) + ": " +
                    parsed.error().text());
      }
      options.baudRate = *parsed;
    } else {
      *StringField(options, name) = value;
    }
  }
  return ParseOutcome::kRun;
}

}  // namespace quern

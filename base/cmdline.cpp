#include "base/cmdline.h"

#include <algorithm>

#include "base/strings.h"

namespace quern {
namespace {

// Letters count on from 10, so 'f' is 15 and 'z' 35. Any other character gives 99, above every
// base used here, so the caller's one test `d >= base` rejects it.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

Error RangeError() { return Error::Plain("value out of range"); }

// The result points into the caller's table. The first match wins if a name is listed twice.
const Flag* Find(std::span<const Flag> flags, std::string_view name) {
  for (const Flag& flag : flags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

std::unexpected<FlagError> Refuse(FlagError::Kind kind, std::string arg, std::string text) {
  return std::unexpected<FlagError>(FlagError{kind, std::move(arg), std::move(text)});
}

}  // namespace

Flag BoolFlag(std::string name, bool* target, std::string help) {
  // The default text is taken from *target now, before parsing can change it. The closure holds
  // only the pointer and writes through it later.
  Flag flag{std::move(name), Flag::Kind::kBool, "", std::move(help), *target ? "true" : "",
            nullptr};
  flag.set = [target](const std::string& value) -> Status {
    auto parsed = ParseFlagBool(value);
    if (!parsed) return Fail(parsed.error());
    *target = *parsed;
    return {};
  };
  return flag;
}

Flag IntFlag(std::string name, int32_t* target, std::string help) {
  Flag flag{std::move(name), Flag::Kind::kValue, "int", std::move(help),
            *target != 0 ? std::to_string(*target) : "", nullptr};
  flag.set = [target](const std::string& value) -> Status {
    auto parsed = ParseFlagInt(value);
    if (!parsed) return Fail(parsed.error());
    *target = *parsed;
    return {};
  };
  return flag;
}

Flag StringFlag(std::string name, std::string* target, std::string help,
                std::string value_name) {
  Flag flag{std::move(name), Flag::Kind::kValue, std::move(value_name), std::move(help),
            target->empty() ? "" : Quote(*target), nullptr};
  flag.set = [target](const std::string& value) -> Status {
    *target = value;
    return {};
  };
  return flag;
}

Flag ValueFlag(std::string name, std::string value_name, std::string help,
               std::function<Status(const std::string& value)> set) {
  return Flag{std::move(name), Flag::Kind::kValue, std::move(value_name), std::move(help), "",
              std::move(set)};
}

Flag HelpFlag(std::string name, std::string help) {
  // The empty `set` is never called: ParseFlags returns on the help kind before it reaches a call.
  return Flag{std::move(name), Flag::Kind::kHelp, "", std::move(help), "", nullptr};
}

namespace {

// An option argument taken apart: "-name", "--name", "-name=value".
struct OptionArg {
  std::string_view name;
  bool has_value = false;
  std::string value;
};

// Whether the argument is an option or "--" (a lone "-" is an operand).
bool IsOption(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// Splits an option argument other than "--" into its name and value.
std::expected<OptionArg, FlagError> SplitOption(const std::string& arg) {
  const size_t dashes = arg[1] == '-' ? 2 : 1;
  OptionArg option;
  option.name = std::string_view(arg).substr(dashes);
  if (option.name[0] == '-' || option.name[0] == '=') {
    return Refuse(FlagError::Kind::kBadSyntax, arg, "bad flag syntax: " + arg);
  }
  if (size_t eq = option.name.find('=', 1); eq != std::string_view::npos) {
    option.value = std::string(option.name.substr(eq + 1));
    option.has_value = true;
    option.name = option.name.substr(0, eq);
  }
  return option;
}

// -h and -help ask for help unless the table defines them; so does an option
// of the help kind.
bool AsksForHelp(const Flag* flag, std::string_view name) {
  if (flag == nullptr) return name == "h" || name == "help";
  return flag->kind == Flag::Kind::kHelp;
}

// Sets the option from its "=" value or, for a valued option without one,
// from the next argument (taken by advancing `next`).
std::expected<void, FlagError> SetFlag(const Flag& flag, const OptionArg& option,
                                       const std::string& arg, std::span<const std::string> args,
                                       size_t& next) {
  if (flag.kind == Flag::Kind::kBool) {
    if (auto ok = flag.set(option.has_value ? option.value : "true"); !ok) {
      return Refuse(FlagError::Kind::kBadValue, arg,
                    "invalid boolean value " + Quote(option.value) + " for -" + flag.name + ": " +
                        ok.error().text());
    }
    return {};
  }
  std::string value = option.value;
  if (!option.has_value) {
    if (next == args.size()) {
      return Refuse(FlagError::Kind::kNeedsArgument, arg, "flag needs an argument: -" + flag.name);
    }
    value = args[next++];
  }
  if (auto ok = flag.set(value); !ok) {
    return Refuse(FlagError::Kind::kBadValue, arg,
                  "invalid value " + Quote(value) + " for flag -" + flag.name + ": " +
                      ok.error().text());
  }
  return {};
}

}  // namespace

std::expected<ParsedArgs, FlagError> ParseFlags(std::span<const std::string> args,
                                                std::span<const Flag> flags, Operands operands) {
  ParsedArgs parsed;
  size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (!IsOption(arg)) {
      if (operands == Operands::kEndOptions) break;
      parsed.operands.push_back(arg);
      ++next;
      continue;
    }
    ++next;
    if (arg == "--") break;  // ends the options
    auto option = SplitOption(arg);
    if (!option) return std::unexpected(option.error());
    const Flag* flag = Find(flags, option->name);
    if (AsksForHelp(flag, option->name)) {
      parsed.help = true;
      return parsed;
    }
    if (flag == nullptr) {
      return Refuse(FlagError::Kind::kUndefined, arg,
                    "flag provided but not defined: -" + std::string(option->name));
    }
    if (auto set = SetFlag(*flag, *option, arg, args, next); !set) {
      return std::unexpected(set.error());
    }
  }
  parsed.operands.insert(parsed.operands.end(), args.begin() + static_cast<ptrdiff_t>(next),
                         args.end());
  return parsed;
}

std::string FlagUsage(std::string_view program, std::span<const Flag> flags) {
  // Sorting pointers leaves the caller's table in its own order and copies no closures.
  std::vector<const Flag*> sorted;
  for (const Flag& flag : flags) sorted.push_back(&flag);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (const Flag* flag : sorted) {
    text += "  -" + flag->name;
    if (!flag->value_name.empty()) text += " " + flag->value_name;
    // A one-letter option without a value keeps its help on the same line.
    text += flag->name.size() == 1 && flag->value_name.empty() ? "\t" : "\n    \t";
    text += flag->help;
    if (!flag->default_text.empty()) text += " (default " + flag->default_text + ")";
    text += "\n";
  }
  return text;
}

Result<FlagNumber> ParseFlagNumber(std::string_view s, uint64_t limit) {
  const Error parse_error = Error::Plain("parse error");
  FlagNumber number;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    number.negative = s[0] == '-';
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
  // Digits are taken left to right; a magnitude beyond the limit is out of
  // range at once, a bad digit before that is a parse error.
  uint64_t n = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return Fail(parse_error);
    const auto digit = static_cast<uint64_t>(d);
    if (digit > limit || n > (limit - digit) / static_cast<uint64_t>(base)) {
      return Fail(RangeError());
    }
    n = n * static_cast<uint64_t>(base) + digit;
  }
  number.magnitude = n;
  return number;
}

Result<int32_t> ParseFlagInt(std::string_view s) {
  auto number = ParseFlagNumber(s, UINT32_MAX);
  if (!number) return Fail(number.error());
  const uint64_t n = number->magnitude;
  if (!number->negative && n > static_cast<uint64_t>(INT32_MAX)) return Fail(RangeError());
  if (number->negative && n > static_cast<uint64_t>(INT32_MAX) + 1) return Fail(RangeError());
  int64_t v = number->negative ? -static_cast<int64_t>(n) : static_cast<int64_t>(n);
  return static_cast<int32_t>(v);
}

Result<uint64_t> ParseFlagUnsigned(std::string_view s, uint64_t max) {
  auto number = ParseFlagNumber(s, max);
  if (!number) return Fail(number.error());
  if (number->negative && number->magnitude != 0) return Fail(RangeError());
  return number->magnitude;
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

}  // namespace quern

// One command-line parser for every program, driven by a table of options.
//
// Rules the user sees:
// - An option is written with one or two leading dashes: "-m" and "--m" are
//   the same. Three dashes, or a name that begins with "=", is bad syntax.
// - A value follows as the next argument ("-d /dev/ttyS0", even if it begins
//   with a dash) or after "=" ("-d=/dev/ttyS0"; the value may hold "=").
// - A boolean option alone means true. It takes a value only after "="
//   ("-m=false"), one of the boolean words of ParseFlagBool, never from the
//   next argument.
// - An option given twice keeps its last value.
// - A lone "-" is an operand, not an option; "--" ends the options and every
//   argument after it is an operand.
// - Operands: with Operands::kEndOptions the first operand ends the options
//   (it and everything after it are operands); with Operands::kMixed options
//   and operands may come in any order until "--".
// - "-h" and "-help" (with any value) ask for help when the table does not
//   define those names, and so does an option of the help kind. Parsing stops
//   there: later arguments are not looked at, not even for errors.
//
// Messages (ParseFlags' FlagError::text), where NAME is the option's name
// without dashes, ARG the argument as written and "%q" a quoted value:
//   flag provided but not defined: -NAME
//   bad flag syntax: ARG
//   flag needs an argument: -NAME
//   invalid value %q for flag -NAME: REASON       (valued options)
//   invalid boolean value %q for -NAME: REASON    (booleans)
// The program decides what to print around them (the listing, its name).
#ifndef QUERN_BASE_CMDLINE_H_
#define QUERN_BASE_CMDLINE_H_

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quern {

// One option of a table. Made by the functions below, which bind it to the
// variable it sets; that variable must outlive the parse.
struct Flag {
  enum class Kind { kBool, kValue, kHelp };

  std::string name;        // without dashes
  Kind kind = Kind::kValue;
  std::string value_name;  // what the listing shows for the value ("int",
                           // "string", "rate"); empty for booleans and help
  std::string help;        // one line, no line end
  // The default as a listing shows it ("38400", "\"none\""), taken when the
  // option was made; empty when the default is the kind's zero value.
  std::string default_text;
  // Stores a value (for a boolean: "true" when alone, else the text after
  // "="). The error's text is the reason of the "invalid value" message.
  std::function<Status(const std::string& value)> set;
};

// A boolean option; its value is one of the boolean words.
Flag BoolFlag(std::string name, bool* target, std::string help);
// A signed 32-bit integer in the syntax of ParseFlagInt; value name "int".
Flag IntFlag(std::string name, int32_t* target, std::string help);
// Any text; value name "string" unless given.
Flag StringFlag(std::string name, std::string* target, std::string help,
                std::string value_name = "string");
// A value that `set` checks and stores itself (no default shown).
Flag ValueFlag(std::string name, std::string value_name, std::string help,
               std::function<Status(const std::string& value)> set);
// An option that asks for help, for a table that lists it.
Flag HelpFlag(std::string name, std::string help);

enum class Operands {
  kEndOptions,  // the first operand ends the options
  kMixed,       // options and operands in any order, until "--"
};

struct ParsedArgs {
  bool help = false;                  // help was asked for; parsing stopped there
  std::vector<std::string> operands;  // in order, "--" itself left out
};

struct FlagError {
  enum class Kind { kUndefined, kBadSyntax, kNeedsArgument, kBadValue };
  Kind kind;
  std::string arg;   // the argument as written (for kBadValue: the option's)
  std::string text;  // the message, one line without a line end
};

// Parses `args` (without the program name) against `flags`, setting the
// options' variables as it goes; on an error, options before it are set.
[[nodiscard]] std::expected<ParsedArgs, FlagError> ParseFlags(
    std::span<const std::string> args, std::span<const Flag> flags,
    Operands operands = Operands::kEndOptions);

// The usage listing: "Usage of PROGRAM:\n", then the options sorted by name,
// each "  -NAME", " VALUE_NAME" if it takes a value, then the help after a
// tab on the same line for a one-letter option without a value, else after a
// newline, four spaces and a tab; then " (default D)" where the default is
// not the zero value; then a newline.
std::string FlagUsage(std::string_view program, std::span<const Flag> flags);

// The one number syntax of every numeric option of the programs: optional
// sign, then decimal, 0x/0o/0b (either case) then hexadecimal, octal or
// binary digits, or a leading 0 for octal ("0x1F", "31", "037", "0b11111").
// Digits go left to right: a magnitude beyond `limit` is "value out of range"
// at once, a bad digit before that (or no digit) is "parse error".
struct FlagNumber {
  bool negative = false;
  uint64_t magnitude = 0;
};
Result<FlagNumber> ParseFlagNumber(std::string_view text, uint64_t limit);
// A signed 32-bit integer in that syntax. Errors (plain): "parse error",
// "value out of range" (beyond the signed 32-bit range).
Result<int32_t> ParseFlagInt(std::string_view text);
// An unsigned number of at most `max` in that syntax; a minus sign is taken
// only before zero. Errors (plain): "parse error", "value out of range"
// (negative, or above max).
Result<uint64_t> ParseFlagUnsigned(std::string_view text, uint64_t max);
// The boolean words: 1 t T TRUE true True and 0 f F FALSE false False.
// Error (plain): "parse error".
Result<bool> ParseFlagBool(std::string_view text);

}  // namespace quern

#endif  // QUERN_BASE_CMDLINE_H_

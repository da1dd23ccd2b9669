/*
 * Feeds a fuzzed argument list to one of three command-line programs' option handling and aborts
 * when the result differs from a model's. FuzzOptions decodes the bytes into a program and its
 * arguments; FuzzQuern, FuzzSim and FuzzDotx each build a ModelTable, let ModelParseArgs walk the
 * arguments, and then call the real code. The walk stops at the first error, so the order of its
 * tests decides which message is expected. Option values are compared after both sides accept the
 * line; for dotx, help and usage errors are what is checked.
 */
#include "tests/fuzz/options_fuzz_body.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/output.h"
#include "base/strings.h"
#include "cmd/dotx/dotx_cmd.h"
#include "cmd/quern-sim/sim_options.h"
#include "cmd/quern/options.h"
#include "sim/faults.h"

namespace quern {
namespace {

// Does not return on failure, so later lines may use what was tested, such as *parsed after
// has_value().
void Check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "options fuzz: %s: %s\n", what, detail.c_str());
  std::abort();
}

// ---------------------------------------------------------------------------
// The one number syntax of every numeric option of the three programs:
// [+-], then 0x/0o/0b (either case, with at least one character after it)
// or a leading 0 (octal) or decimal; digits left to right, a magnitude past
// `limit` out of range at once, a bad digit before that (or none) a syntax
// error.
struct NumberVerdict {
  // kSyntax is the default so that ModelNumber can return {} for malformed text.
  enum State { kOk, kSyntax, kRange } state = kSyntax;
  bool negative = false;
  uint64_t magnitude = 0;
  // Meant for magnitudes that fit int64_t, as those from ModelInt32 do; larger ones would not
  // survive the cast.
  int64_t Signed() const { return negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude); }
};

// Letters past f get 16 to 35 and other characters 99. The largest base in use is 16, so the
// caller's one comparison with the base rejects them all.
int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

NumberVerdict ModelNumber(std::string_view text, uint64_t limit) {
  bool negative = false;
  int base = 10;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {};
  if (text[0] == '0') {
    // A prefix needs a character after it, so 0x alone is read as a leading 0 followed by the bad
    // octal digit x, a syntax error, while 0x1F is 31 and 017 is 15. Setting bit 0x20 turns X, O
    // and B into lower case.
    const char p = text.size() >= 3 ? static_cast<char>(text[1] | 0x20) : 0;
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 8;
    // The leading 0 goes even when it is the whole number: nothing is left for the loop, and the
    // result is a valid 0.
    text.remove_prefix(p == 'x' || p == 'o' || p == 'b' ? 2 : 1);
  }
  // 128 bits wide because limit can be UINT64_MAX: n times the base could then overflow 64 bits
  // before it is compared.
  unsigned __int128 n = 0;
  for (char c : text) {
    if (Digit(c) >= base) return {};
    n = n * static_cast<unsigned>(base) + static_cast<unsigned>(Digit(c));
    // The first fault from the left decides: with a limit of 255, 300z is out of range at its
    // third digit, but 30z0 is a syntax error. This verdict leaves negative false, so a caller
    // that needs the sign must look at the text.
    if (n > limit) return {NumberVerdict::kRange};
  }
  return {NumberVerdict::kOk, negative, static_cast<uint64_t>(n)};
}

// quern -b: a signed 32-bit number.
NumberVerdict ModelInt32(std::string_view text) {
  // Digits are read against the unsigned limit and the signed bounds are applied afterwards, so
  // 3000000000z is a syntax error although 3000000000 is out of range. The bounds differ by sign:
  // -2147483648 is accepted, 2147483648 is not.
  NumberVerdict n = ModelNumber(text, UINT32_MAX);
  if (n.state == NumberVerdict::kOk && n.magnitude > (n.negative ? 1ull << 31 : uint64_t{INT32_MAX})) {
    n.state = NumberVerdict::kRange;
  }
  return n;
}

// quern-sim -b, -seed and dotx -base, -range, -fill: at most `max`, a minus
// sign only before zero.
NumberVerdict ModelUnsigned(std::string_view text, uint64_t max) {
  NumberVerdict n = ModelNumber(text, max);
  // So -0 is accepted, and -1 counts as out of range, not as bad syntax.
  if (n.state == NumberVerdict::kOk && n.negative && n.magnitude != 0) n.state = NumberVerdict::kRange;
  return n;
}
// ---------------------------------------------------------------------------

// A quoted value in a message: plain text as "text"; text with quotes,
// backslashes or characters outside printable ASCII as the programs' Quote
// escapes it (its escapes are tested where it is defined).
std::string ModelQuote(const std::string& v) {
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return Quote(v);
  }
  return "\"" + v + "\"";
}

// The spellings must match exactly: tRUE or an empty value gives nullopt, which ModelParseArgs
// reports as an error.
std::optional<bool> ModelBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

// One option of the model: its kind and, for a value, what it accepts (the
// reason of a refusal, or nothing).
struct ModelFlag {
  enum Kind { kBool, kValue, kHelp } kind;
  // Must be set for kValue, since ModelParseArgs calls it without a test; the other kinds leave it
  // null.
  std::function<std::optional<std::string>(const std::string&)> refuse;
};
using ModelTable = std::map<std::string, ModelFlag>;

struct ModelParse {
  enum { kOk, kHelp, kError } outcome = kOk;
  bool undefined_or_syntax = false;  // the error is an unknown name or bad syntax
  std::string message;
  std::string arg;  // the argument of an unknown name or bad syntax
  std::vector<std::string> operands;
  std::map<std::string, std::string> values;  // last value (booleans "true"/"false")
  std::vector<std::string> given;             // options set, in order, repeats too
};

// mixed tells whether options may follow operands. Without it the first operand ends the options,
// so in "a -x" the -x is an operand too; with it the operand is collected and the walk goes on.
ModelParse ModelParseArgs(const std::vector<std::string>& args, const ModelTable& table, bool mixed) {
  ModelParse m;
  // Returns a copy of m, so a caller can set arg and undefined_or_syntax first and then return the
  // failure in one statement.
  auto fail = [&m](std::string message) {
    m.outcome = ModelParse::kError;
    m.message = std::move(message);
    return m;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Ends the options in both modes and is itself left out of the operands.
    if (a == "--") {
      m.operands.insert(m.operands.end(), args.begin() + static_cast<std::ptrdiff_t>(i + 1), args.end());
      return m;
    }
    // An empty argument and a lone dash are operands.
    if (a.size() < 2 || a[0] != '-') {
      if (!mixed) {
        m.operands.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
        return m;
      }
      m.operands.push_back(a);
      continue;
    }
    // One dash or two mean the same. The rest may not begin with another dash or with =, so ---x
    // and -=1 are bad syntax.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      m.undefined_or_syntax = true;
      m.arg = a;
      return fail("bad flag syntax: " + a);
    }
    std::optional<std::string> value;
    // The first = splits, so -d=a=b gives d the value a=b, and -d= gives an empty value that still
    // counts as present. The value is copied out before name is cut.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // The table comes before the built-in help names, so a program can define h itself. Help ends
    // the walk at once: errors after it go unreported, while an error before it wins.
    auto it = table.find(name);
    if (it == table.end()) {
      if (name == "h" || name == "help") {
        m.outcome = ModelParse::kHelp;
        return m;
      }
      m.undefined_or_syntax = true;
      m.arg = a;
      return fail("flag provided but not defined: -" + name);
    }
    const ModelFlag& f = it->second;
    if (f.kind == ModelFlag::kHelp) {
      m.outcome = ModelParse::kHelp;
      return m;
    }
    if (f.kind == ModelFlag::kBool) {
      // A boolean takes a value only through =. In "-x false" the option is turned on, and false
      // is left as the next argument.
      std::optional<bool> on = value ? ModelBool(*value) : true;
      if (!on) return fail("invalid boolean value " + ModelQuote(*value) + " for -" + name + ": parse error");
      m.values[name] = *on ? "true" : "false";
      m.given.push_back(name);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like: "-d -x" gives d the value -x, and the
      // increment keeps it from being read again as an option.
      value = args[++i];
    }
    if (auto reason = f.refuse(*value)) {
      return fail("invalid value " + ModelQuote(*value) + " for flag -" + name + ": " + *reason);
    }
    m.values[name] = *value;
    m.given.push_back(name);
  }
  return m;
}

auto Any() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}
// The words and the reason are captured by copy, because the returned function outlives the
// parameters.
auto OneOf(std::vector<std::string> words, std::string reason) {
  return [words, reason](const std::string& v) -> std::optional<std::string> {
    for (const auto& w : words) {
      if (v == w) return std::nullopt;
    }
    return reason;
  };
}

// --- quern -----------------------------------------------------------------
std::string FuzzQuern(const std::vector<std::string>& args) {
  const ModelTable table = {
      {"b", {ModelFlag::kValue, [](const std::string& v) -> std::optional<std::string> {
               auto n = ModelInt32(v);
               if (n.state == NumberVerdict::kSyntax) return "parse error";
               if (n.state == NumberVerdict::kRange) return "value out of range";
               return std::nullopt;
             }}},
      {"p", {ModelFlag::kValue, Any()}},     {"d", {ModelFlag::kValue, Any()}},
      {"s", {ModelFlag::kValue, Any()}},     {"f", {ModelFlag::kValue, Any()}},
      {"x", {ModelFlag::kBool, nullptr}},    {"m", {ModelFlag::kBool, nullptr}},
      {"v", {ModelFlag::kBool, nullptr}},    {"dummy", {ModelFlag::kBool, nullptr}},
  };
  // The operands are not looked at afterwards: a line with some left over must still be accepted.
  const ModelParse m = ModelParseArgs(args, table, false);
  QuernOptions o;
  StringOutput err;
  const ParseOutcome outcome = ParseOptions(args, "quern", o, err);
  const std::string usage = UsageText("quern");
  if (m.outcome == ModelParse::kError) {
    Check(outcome == ParseOutcome::kBadUsage, "quern took a bad command line", m.message);
    Check(err.text() == m.message + "\n" + usage, "quern's message", err.text().substr(0, 200));
    return m.message;
  }
  if (m.outcome == ModelParse::kHelp) {
    Check(outcome == ParseOutcome::kHelp && err.text() == usage, "quern's help", m.message);
    return "help";
  }
  Check(outcome == ParseOutcome::kRun && err.text().empty(), "quern refused a good command line",
        err.text());
  auto value = [&m](const char* name, std::string dflt) {
    auto it = m.values.find(name);
    return it == m.values.end() ? dflt : it->second;
  };
  // The default goes through the same conversion as a given value, so a missing -b is compared as
  // 38400.
  const int64_t baud = ModelInt32(value("b", "38400")).Signed();
  Check(o.baudRate == baud, "-b", value("b", "38400"));
  Check(o.parity == value("p", "none"), "-p");
  Check(o.device == value("d", kDefaultDevice), "-d");
  Check(o.outFile == value("s", ""), "-s");
  Check(o.inFile == value("f", ""), "-f");
  Check(o.debug == (value("x", "false") == "true"), "-x");
  Check(o.interactiveMonitor == (value("m", "false") == "true"), "-m");
  Check(o.showVersion == (value("v", "false") == "true"), "-v");
  Check(o.dummy == (value("dummy", "false") == "true"), "-dummy");
  return "ok";
}

// --- quern-sim -------------------------------------------------------------
bool SamePlan(const sim::FaultPlan& a, const sim::FaultPlan& b) {
  // Rates are compared exactly, which works because both plans come from the same text through the
  // same parser, or from the same defaults.
  for (size_t k = 0; k < a.kinds.size(); ++k) {
    if (a.kinds[k].rate != b.kinds[k].rate || a.kinds[k].at != b.kinds[k].at) return false;
  }
  return true;
}

std::string FuzzSim(const std::vector<std::string>& args) {
  // One reason covers bad syntax, too large and too small. The prefixes of ModelNumber count here
  // as well: for -b, 0x2580 is 9600, while 0 falls below lo and is refused.
  auto decimal = [](uint64_t lo, uint64_t hi, std::string reason) {
    return [=](const std::string& v) -> std::optional<std::string> {
      auto n = ModelUnsigned(v, hi);
      if (n.state != NumberVerdict::kOk || n.magnitude < lo) return reason;
      return std::nullopt;
    };
  };
  const ModelTable table = {
      {"b", {ModelFlag::kValue, decimal(1, UINT32_MAX, "want a rate in bits per second")}},
      {"faults", {ModelFlag::kValue, [](const std::string& v) -> std::optional<std::string> {
                    // The fault list's own grammar is tested with its parser.
                    auto plan = sim::ParseFaults(v);
                    // The reason is the real parser's own, so a bad list checks how quern-sim
                    // wraps it in its message.
                    if (!plan) return plan.error().text();
                    return std::nullopt;
                  }}},
      {"family", {ModelFlag::kValue, OneOf({"4000", "4400"}, "want 4000 or 4400")}},
      {"firmware", {ModelFlag::kValue, Any()}},
      {"h", {ModelFlag::kHelp, nullptr}},
      {"link", {ModelFlag::kValue, Any()}},
      {"monitor", {ModelFlag::kBool, nullptr}},
      {"p", {ModelFlag::kValue, OneOf({"none", "odd", "even"}, "want none, odd or even")}},
      {"pace", {ModelFlag::kBool, nullptr}},
      {"save", {ModelFlag::kValue, Any()}},
      {"seed", {ModelFlag::kValue, decimal(0, UINT64_MAX, "want a whole number")}},
      {"x", {ModelFlag::kBool, nullptr}},
  };
  ModelParse m = ModelParseArgs(args, table, false);
  // Operands become an error only when the walk ended in neither an error nor help: "-h extra" is
  // still help, while "extra -h" complains of extra, because the walk stopped there.
  if (m.outcome == ModelParse::kOk && !m.operands.empty()) {
    m.outcome = ModelParse::kError;
    m.message = "unexpected argument " + ModelQuote(m.operands.front());
  }
  auto parsed = sim::ParseSimOptions(args);
  if (m.outcome == ModelParse::kError) {
    Check(!parsed.has_value(), "quern-sim took a bad command line", m.message);
    Check(parsed.error().text() == m.message, "quern-sim's message", parsed.error().text());
    return m.message;
  }
  // Help counts as accepted: it comes back as a value with help set, and the other options are
  // then not compared.
  Check(parsed.has_value(), "quern-sim refused a good command line",
        parsed ? "" : parsed.error().text());
  if (m.outcome == ModelParse::kHelp) {
    Check(parsed->help, "quern-sim's help");
    return "help";
  }
  auto value = [&m](const char* name, std::string dflt) {
    auto it = m.values.find(name);
    return it == m.values.end() ? dflt : it->second;
  };
  // Supplies the expected baud rate, parity, family, seed and fault plan for options not given, so
  // those defaults are not repeated here.
  const sim::SimOptions d;
  const sim::SimOptions& o = *parsed;
  Check(!o.help, "quern-sim's help without -h");
  // An empty string can stand for "not given" here and for -p, -family and -seed, because the
  // table refuses an empty value for all four.
  const std::string b = value("b", "");
  Check(o.config.user.baud ==
            (b.empty() ? d.config.user.baud
                       : static_cast<uint32_t>(ModelUnsigned(b, UINT32_MAX).magnitude)),
        "quern-sim -b", b);
  const std::string p = value("p", "");
  Check(o.config.user.parity == (p.empty()      ? d.config.user.parity
                                 : p == "odd"  ? kParityOdd
                                 : p == "even" ? kParityEven
                                               : kParityNone),
        "quern-sim -p", p);
  const std::string family = value("family", "");
  Check(o.config.family == (family.empty() ? d.config.family
                            : family == "4400" ? sim::Family::k4400
                                               : sim::Family::k4000),
        "quern-sim -family", family);
  const std::string seed = value("seed", "");
  Check(o.config.seed == (seed.empty() ? d.config.seed
                                       : ModelUnsigned(seed, UINT64_MAX).magnitude),
        "quern-sim -seed", seed);
  const std::string faults = value("faults", "");
  // The dereference relies on the table having already parsed this same text without an error. An
  // empty list, if accepted, is expected to give the default plan.
  Check(SamePlan(o.config.faults, faults.empty() ? d.config.faults : *sim::ParseFaults(faults)),
        "quern-sim -faults", faults);
  Check(o.firmware == value("firmware", ""), "quern-sim -firmware");
  Check(o.save == value("save", ""), "quern-sim -save");
  Check(o.link == value("link", ""), "quern-sim -link");
  Check(o.config.start_in_monitor == (value("monitor", "false") == "true"), "quern-sim -monitor");
  Check(o.pace == (value("pace", "false") == "true"), "quern-sim -pace");
  Check(o.trace == (value("x", "false") == "true"), "quern-sim -x");
  return "ok";
}

// --- dotx ------------------------------------------------------------------
// A number's refusal by dotx: too large is said with the option's limit,
// a negative number as the parser says it.
std::optional<std::string> RefuseDotxNumber(const std::string& v, uint64_t hi) {
  auto n = ModelUnsigned(v, hi);
  if (n.state == NumberVerdict::kSyntax) return "parse error";
  if (n.state == NumberVerdict::kRange) {
    // The sign is read from the text because an out-of-range verdict may not carry it. For -fill,
    // 0x100 gives "above 0xFF" and -1 gives "value out of range".
    if (!v.empty() && v[0] == '-') return "value out of range";
    // The cast needs hi to fit in 32 bits; the limits passed below, 0xFFFFFFFF and 0xFF, do.
    return Sprintf("above 0x%X", static_cast<unsigned>(hi));
  }
  return std::nullopt;
}

std::string FuzzDotx(const std::vector<std::string>& args) {
  auto format = OneOf({"x", "bin", "ihex", "srec"}, "want x, bin, ihex or srec");
  const ModelTable table = {
      {"from", {ModelFlag::kValue, format}},
      {"to", {ModelFlag::kValue, format}},
      {"base", {ModelFlag::kValue, [](const std::string& v) { return RefuseDotxNumber(v, 0xFFFFFFFF); }}},
      {"range", {ModelFlag::kValue, [](const std::string& v) -> std::optional<std::string> {
                   // The first dash splits, so -5-10 has an empty START and is a parse error.
                   // START is judged before END, and their order last: 2-1 is refused, 2-2
                   // accepted.
                   const size_t dash = v.find('-');
                   if (dash == std::string::npos) return "want START-END";
                   if (auto r = RefuseDotxNumber(v.substr(0, dash), 0xFFFFFFFF)) return r;
                   if (auto r = RefuseDotxNumber(v.substr(dash + 1), 0xFFFFFFFF)) return r;
                   if (ModelUnsigned(v.substr(dash + 1), 0xFFFFFFFF).magnitude <
                       ModelUnsigned(v.substr(0, dash), 0xFFFFFFFF).magnitude) {
                     return "END is below START";
                   }
                   return std::nullopt;
                 }}},
      {"fill", {ModelFlag::kValue, [](const std::string& v) { return RefuseDotxNumber(v, 0xFF); }}},
      {"set-checksums", {ModelFlag::kBool, nullptr}},
  };
  // Here options may also come after the command word and its files.
  ModelParse m = ModelParseArgs(args, table, true);
  std::string usage_error;  // the message of a usage error after parsing, if any
  if (m.outcome == ModelParse::kError) {
    // For these two errors dotx shows the argument as typed instead of the walk's message: -q=1
    // gives "unknown option -q=1".
    usage_error = m.undefined_or_syntax ? "unknown option " + m.arg : m.message;
  } else if (m.outcome == ModelParse::kOk) {
    const auto& w = m.operands;
    if (w.empty()) {
      usage_error = "no command given";
    } else if (w[0] != "convert" && !m.given.empty()) {
      // This comes before the test for an unknown command, so "-fill 1 foo" complains of -fill and
      // not of foo. With several options, the first one given is named.
      usage_error = "-" + m.given.front() + " applies to convert only";
    } else if (w[0] == "info" || w[0] == "diff" || w[0] == "convert") {
      // The command word is counted too: info with its file makes 2, diff or convert with two
      // files 3.
      const size_t want = w[0] == "info" ? 2 : 3;
      // With the right number of files the command runs: outside the
      // options' model (and it would touch files).
      if (w.size() == want) return "runs a command";
      usage_error = w[0] == "info" ? "info takes one file"
                    : w[0] == "diff" ? "diff takes two files"
                                     : "convert takes two files, IN and OUT";
    } else {
      usage_error = "unknown command " + ModelQuote(w[0]);
    }
  }
  MemoryReader in({});
  StringOutput out, err;
  const int status = RunDotx(args, in, out, err);
  if (m.outcome == ModelParse::kHelp) {
    Check(status == kDotxOk && err.text().empty() && !out.text().empty(), "dotx's help");
    return "help";
  }
  // Help has returned by now, and so have commands that would run, so usage_error is set and the
  // command line must be refused.
  Check(status == kDotxUsage, "dotx's status for a usage error", usage_error);
  Check(out.text().empty(), "dotx wrote a report for a usage error");
  Check(err.text() == "dotx: " + usage_error + "\nrun 'dotx -h' for help\n", "dotx's message",
        err.text().substr(0, 200) + " / model: " + usage_error);
  return usage_error;
}

}  // namespace

std::string FuzzOptions(std::span<const uint8_t> data) {
  if (data.empty()) return "empty";
  // The remainder lets any first byte select a program, so no input is lost to a bad selector.
  const auto program = static_cast<OptionsFuzzProgram>(data[0] % kOptionsFuzzPrograms);
  std::vector<std::string> args;
  std::string current;
  for (size_t i = 1; i < data.size() && args.size() < kOptionsFuzzMaxArgs; ++i) {
    if (data[i] == 0) {
      // A 0 byte ends an argument, so two in a row give an empty one.
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  // The last argument has no terminator and is added here, so input ending in a 0 byte gets an
  // empty last argument, unless the limit is reached. A selector byte alone means no arguments at
  // all.
  if (data.size() > 1 && args.size() < kOptionsFuzzMaxArgs) args.push_back(current);
  switch (program) {
    case OptionsFuzzProgram::kQuern: return FuzzQuern(args);
    case OptionsFuzzProgram::kSim: return FuzzSim(args);
    case OptionsFuzzProgram::kDotx: return FuzzDotx(args);
  }
  return "unreachable";
}

}  // namespace quern

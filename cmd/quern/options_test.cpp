/*
 * Checks the command-line parser and its usage listing against exact texts and values. Parse runs
 * ParseOptions on a fresh set of options and gathers the outcome, the options and the error text
 * into one value for the tests to inspect. The help and error tests expect kUsage in that text, so
 * a changed option or default affects them as well. The last two tests call the integer and
 * boolean parsers directly.
 */
#include "cmd/quern/options.h"

#include <gtest/gtest.h>

#include "base/output.h"

namespace quern {
namespace {

// Options stand in name order. A one-letter boolean has its description on the same line after a
// tab, while -dummy and the options with a value have it on the next line. An empty string default
// is not shown.
constexpr const char* kUsage =
    "Usage of quern:\n"
    "  -b int\n"
    "    \tbaud rate (default 38400)\n"
    "  -d string\n"
    "    \tserial port device (default \"/dev/tty.usbserial-AB0JS0VU\")\n"
    "  -dummy\n"
    "    \tdummy mode\n"
    "  -f string\n"
    "    \twrite firmware from file to receiver\n"
    "  -m\tstart interactive monitor\n"
    "  -p string\n"
    "    \tparity (none, even, odd) (default \"none\")\n"
    "  -s string\n"
    "    \tsave firmware from receiver to file\n"
    "  -v\tshow version and exit\n"
    "  -x\tenable debug messages\n";

struct Parsed {
  ParseOutcome outcome;
  QuernOptions options;
  std::string err;
};

Parsed Parse(std::vector<std::string> args) {
  Parsed p;
  StringOutput err;
  p.outcome = ParseOptions(args, "quern", p.options, err);
  p.err = err.text();
  return p;
}

TEST(UsageTest, ListsOptionsSortedWithKindsAndDefaults) {
  EXPECT_EQ(UsageText("quern"), kUsage);
}

TEST(ParseOptionsTest, DefaultsWithoutArguments) {
  Parsed p = Parse({});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun);
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.options.baudRate, 38400);
  EXPECT_EQ(p.options.parity, "none");
  EXPECT_EQ(p.options.device, "/dev/tty.usbserial-AB0JS0VU");
  EXPECT_FALSE(p.options.debug || p.options.interactiveMonitor || p.options.showVersion ||
               p.options.dummy);
  EXPECT_EQ(p.options.outFile, "");
  EXPECT_EQ(p.options.inFile, "");
}

TEST(ParseOptionsTest, ValueForms) {
  // Mixes one and two dashes, and values given as the next argument or after "=". A bare -x means
  // true, and "-s=" is a valid way to give an empty value.
  Parsed p = Parse({"--d", "/dev/ttyS0", "-p=odd", "-s=", "--f=in.X", "-b", "0x9600", "-x",
                    "--dummy=true", "-m=F", "-v=1"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.err;
  EXPECT_EQ(p.options.device, "/dev/ttyS0");
  EXPECT_EQ(p.options.parity, "odd");
  EXPECT_EQ(p.options.outFile, "");
  EXPECT_EQ(p.options.inFile, "in.X");
  EXPECT_EQ(p.options.baudRate, 38400);
  EXPECT_TRUE(p.options.debug);
  EXPECT_TRUE(p.options.dummy);
  EXPECT_FALSE(p.options.interactiveMonitor);
  EXPECT_TRUE(p.options.showVersion);
}

TEST(ParseOptionsTest, LastValueWinsAndEqualsValueMayHoldEquals) {
  // Only the first "=" ends the option's name, so the value keeps the second one.
  Parsed p = Parse({"-s", "a.X", "-s=b=c.X", "-m", "-m=false"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun);
  EXPECT_EQ(p.options.outFile, "b=c.X");
  EXPECT_FALSE(p.options.interactiveMonitor);
}

TEST(ParseOptionsTest, BooleanNeverTakesTheNextArgument) {
  // "false" is not an option, so parsing stops there and -s is never seen.
  Parsed p = Parse({"-m", "false", "-s", "out.X"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun);
  EXPECT_TRUE(p.options.interactiveMonitor);
  EXPECT_EQ(p.options.outFile, "");
}

TEST(ParseOptionsTest, StopsAtNonOptionLoneDashAndDoubleDash) {
  for (const char* stop : {"extra", "-", "--"}) {
    // -zzz is not a known option, so the empty error text shows that nothing past the stop was
    // parsed.
    Parsed p = Parse({"-m", stop, "-s", "out.X", "-zzz"});
    ASSERT_EQ(p.outcome, ParseOutcome::kRun) << stop;
    EXPECT_TRUE(p.options.interactiveMonitor);
    EXPECT_EQ(p.options.outFile, "") << stop;
    EXPECT_EQ(p.err, "");
  }
}

TEST(ParseOptionsTest, ValueMayLookLikeAnOption) {
  // An option that needs a value takes the next argument whatever it looks like, so -m stays off.
  Parsed p = Parse({"-d", "-m"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun);
  EXPECT_EQ(p.options.device, "-m");
  EXPECT_FALSE(p.options.interactiveMonitor);
}

TEST(ParseOptionsTest, HelpPrintsUsageOnly) {
  for (const char* help : {"-h", "-help", "--help", "--h=1"}) {
    // Help ends the parsing at once: the unknown -bogus after it gives no error.
    Parsed p = Parse({"-m", help, "-bogus"});
    EXPECT_EQ(p.outcome, ParseOutcome::kHelp) << help;
    EXPECT_EQ(p.err, kUsage) << help;
  }
}

TEST(ParseOptionsTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages for unknown options show one dash even when two were typed. A final -b lacks a value,
  // while "-b=" has an empty one that fails to parse. 99999999999x counts as out of range, not as
  // a syntax error, despite its trailing x.
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-M"}, "flag provided but not defined: -M"},
      {{"---m"}, "bad flag syntax: ---m"},
      {{"-=m"}, "bad flag syntax: -=m"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-d"}, "flag needs an argument: -d"},
      {{"-m", "-b"}, "flag needs an argument: -b"},
      {{"-b", "fast"}, "invalid value \"fast\" for flag -b: parse error"},
      {{"-b="}, "invalid value \"\" for flag -b: parse error"},
      {{"-b", "2147483648"}, "invalid value \"2147483648\" for flag -b: value out of range"},
      {{"-b", "-2147483649"}, "invalid value \"-2147483649\" for flag -b: value out of range"},
      {{"-b", "99999999999x"}, "invalid value \"99999999999x\" for flag -b: value out of range"},
      {{"-b", "1_000"}, "invalid value \"1_000\" for flag -b: parse error"},
      {{"-x=maybe"}, "invalid boolean value \"maybe\" for -x: parse error"},
      {{"-dummy=yes"}, "invalid boolean value \"yes\" for -dummy: parse error"},
      {{"-v", "-m=\t"}, "invalid boolean value \"\\t\" for -m: parse error"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.args);
    EXPECT_EQ(p.outcome, ParseOutcome::kBadUsage) << c.message;
    EXPECT_EQ(p.err, c.message + "\n" + kUsage);
  }
}

TEST(ParseFlagIntTest, BasesAndSigns) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // A leading 0 alone means octal: 017 is 8 + 7 = 15. 0x9600 is 36864 + 1536 = 38400. The negative
  // side reaches one further than the positive, so -0x80000000 fits.
  const Case cases[] = {
      {"38400", 38400}, {"+5", 5},           {"-5", -5},          {"0x9600", 38400},
      {"0X9600", 38400}, {"0o17", 15},       {"0O17", 15},        {"017", 15},
      {"0b101", 5},      {"0B101", 5},       {"0", 0},            {"-0", 0},
      {"00", 0},         {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
      {"-0x80000000", INT32_MIN},
  };
  for (const Case& c : cases) {
    auto v = ParseFlagInt(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(*v, c.value) << c.text;
  }
  // 08 fails because its leading 0 makes it octal and 8 is no octal digit. Doubled signs, spaces
  // and underscores are refused too.
  for (const char* bad : {"", "+", "-", "0x", "0b", "08", "0b2", "0xg", "1.5", " 1", "1 ",
                          "+-1", "--1", "0x_1"}) {
    auto v = ParseFlagInt(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_EQ(v.error().text(), "parse error") << bad;
  }
  // 0x80000000 is 2147483648, one above INT32_MAX, and must not wrap to a negative number;
  // 4294967296 is 2^32 and must not become 0.
  EXPECT_EQ(ParseFlagInt("0x80000000").error().text(), "value out of range");
  EXPECT_EQ(ParseFlagInt("4294967296").error().text(), "value out of range");
}

TEST(ParseFlagBoolTest, ExactWordsOnly) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseFlagBool(t), true);
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseFlagBool(f), false);
  }
  for (const char* bad : {"", "yes", "tRUE", "2", " true", "TRUE "}) {
    EXPECT_FALSE(ParseFlagBool(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace quern

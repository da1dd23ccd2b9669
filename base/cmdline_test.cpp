// The option parser's own rules: operands, help, error kinds, the listing.
// quern's exact messages and listing are checked by its option tests.
#include "base/cmdline.h"

#include <gtest/gtest.h>

#include <utility>

namespace quern {
namespace {

using Args = std::vector<std::string>;

// The flags from Table() point at this object's members, so the object must stay in place while a
// table made from it is parsed.
struct Options {
  bool all = false;
  bool brief = false;
  std::string to;
  std::vector<Flag> Table() {
    return {BoolFlag("all", &all, "every one"), BoolFlag("b", &brief, "briefly"),
            StringFlag("to", &to, "where to", "FORMAT"),
            ValueFlag("fill", "BYTE", "filler", [](const std::string& v) -> Status {
              // Checks the length only and stores nothing; it exists to supply a refusal with a
              // known reason.
              if (v.size() != 2) return Fail(Error::Plain("want two hex digits"));
              return {};
            })};
  }
};

// Runs one argument list through both modes. By default "in.X" stops the options, so the later
// "-b" stays an operand and `brief` remains false.
TEST(ParseFlagsTest, OperandsEndTheOptionsOrMixWithThem) {
  const Args args = {"-all", "in.X", "-b", "-", "--to", "hex", "--", "-b", "out"};
  {
    Options o;
    auto p = ParseFlags(args, o.Table());
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_TRUE(o.all);
    EXPECT_FALSE(o.brief);
    // This "--" came after the first operand had ended the options, so it is kept like the rest.
    EXPECT_EQ(p->operands, (Args{"in.X", "-b", "-", "--to", "hex", "--", "-b", "out"}));
  }
  {
    Options o;
    auto p = ParseFlags(args, o.Table(), Operands::kMixed);
    ASSERT_TRUE(p.has_value()) << p.error().text;
    EXPECT_TRUE(o.all && o.brief);
    EXPECT_EQ(o.to, "hex");
    EXPECT_EQ(p->operands, (Args{"in.X", "-", "-b", "out"}));  // "--" ends the options
  }
}

// In each list, whatever follows the help request would fail if it were read: "-bogus" is
// undefined and "---" is bad syntax.
TEST(ParseFlagsTest, HelpStopsParsingBeforeLaterErrors) {
  // Asked for by an option of the help kind, or by -h/-help left undefined.
  Options o;
  const std::vector<Flag> unlisted = o.Table();
  std::vector<Flag> listed = o.Table();
  listed.push_back(HelpFlag("h", "this text"));
  for (const Args& args : {Args{"-b", "-h", "-bogus"}, Args{"x", "--help=0", "---"},
                           Args{"-h=no"}}) {
    // as_const gives both pointers the same const type, which the braced list needs to deduce its
    // element type.
    for (const std::vector<Flag>* table : {&std::as_const(listed), &unlisted}) {
      auto p = ParseFlags(args, *table, Operands::kMixed);
      ASSERT_TRUE(p.has_value()) << p.error().text;
      EXPECT_TRUE(p->help);
    }
  }
}

// Each case gets fresh Options, so no setting carries over. For "-fill F" the reported argument is
// the option, "-fill", although the refused text is the next argument.
TEST(ParseFlagsTest, ErrorsTellTheirKindAndArgument) {
  struct Case {
    Args args;
    FlagError::Kind kind;
    std::string arg;
    std::string text;
  };
  const Case cases[] = {
      {{"--nope=1"}, FlagError::Kind::kUndefined, "--nope=1", "flag provided but not defined: -nope"},
      {{"---b"}, FlagError::Kind::kBadSyntax, "---b", "bad flag syntax: ---b"},
      {{"-all", "--to"}, FlagError::Kind::kNeedsArgument, "--to", "flag needs an argument: -to"},
      {{"-fill", "F"}, FlagError::Kind::kBadValue, "-fill",
       "invalid value \"F\" for flag -fill: want two hex digits"},
      {{"-all=yes"}, FlagError::Kind::kBadValue, "-all=yes",
       "invalid boolean value \"yes\" for -all: parse error"},
  };
  for (const Case& c : cases) {
    Options o;
    auto p = ParseFlags(c.args, o.Table(), Operands::kMixed);
    ASSERT_FALSE(p.has_value()) << c.text;
    EXPECT_EQ(p.error().kind, c.kind) << c.text;
    EXPECT_EQ(p.error().arg, c.arg);
    EXPECT_EQ(p.error().text, c.text);
  }
}

// `to` changes after the table is made, yet the listing still shows "bin". `all` is false and so
// shows no default, and "b" keeps its help on its own line.
TEST(FlagUsageTest, ValueNamesAndDefaultsTakenWhenTheTableIsMade) {
  Options o;
  o.brief = true;
  o.to = "bin";
  std::vector<Flag> table = o.Table();
  o.to = "changed later";
  EXPECT_EQ(FlagUsage("dotx convert", table),
            "Usage of dotx convert:\n"
            "  -all\n    \tevery one\n"
            "  -b\tbriefly (default true)\n"
            "  -fill BYTE\n    \tfiller\n"
            "  -to FORMAT\n    \twhere to (default \"bin\")\n");
}

}  // namespace
}  // namespace quern

namespace quern {
namespace {

// The unsigned options of quern-sim and dotx take -b's syntax; only the range
// differs.
TEST(ParseFlagUnsignedTest, TheSyntaxOfIntWithAnUnsignedRange) {
  struct Case {
    const char* text;
    uint64_t max;
    uint64_t value;     // when error is empty
    const char* error;  // "" for success
  };
  const Case cases[] = {
      {"38400", UINT32_MAX, 38400, ""},
      {"0x9600", UINT32_MAX, 38400, ""},
      {"0X9600", UINT32_MAX, 38400, ""},
      {"0o113000", UINT32_MAX, 38400, ""},
      {"0113000", UINT32_MAX, 38400, ""},
      {"0b1", UINT32_MAX, 1, ""},
      {"+7", UINT32_MAX, 7, ""},
      {"-0", UINT32_MAX, 0, ""},
      {"0", 0xFF, 0, ""},
      {"0xFF", 0xFF, 255, ""},
      {"0xFFFFFFFF", UINT32_MAX, UINT32_MAX, ""},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {"256", 0xFF, 0, "value out of range"},
      {"0x100000000", UINT32_MAX, 0, "value out of range"},
      {"18446744073709551616", UINT64_MAX, 0, "value out of range"},
      {"-1", UINT32_MAX, 0, "value out of range"},
      {"", UINT32_MAX, 0, "parse error"},
      {"-", UINT32_MAX, 0, "parse error"},
      {"0x", UINT32_MAX, 0, "parse error"},
      {"09", UINT32_MAX, 0, "parse error"},
      {"0b2", UINT32_MAX, 0, "parse error"},
      {"12ab", UINT32_MAX, 0, "parse error"},
      {" 1", UINT32_MAX, 0, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = ParseFlagUnsigned(c.text, c.max);
    if (*c.error == '\0') {
      ASSERT_TRUE(v.has_value()) << v.error().text();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace quern

/*
 * Pins down the console's number syntax and number texts with tables of input and expected result.
 * Parsed doubles are compared by bit pattern and formatted text by exact string, padding included.
 * Each table loop streams the input text into its checks, so a failure names the case.
 */
#include "cmd/quern/console_numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quern {
namespace {

// Comparing bits tells -0 from 0 and lets a NaN match itself, which == on doubles cannot do.
uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

TEST(ParseNumTest, ValidTexts) {
  struct Case {
    const char* text;
    int base;
    uint32_t value;
  };
  // The prefix beats the base argument both ways, and leading zeros do not count towards the
  // limit.
  const Case cases[] = {
      {"$ff", 10, 255},       {"$ff", 16, 255},          {"!255", 16, 255},
      {"!255", 10, 255},      {"ff", 16, 255},           {"FfFf", 16, 0xffff},
      {"ffffffff", 16, UINT32_MAX}, {"4294967295", 10, UINT32_MAX},
      {"0000000000010", 10, 10}, {"10", 16, 16},          {"$0", 10, 0},
  };
  for (const Case& c : cases) {
    ParsedNum n = parseNum(c.text, c.base);
    EXPECT_TRUE(n.ok) << c.text;
    EXPECT_EQ(n.value, c.value) << c.text;
  }
}

TEST(ParseNumTest, InvalidTextsGiveZeroAndFalse) {
  struct Case {
    const char* text;
    int base;
  };
  // Covers the first value past the limit in each base, a prefix with no digits, and stacked
  // prefixes, where the second character is no digit.
  const Case cases[] = {
      {"ff", 10},  {"100000000", 16}, {"4294967296", 10}, {"$", 16},   {"!", 10},
      {"", 16},    {"-1", 10},        {"+5", 10},         {"0x10", 16}, {"$!10", 16},
      {"!$10", 16}, {"1_0", 10},      {" 1", 10},         {"g", 16},   {"!a", 16},
  };
  for (const Case& c : cases) {
    ParsedNum n = parseNum(c.text, c.base);
    EXPECT_FALSE(n.ok) << c.text;
    EXPECT_EQ(n.value, 0u) << c.text;
  }
}

TEST(ParseConsoleDoubleTest, AcceptedSyntax) {
  struct Case {
    const char* text;
    uint64_t bits;
  };
  // Hex example: "-0x.8p-1" is -(0.5 * 0.5) = -0.25. At the small end, 1e-400 rounds to zero while
  // 4.9e-324 gives the smallest subnormal, bits 1.
  const Case cases[] = {
      {"1", 0x3FF0000000000000},        {"-2.5", 0xC004000000000000},
      {"+.5", 0x3FE0000000000000},      {"5.", 0x4014000000000000},
      {"1e3", 0x408F400000000000},      {"1E+3", 0x408F400000000000},
      {"25e-1", 0x4004000000000000},    {"-0", 0x8000000000000000},
      {"0x1p0", 0x3FF0000000000000},    {"0X1.8P1", 0x4008000000000000},
      {"-0x.8p-1", 0xBFD0000000000000}, {"inf", 0x7FF0000000000000},
      {"+Infinity", 0x7FF0000000000000}, {"-INF", 0xFFF0000000000000},
      {"nan", 0x7FF8000000000001},      {"NaN", 0x7FF8000000000001},
      {"1e-400", 0},                    {"4.9e-324", 1},
      {"0.1", 0x3FB999999999999A},      {"1.7976931348623157e308", 0x7FEFFFFFFFFFFFFF},
  };
  for (const Case& c : cases) {
    auto v = ParseConsoleDouble(c.text);
    // Must stop the test on failure, since the next line dereferences v.
    ASSERT_TRUE(v.has_value()) << c.text;
    EXPECT_EQ(Bits(*v), c.bits) << c.text;
  }
}

TEST(ParseConsoleDoubleTest, RejectedSyntax) {
  // "infin" would satisfy a parser that stops after "inf"; the last entry is a non-ASCII digit,
  // outside the decoder's ranges.
  for (const char* bad :
       {"", "+", ".", "e5", "1e", "1e+", "1.5.2", "1e400", "-1e400", "0x1p99999", "0x1", "0x",
        "0x.p1", "0x1.8", "nan(123)", "+nan", "-nan", "infin", "infinit", " 1", "1 ", "1_000",
        "0x1_0p0", "1,5", "1f", "1d", "0b1", "--1", "١"}) {
    EXPECT_FALSE(ParseConsoleDouble(bad).has_value()) << bad;
  }
}

TEST(FormatDouble23Test, ScientificAndSpecials) {
  EXPECT_EQ(FormatDouble23(1.0), "    1.0000000000000e+00");
  // A three-digit exponent takes one column from the padding, so the width stays 23.
  EXPECT_EQ(FormatDouble23(-2.5e-300), "  -2.5000000000000e-300");
  EXPECT_EQ(FormatDouble23(-0.0), "   -0.0000000000000e+00");
  EXPECT_EQ(FormatDouble23(HUGE_VAL), "                   +Inf");
  EXPECT_EQ(FormatDouble23(-HUGE_VAL), "                   -Inf");
  EXPECT_EQ(FormatDouble23(std::nan("")), "                    NaN");
  // The sign of a NaN is not shown.
  EXPECT_EQ(FormatDouble23(-std::nan("")), "                    NaN");
}

TEST(FormatSignedAddressTest, NegativeFromHalfRange) {
  EXPECT_EQ(FormatSignedAddress(0), "00000000");
  EXPECT_EQ(FormatSignedAddress(0x7FFFFFF8), "7ffffff8");
  // 0x80000000 is its own negation, so it keeps all eight digits after the sign.
  EXPECT_EQ(FormatSignedAddress(0x80000000), "-80000000");
  EXPECT_EQ(FormatSignedAddress(0x80000008), "-7ffffff8");
  EXPECT_EQ(FormatSignedAddress(0xFFFFFFF8), "-0000008");
  EXPECT_EQ(FormatSignedAddress(0xFFFFFFFF), "-0000001");
  EXPECT_EQ(FormatSignedAddress(0xFF000000), "-1000000");
}

}  // namespace
}  // namespace quern

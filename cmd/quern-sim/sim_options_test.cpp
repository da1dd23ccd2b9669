// quern-sim's command line.
#include "cmd/quern-sim/sim_options.h"

#include <gtest/gtest.h>

namespace quern::sim {
namespace {

// Mixes one and two dashes, and "=" with separate values, so one command line covers the spellings
// as well as the options.
TEST(SimOptionsTest, DefaultsAndEveryOptionInEitherStyle) {
  auto d = ParseSimOptions({});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->config.family, Family::k4000);
  EXPECT_FALSE(d->config.start_in_monitor);
  EXPECT_EQ(d->config.user, (LineSetting{38400, kParityNone}));
  EXPECT_TRUE(d->config.faults.empty());
  EXPECT_FALSE(d->pace);

  // The boolean -x takes its value after "="; a separate "true" would be left over as an
  // unexpected argument.
  auto o = ParseSimOptions({"-family", "4400", "--monitor", "-b=9600", "--p", "odd", "-firmware",
                            "in.X", "--save=out.X", "-link", "/tmp/rx", "-faults",
                            "late:@3,corrupt:0.5", "-seed=42", "-pace", "-x=true"});
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->config.family, Family::k4400);
  EXPECT_TRUE(o->config.start_in_monitor);
  EXPECT_EQ(o->config.user, (LineSetting{9600, kParityOdd}));
  EXPECT_EQ(o->firmware, "in.X");
  EXPECT_EQ(o->save, "out.X");
  EXPECT_EQ(o->link, "/tmp/rx");
  // The list names late before corrupt, yet each entry lands in the slot of its own kind: "@3" as
  // a position in `at`, 0.5 as a rate. 0.5 is exact in binary, so comparing for equality is sound.
  EXPECT_TRUE(o->config.faults.kinds[static_cast<int>(FaultKind::kLate)].at.contains(3));
  EXPECT_EQ(o->config.faults.kinds[static_cast<int>(FaultKind::kCorrupt)].rate, 0.5);
  EXPECT_EQ(o->config.seed, 42u);
  EXPECT_TRUE(o->pace);
  EXPECT_TRUE(o->trace);

  EXPECT_TRUE(ParseSimOptions({"-h"})->help);
  EXPECT_TRUE(ParseSimOptions({"--help"})->help);
}

// Whole messages are compared, so rewording an error in the flag parser or the fault parser also
// fails here.
TEST(SimOptionsTest, BadCommandLinesAreOneLineErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // "-b" fails because nothing follows it, while "0" is a valid number turned down by the separate
  // zero check. "Odd" shows that values are case-sensitive.
  const Case cases[] = {
      {{"-foo"}, "flag provided but not defined: -foo"},
      {{"-b"}, "flag needs an argument: -b"},
      {{"-family", "4100"}, "invalid value \"4100\" for flag -family: want 4000 or 4400"},
      {{"-p", "Odd"}, "invalid value \"Odd\" for flag -p: want none, odd or even"},
      {{"-b", "0"}, "invalid value \"0\" for flag -b: want a rate in bits per second"},
      {{"-seed", "x"}, "invalid value \"x\" for flag -seed: want a whole number"},
      {{"-monitor=maybe"}, "invalid boolean value \"maybe\" for -monitor: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"-faults", "flip:0.1"},
       "invalid value \"flip:0.1\" for flag -faults: unknown fault kind \"flip\" (known: corrupt, "
       "lose-ack, wrong-ack, silent, late)"},
  };
  for (const Case& c : cases) {
    auto r = ParseSimOptions(c.args);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(SimOptionsTest, UsageListsEachOptionOnAnIndentedLine) {
  std::string usage = SimUsage();
  for (const char* name : {"-b ", "-faults ", "-family ", "-firmware ", "-h ", "-link ", "-monitor ",
                           "-p ", "-pace ", "-save ", "-seed ", "-x "}) {
    // The newline and indent pin the name to the start of an entry, and the trailing space in each
    // name stops "-p " from being satisfied by "-pace".
    EXPECT_NE(usage.find(std::string("\n  ") + name), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace quern::sim

namespace quern::sim {
namespace {

TEST(SimOptionsTest, NumbersTakeTheSyntaxOfQuernsRate) {
  auto o = ParseSimOptions({"-b", "0x9600", "-seed", "0b101"});
  ASSERT_TRUE(o.has_value()) << o.error().text();
  EXPECT_EQ(o->config.user.baud, 38400u);
  EXPECT_EQ(o->config.seed, 5u);
  EXPECT_EQ(ParseSimOptions({"-b=011300"})->config.user.baud, 4800u);  // octal, as quern -b
  EXPECT_EQ(ParseSimOptions({"-b", "-9600"}).error().text(),
            "invalid value \"-9600\" for flag -b: want a rate in bits per second");
}

}  // namespace
}  // namespace quern::sim

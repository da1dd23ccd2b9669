/*
 * Checks the text form of a trace in both directions, and what the reader refuses. Small builders
 * make single events, and FullTrace() joins them into a trace that kFullText spells out line by
 * line, so the two must be changed together. The tests print the one, parse the other, or damage a
 * text and look at the error. OmitFirmware is checked on the same trace with a write packet added.
 */
#include "sim/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"

namespace quern::sim {
namespace {

using Kind = TraceEvent::Kind;

TraceEvent Ev(Kind kind, int64_t delta_us) {
  TraceEvent e;
  e.kind = kind;
  e.delta_us = delta_us;
  return e;
}
TraceEvent Bytes(Kind kind, int64_t delta_us, std::vector<uint8_t> bytes) {
  TraceEvent e = Ev(kind, delta_us);
  e.bytes = std::move(bytes);
  return e;
}
// The bytes stay empty: a count and a digest stand in for them, printed as COUNT sha256 DIGEST.
TraceEvent Hashed(int64_t delta_us, size_t length, std::string sha256) {
  TraceEvent e = Ev(Kind::kHost, delta_us);
  e.hashed = true;
  e.length = length;
  e.sha256 = std::move(sha256);
  return e;
}
TraceEvent Line(int64_t delta_us, TraceLine line) {
  TraceEvent e = Ev(Kind::kLine, delta_us);
  e.line = line;
  return e;
}

// Every kind of event and every header field.
Trace FullTrace() {
  Trace t;
  t.header.program = "quern-sim 1.0.0";
  t.header.date = "2027-01-02T00:03:57Z";
  t.header.adapter = "0403:6001 FTDI A10K3QXY";
  t.header.receiver_family = "4000";
  t.header.receiver_serial = "22012345";
  t.header.receiver_firmware = "7.30";
  // The host event appears in both forms, with bytes and hashed. A line is rate, parity, data bits
  // and stop bits, and parity 1 prints as odd. The digest is made up: it needs its 64 digits, but
  // there are no bytes to check it against.
  t.events = {
      Ev(Kind::kOpen, 0),
      Line(0, {9600, 1, 8, 2}),
      Bytes(Kind::kHost, 210, {0x02, 0x00, 0x88, 0x00, 0x88, 0x03}),
      Bytes(Kind::kReceiver, 1500, {0x06}),
      Ev(Kind::kSilence, 1'000'400),
      Hashed(3, 250, std::string(64, 'a')),
      Ev(Kind::kVanish, 0),
      Ev(Kind::kClose, 9),
  };
  return t;
}

constexpr const char* kFullText =
    "quern-trace 1\n"
    "program quern-sim 1.0.0\n"
    "date 2027-01-02T00:03:57Z\n"
    "adapter 0403:6001 FTDI A10K3QXY\n"
    "receiver 4000 22012345 7.30\n"
    "events\n"
    "+0 open\n"
    "+0 line 9600 odd 8 2\n"
    "+210 host 02 00 88 00 88 03\n"
    "+1500 recv 06\n"
    "+1000400 silence\n"
    "+3 host 250 sha256 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n"
    "+0 vanish\n"
    "+9 close\n"
    "end\n";

// Both directions are held against fixed text, because a round trip alone would pass if printer
// and reader shared a mistake.
TEST(TraceTest, PrintsTheDocumentedTextAndReadsItBack) {
  EXPECT_EQ(PrintTrace(FullTrace()), kFullText);
  auto parsed = ParseTrace(kFullText);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(*parsed, FullTrace());
}

TEST(TraceTest, CommentsAndBlankLinesAreSkipped) {
  auto parsed = ParseTrace(
      "quern-trace 1\n# recorded by hand\nprogram x 1\n\ndate d\nevents\n# the probe\n+5 host 05\nend\n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  ASSERT_EQ(parsed->events.size(), 1u);
  EXPECT_EQ(parsed->events[0].bytes, std::vector<uint8_t>{0x05});
  EXPECT_EQ(parsed->events[0].delta_us, 5);
}

TEST(TraceTest, ATraceSavedWithWindowsLineEndsReadsTheSame) {
  std::string text;
  for (char c : std::string_view(kFullText)) {
    // A \r left on its line would become part of the last word, such as a hex byte or the end
    // mark.
    if (c == '\n') text += '\r';
    text += c;
  }
  auto parsed = ParseTrace(text);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  EXPECT_EQ(*parsed, FullTrace());
}

TEST(TraceTest, MalformedLinesAreNamed) {
  const std::string head = "quern-trace 1\nprogram p 1\ndate d\nevents\n";
  struct Case {
    std::string text;
    const char* error;
  };
  // Several texts also lack an end line; the bad line must be reported before that. An empty text
  // has no line to name. Hex bytes are two upper-case digits with one space between: 0a is
  // refused, and the second space in "05  06" makes an empty byte.
  const Case cases[] = {
      {"", "trace: cut short (no end line)"},
      {"quern-trace\n", "trace line 1: not a trace (want \"quern-trace 1\")"},
      {"dotx 1\n", "trace line 1: not a trace (want \"quern-trace 1\")"},
      {"quern-trace 2\nend\n", "trace line 1: format version 2, want 1"},
      {"quern-trace 1\nprogram p\nprogram q\n", "trace line 3: repeated header \"program\""},
      {"quern-trace 1\ncolour red\n", "trace line 2: unknown header \"colour\""},
      {"quern-trace 1\nprogram\n", "trace line 2: program without a value"},
      {"quern-trace 1\nreceiver 4000 1\n", "trace line 2: want receiver FAMILY SERIAL FIRMWARE"},
      {"quern-trace 1\nfirmware gone\n", "trace line 2: want firmware omitted"},
      {"quern-trace 1\nprogram p\nevents\n", "trace line 3: the header needs program and date"},
      {head + "5 host 05\nend\n", "trace line 5: want +MICROSECONDS first, not \"5\""},
      {head + "+-5 host 05\nend\n", "trace line 5: want +MICROSECONDS first, not \"+-5\""},
      {head + "+5\nend\n", "trace line 5: event without a kind"},
      {head + "+5 hots 05\nend\n", "trace line 5: unknown event \"hots\""},
      {head + "+5 host\nend\n", "trace line 5: no bytes"},
      {head + "+5 host 0G\nend\n", "trace line 5: bad hex byte \"0G\""},
      {head + "+5 recv 6\nend\n", "trace line 5: bad hex byte \"6\""},
      {head + "+5 recv 0a\nend\n", "trace line 5: bad hex byte \"0a\""},
      {head + "+5 recv 05  06\nend\n", "trace line 5: bad hex byte \"\""},
      {head + "+5 host 3 sha256 abc\nend\n", "trace line 5: want host COUNT sha256 DIGEST"},
      {head + "+5 line 9600 mark 8 1\nend\n", "trace line 5: bad line setting"},
      {head + "+5 line 0 none 8 1\nend\n", "trace line 5: bad line setting"},
      {head + "+5 line 9600 none 9 1\nend\n", "trace line 5: bad line setting"},
      {head + "+5 line 9600 none 8 3\nend\n", "trace line 5: bad line setting"},
      {head + "+5 close now\nend\n", "trace line 5: unexpected \"now\""},
      {head + "end\n+5 open\n", "trace line 6: text after the end line"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseTrace(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().text(), c.error) << c.text;
    EXPECT_TRUE(parsed.error().IsFormat());
  }
}

// A trace cut anywhere before its end line is refused, never read as a
// shorter session.
TEST(TraceTest, EveryTruncationIsRefused) {
  const std::string text = kFullText;
  // The last cut, at size - 2, leaves "en". A cut at size - 1 would drop just the final newline
  // and leave the end line whole, so the loop stops before it.
  for (size_t n = 0; n < text.size() - 1; ++n) {
    EXPECT_FALSE(ParseTrace(text.substr(0, n)).has_value()) << "cut at " << n;
  }
}

TEST(TraceTest, OmitFirmwareHashesOnlyTheWrittenData) {
  Trace t = FullTrace();
  // The 0x80 in the third byte marks a write; the reset request in FullTrace() has 0x88 there and
  // so keeps its bytes.
  const std::vector<uint8_t> write = {0x02, 0x00, 0x80, 0x03, 0x00, 0x10, 0xAB, 0x3E, 0x03};
  t.events.push_back(Bytes(Kind::kHost, 0, write));
  Trace out = OmitFirmware(t);
  EXPECT_TRUE(out.header.firmware_omitted);
  EXPECT_EQ(out.events[2], t.events[2]);  // a reset request stays
  const TraceEvent& hashed = out.events.back();
  EXPECT_TRUE(hashed.hashed);
  // The whole packet is counted and hashed, framing included: 9 bytes here.
  EXPECT_EQ(hashed.length, write.size());
  EXPECT_EQ(hashed.sha256, Sha256Hex(write));
  EXPECT_TRUE(hashed.bytes.empty());
  // The header's omitted mark and the hashed events must survive printing and reading too.
  auto reread = ParseTrace(PrintTrace(out));
  ASSERT_TRUE(reread.has_value()) << reread.error().text();
  EXPECT_EQ(*reread, out);
}

}  // namespace
}  // namespace quern::sim

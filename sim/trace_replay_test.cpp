/*
 * Records one short session with a TraceRecorder and plays it back through a TraceReplayer.
 * Recorded() gives the trace, Session() the host's side of it in chunks, and Play() feeds the
 * chunks in order and gathers the answers. The tests then change the trace or a single step and
 * check the exact error text. Event numbers in those texts count from 1, so they depend on the
 * order of calls in Recorded().
 */
#include "sim/trace_replay.h"

#include <gtest/gtest.h>

#include "sim/trace_recorder.h"

namespace quern::sim {
namespace {

const HostSetting kSlow = HostSetting::FromPty(9600, false);
const HostSetting kFast = HostSetting::FromPty(38400, true);

// A probe at 9600 answered after 2 ms, a silent request, its retry answered,
// then a write packet and its ACK, then the device goes away.
Trace Recorded() {
  TraceHeader h;
  // Moved in, not assigned from a literal: g++ 12 at -O3 warns falsely
  // (-Wrestrict) about assigning a short literal.
  h.program = std::string("test 1");
  h.date = std::string("d");
  TraceRecorder r(h, kParityNone, 0);
  // Times are absolute microseconds; the trace keeps the differences, so 100 and 2100 become +100
  // and +2000.
  r.Host(std::vector<uint8_t>{0x05}, kSlow, 100);
  r.Receiver(std::vector<uint8_t>{0x06}, 2100);
  r.Host(std::vector<uint8_t>{0x02, 0x00, 0x86, 0x00, 0x86, 0x03}, kFast, 3000);
  // The same bytes with no answer in between: the recorder puts a silence before the retry. The
  // silence takes the whole wait, 1'503'000 - 3'000 = 1'500'000, and the host event gets +0.
  r.Host(std::vector<uint8_t>{0x02, 0x00, 0x86, 0x00, 0x86, 0x03}, kFast, 1'503'000);
  r.Receiver(std::vector<uint8_t>{0x06}, 1'504'000);
  r.Host(std::vector<uint8_t>{0x02, 0x00, 0x80, 0x01, 0xAA, 0x2B, 0x03}, kFast, 1'505'000);
  r.Receiver(std::vector<uint8_t>{0x06}, 1'515'000);
  r.Vanish(1'520'000);
  return r.Finish(1'530'000);
}

TEST(TraceRecorderTest, RecordsLinesSilencesAndTiming) {
  EXPECT_EQ(PrintTrace(Recorded()),
            "quern-trace 1\nprogram test 1\ndate d\nevents\n"
            "+0 open\n"
            "+100 line 9600 none 8 1\n"
            "+0 host 05\n"
            "+2000 recv 06\n"
            "+900 line 38400 odd 8 1\n"
            "+0 host 02 00 86 00 86 03\n"
            "+1500000 silence\n"
            "+0 host 02 00 86 00 86 03\n"
            "+1000 recv 06\n"
            "+1000 host 02 00 80 01 AA 2B 03\n"
            "+10000 recv 06\n"
            "+5000 vanish\n"
            "+10000 close\n"
            "end\n");
}

// The host's chunks, fed one after the other.
struct Step {
  HostSetting host;
  std::vector<uint8_t> bytes;
};

// The third chunk ends the first request and holds the whole retry, so one Feed must get past the
// silence between them.
std::vector<Step> Session() {
  return {{kSlow, {0x05}},
          {kFast, {0x02, 0x00, 0x86}},  // cut elsewhere than recorded
          {kFast, {0x00, 0x86, 0x03, 0x02, 0x00, 0x86, 0x00, 0x86, 0x03}},
          {kFast, {0x02, 0x00, 0x80, 0x01, 0xAA, 0x2B, 0x03}}};
}

std::vector<Answer> Play(TraceReplayer& replay, const std::vector<Step>& steps) {
  std::vector<Answer> all;
  for (const Step& s : steps) {
    for (Answer& a : replay.Feed(s.bytes, s.host, 0)) all.push_back(std::move(a));
  }
  return all;
}

TEST(TraceReplayTest, PlaysTheAnswersBackWithScaledTiming) {
  for (double speed : {1.0, 0.5, 0.0}) {
    TraceReplayer replay(Recorded(), speed);
    std::vector<Answer> answers = Play(replay, Session());
    ASSERT_FALSE(replay.failure()) << replay.failure()->text();
    // Milliseconds after the host event being answered: the vanish comes 5 ms after the last ACK,
    // so at 10 + 5 = 15. The cast drops fractions: at speed 0.5 the retry's 1 becomes 0 and the 15
    // becomes 7.
    const std::vector<Answer> want = {
        {static_cast<int64_t>(2 * speed), {0x06}, false},
        {static_cast<int64_t>(1 * speed), {0x06}, false},  // the retry's
        {static_cast<int64_t>(10 * speed), {0x06}, false},
        {static_cast<int64_t>(15 * speed), {}, true},
    };
    EXPECT_EQ(answers, want) << "speed " << speed;
    EXPECT_TRUE(replay.Over());
  }
}

TEST(TraceReplayTest, TheWrittenDataLeftOutIsCheckedByItsHash) {
  TraceReplayer replay(OmitFirmware(Recorded()), 0);
  EXPECT_EQ(Play(replay, Session()).size(), 4u);
  EXPECT_FALSE(replay.failure());

  std::vector<Step> steps = Session();
  // The count stays 7, so only the digest can show the difference, and with no recorded bytes to
  // compare the error names no byte.
  steps[3].bytes[4] = 0xAB;
  TraceReplayer wrong(OmitFirmware(Recorded()), 0);
  Play(wrong, steps);
  ASSERT_TRUE(wrong.failure());
  EXPECT_EQ(wrong.failure()->text(),
            "replay: event 10: expected host 7 sha256 " + OmitFirmware(Recorded()).events[9].sha256 +
                ", got host 7 sha256 " + Sha256Hex(steps[3].bytes));
}

TEST(TraceReplayTest, TheFirstDifferenceEndsTheReplay) {
  struct Case {
    const char* name;
    size_t step;
    std::vector<uint8_t> bytes;
    HostSetting host;
    const char* error;
  };
  // The open is event 1 though it is not checked, so the first line setting is event 2. Byte 4
  // counts from 0: the chunk before gave 02 00 86, and 87 is the second byte after it.
  const Case cases[] = {
      {"a changed byte", 2, {0x00, 0x87, 0x03}, kFast,
       "replay: event 6: expected host 02 00 86 00 86 03, got host 02 00 86 00 87 03; byte 4 differs: "
       "expected 86, got 87"},
      {"the wrong rate", 0, {0x05}, HostSetting::FromPty(38400, false),
       "replay: event 2: expected line 9600 none 8 1, got line 38400 none"},
      {"parity left off", 1, {0x02}, HostSetting::FromPty(38400, false),
       "replay: event 5: expected line 38400 odd 8 1, got line 38400 none"},
      {"a setting changed too soon", 1, {0x02}, HostSetting::FromPty(9600, true),
       "replay: event 5: expected line 38400 odd 8 1, got line 9600 odd"},
  };
  for (const Case& c : cases) {
    std::vector<Step> steps = Session();
    steps.resize(c.step + 1);
    steps[c.step] = {c.host, c.bytes};
    TraceReplayer replay(Recorded(), 0);
    Play(replay, steps);
    ASSERT_TRUE(replay.failure()) << c.name;
    EXPECT_EQ(replay.failure()->text(), c.error) << c.name;
    EXPECT_TRUE(replay.Over());
    // A failed replay stays failed: further bytes get no answer.
    EXPECT_TRUE(replay.Feed(std::vector<uint8_t>{0x05}, kFast, 0).empty()) << c.name;
  }
}

TEST(TraceReplayTest, BytesAfterTheLastEventAreADifference) {
  TraceReplayer replay(Recorded(), 0);
  std::vector<Step> steps = Session();
  // Keeps the last setting, so the extra byte is what differs and not the line. The trace has 13
  // events, hence event 14 in the error.
  steps.push_back({kFast, {0x05}});
  Play(replay, steps);
  ASSERT_TRUE(replay.failure());
  EXPECT_EQ(replay.failure()->text(), "replay: event 14: expected the end of the trace, got host 05");
}

TEST(TraceReplayTest, HostBytesWhereTheReceiverShouldSpeakAreADifference) {
  Trace t = Recorded();
  t.events.erase(t.events.begin() + 2);  // the probe: the answer now comes first
  TraceReplayer replay(t, 0);
  // The open and the 9600 line still match; the byte then meets the ACK, which has moved up from
  // event 4 to event 3.
  replay.Feed(std::vector<uint8_t>{0x05}, kSlow, 0);
  ASSERT_TRUE(replay.failure());
  EXPECT_EQ(replay.failure()->text(),
            "replay: event 3: expected recv 06, got host 05");
}

}  // namespace
}  // namespace quern::sim

/*
 * Checks the wire arithmetic against fixed numbers, then the framing rule, first as a bare
 * function and then through a SimReceiver, where wrong framing must also leave a request
 * unanswered.
 */
#include "sim/line_model.h"

#include <gtest/gtest.h>

#include "sim/sim_receiver.h"

namespace quern::sim {
namespace {

TEST(LineModelTest, BitsAndWireTimeForEachFraming) {
  struct Case {
    WireFormat format;
    uint32_t bits;
    int64_t us_for_244;  // one read's data
    int64_t ms_for_244;
  };
  // The 9600 row: 1 start, 7 data, 1 parity and 2 stop bits make 11, so 244 bytes are 2684 bits,
  // or 279583.3 us: 279583 rounded down, 280 ms rounded up.
  const Case cases[] = {
      {{38400, 8, 1, kParityNone}, 10, 63541, 64},
      {{38400, 8, 1, kParityOdd}, 11, 69895, 70},
      // Even parity costs its bit as odd does.
      {{38400, 8, 1, kParityEven}, 11, 69895, 70},
      {{9600, 7, 2, kParityEven}, 11, 279583, 280},
      {{115200, 8, 2, kParityNone}, 11, 23298, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format.baud);
    EXPECT_EQ(BitsPerByte(c.format), c.bits);
    EXPECT_EQ(WireTimeUs(244, c.format), c.us_for_244);
    EXPECT_EQ(WireTimeMs(244, c.format), c.ms_for_244);
  }
  EXPECT_EQ(WireTimeUs(10, {0, 8, 1, kParityNone}), 0);
  EXPECT_EQ(WireTimeMs(10, {0, 8, 1, kParityNone}), 1);
  // Rounding up adds nothing to zero bytes: 38399 / 38400 is 0.
  EXPECT_EQ(WireTimeMs(0, {38400, 8, 1, kParityNone}), 0);
  // A save's 1612 exchanges of 266 line bytes on the monitor's 38400 odd.
  EXPECT_EQ(WireTimeMs(1612 * 266, {38400, 8, 1, kParityOdd}), 122832);
}

TEST(LineModelTest, TheReceiverFramesEightDataBitsAndOneStopBitOnly) {
  EXPECT_TRUE(ReceiverFrames(8, 1));
  EXPECT_FALSE(ReceiverFrames(7, 1));
  EXPECT_FALSE(ReceiverFrames(8, 2));
  EXPECT_FALSE(ReceiverFrames(5, 1));
}

TEST(LineModelTest, BytesInAnotherFramingAreNoiseToTheReceiver) {
  SimReceiver sim(SimConfig{});
  HostSetting host;  // the receiver's own 38400 none
  host.baud = sim.listen().baud;
  host.parity = sim.listen().parity;
  EXPECT_TRUE(sim.Hears(host));
  // Each copy changes one framing field and keeps the matching rate and parity, so only the
  // framing can make Hears fail.
  HostSetting seven = host;
  seven.data_bits = 7;
  EXPECT_FALSE(sim.Hears(seven));
  HostSetting two = host;
  two.stop_bits = 2;
  EXPECT_FALSE(sim.Hears(two));
  EXPECT_TRUE(sim.Feed(std::vector<uint8_t>{0x05}, two, 0).empty()) << "no ACK for an ENQ framed 8-2";
  // The same byte in the right framing is answered, so the silence above came from the stop bits.
  // The time is 1 because Feed's clock must not go back.
  EXPECT_FALSE(sim.Feed(std::vector<uint8_t>{0x05}, host, 1).empty());
}

}  // namespace
}  // namespace quern::sim

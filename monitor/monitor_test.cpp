/*
 * Checks the Monitor's memory access, guards, reset, normal-mode queries and monitor entry over a
 * fake line, down to the bytes sent and the text printed. Where a test needs working memory, a
 * TinyMonitor attached to the line answers requests and records writes; where it needs a
 * particular bad answer, replies are queued by hand. Queued replies are used up in the order of
 * the exchanges, so adding or moving an exchange in the Monitor means changing the queues with it.
 * The fixture starts in monitor mode, and tests of normal mode clear inMonitor first. The parsers
 * of fields and records are tested on plain bytes without a line.
 */
#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include "monitor/monitor_test_util.h"
#include "monitor/start_monitor_transcripts.h"

namespace quern {
namespace {

using namespace std::string_literals;

using testing_util::Be32;
using testing_util::Bytes;
using testing_util::MonitorFixture;
using testing_util::Packet;
using testing_util::ReadReply;
using testing_util::ReadRequest;
using testing_util::TinyMonitor;
using testing_util::WriteRequest;

// The pattern repeats after 256 bytes, not after 244, so chunks differ: byte 0 is 1, while byte
// 244 is 244 * 7 + 1 = 1709, or 173 mod 256. A chunk read or written twice, or at the wrong place,
// shows up in the comparison.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// ---- Memory access: chunking ----

class MemoryTest : public MonitorFixture {
 protected:
  void SetUp() override {
    MonitorFixture::SetUp();
    tiny.Attach(line);
  }
  TinyMonitor tiny;
};

// The lengths sit on both sides of the chunk limit: 244 fits one request, 245 needs a second one
// for a single byte, and 600 splits into 244, 244 and 112. Zero and negative lengths succeed with
// no data and no request.
TEST_F(MemoryTest, ReadMemoryCutsIntoChunksOf244) {
  struct Case {
    int32_t length;
    std::vector<std::pair<uint32_t, uint8_t>> requests;
  };
  const uint32_t a = 0x2000;
  const Case cases[] = {
      {0, {}},
      {-5, {}},
      {244, {{a, 244}}},
      {245, {{a, 244}, {a + 244, 1}}},
      {488, {{a, 244}, {a + 244, 244}}},
      {600, {{a, 244}, {a + 244, 244}, {a + 488, 112}}},
  };
  const Bytes mem = Pattern(600);
  tiny.Store(a, mem);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Sent() keeps growing over the cases, so only the packets after this mark belong to the
    // current one.
    const size_t before = Sent().size();
    auto got = mon->ReadMemory(a, c.length);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, Bytes(mem.begin(), mem.begin() + std::max(c.length, 0)));
    std::vector<Bytes> expected;
    for (auto [addr, n] : c.requests) expected.push_back(ReadRequest(addr, n));
    const std::vector<Bytes> sent = Sent();
    EXPECT_EQ(std::vector<Bytes>(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end()),
              expected);
  }
  // Only retries print during a read, so empty output means that each request succeeded at its
  // first attempt.
  EXPECT_EQ(out.text(), "");
}

TEST_F(MemoryTest, WriteMemoryCutsIntoChunksOf244) {
  const uint32_t a = 0x123456;
  for (size_t n : {0u, 244u, 245u, 488u, 600u}) {
    SCOPED_TRACE(n);
    tiny.writes.clear();
    const Bytes data = Pattern(n);
    ASSERT_TRUE(mon->WriteMemory(a, data).has_value());
    std::vector<TinyMonitor::MemWrite> expected;
    // Builds the expected writes independently of the Monitor. For 600 bytes the third chunk
    // starts at 0x123456 + 488 = 0x12363E and holds 112 bytes; for 0 bytes the loop adds nothing,
    // so no write may arrive.
    for (size_t i = 0; i < n; i += 244) {
      const size_t len = std::min<size_t>(244, n - i);
      expected.push_back({a + static_cast<uint32_t>(i),
                          Bytes(data.begin() + static_cast<std::ptrdiff_t>(i),
                                data.begin() + static_cast<std::ptrdiff_t>(i + len))});
    }
    EXPECT_EQ(tiny.writes, expected);
  }
}

TEST_F(MemoryTest, WriteRequestSendsTheAddressLowHalfFirst) {
  ASSERT_TRUE(mon->WriteMemory(0x00123456, Bytes{0xAB}).has_value());
  EXPECT_EQ(Sent().back(), Packet(0, MonCmdWriteMem, Bytes{0x34, 0x56, 0x00, 0x12, 0xAB}));
}

// The two byte orders meet here: the address 0x00FFFA58 goes out low half first as FA 58 00 FF,
// while the data words keep their order, each with its high byte first.
TEST_F(MemoryTest, WordsAreLaidOutHighByteFirst) {
  const uint16_t words[] = {0x1004, 0x7B71};
  ASSERT_TRUE(mon->WriteMemory(0xFFFA58, std::span<const uint16_t>(words)).has_value());
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0],
            Packet(0, MonCmdWriteMem, Bytes{0xFA, 0x58, 0x00, 0xFF, 0x10, 0x04, 0x7B, 0x71}));
}

TEST_F(MemoryTest, FailedWriteChunkStopsTheRest) {
  tiny.failFrom = 1;  // the second chunk never gets an ACK
  auto ok = mon->WriteMemory(0x1000, Pattern(600));
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error(), Error::Protocol("ack not received"));
  ASSERT_EQ(tiny.writes.size(), 1u);  // the first chunk stays written
  EXPECT_EQ(tiny.writes[0].addr, 0x1000u);
  // The refused chunk is sent three times but printed about only twice, because the last failure
  // is returned instead of announced. The third chunk is not sent at all.
  EXPECT_EQ(Sent().size(), 4u);  // one first chunk, three attempts of the second
  EXPECT_EQ(out.text(),
            "CmdWriteMemory: write failed: ack not received. Retrying.\n"
            "CmdWriteMemory: write failed: ack not received. Retrying.\n");
}

// Unlike a write request, which would start 34 56 00 12, the jump sends 00 12 34 56. The two
// encodings must stay separate.
TEST_F(MemoryTest, JumpSendsTheAddressBigEndian) {
  ASSERT_TRUE(mon->CmdJump(0x00123456).has_value());
  EXPECT_EQ(Sent(), std::vector<Bytes>{Packet(0, MonCmdJmp, Be32(0x00123456))});
  EXPECT_TRUE(mon->inMonitor);
}

// ---- Memory access: retries, over a scripted line ----

TEST_F(MonitorFixture, ReadRetriesEveryKindOfBadAnswer) {
  const uint32_t a = 0x80000;
  struct Bad {
    const char* name;
    Bytes answer;  // empty: silence
    Error error;
  };
  // Each answer breaks one check of the reply. The "no address" case carries 3 data bytes, one
  // fewer than the address needs, so the size has to be checked before the address is decoded.
  const Bad bads[] = {
      {"mismatch", ReadReply(a + 1, {1, 2}),
       Error::Protocol("address mismatch in read reply. expected 0x080000, received 0x080001")},
      {"status", ReadReply(a, {1, 2}, 1),
       Error::Protocol("unexpected response from read memory")},
      {"command", ReadReply(a, {1, 2}, 0, 0x93),
       Error::Protocol("unexpected response from read memory")},
      {"no address", Packet(0, MonCmdReadMemAck, Bytes{0x00, 0x08, 0x00}),
       Error::Protocol("short read memory reply: 3 bytes")},
      {"silence", {}, Error::Eof()},
  };
  for (const Bad& bad : bads) {
    SCOPED_TRACE(bad.name);
    const std::string retry =
        "CmdReadMemory: read failed: " + bad.error.text() + ". Retrying.\n";
    // An empty answer stands for silence on the line, which the attempt reports as EOF.
    auto queueBad = [&] {
      if (bad.answer.empty()) {
        line.QueueSilence();
      } else {
        line.QueueReply(bad.answer);
      }
    };

    // Two bad answers, then a good one: success.
    out.Clear();
    queueBad();
    queueBad();
    line.QueueReply(ReadReply(a, {0xAA, 0xBB}));
    auto got = mon->ReadMemory(a, 2);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(out.text(), retry + retry);

    // Three bad answers: the last error, after two retry lines.
    out.Clear();
    queueBad();
    queueBad();
    queueBad();
    got = mon->ReadMemory(a, 2);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), bad.error);
    EXPECT_EQ(out.text(), retry + retry);
    // Nothing left in the queue proves that all three attempts were made, and that no stale reply
    // reaches the next case.
    EXPECT_EQ(line.UndeliveredGroups(), 0u);
  }
}

// The first 244 bytes arrive, then the request for the remaining 56 fails three times. The caller
// gets the error and not the part already read.
TEST_F(MonitorFixture, FailedLaterReadChunkReturnsNoData) {
  line.QueueReply(ReadReply(0, Bytes(244, 1)));
  for (int i = 0; i < 3; ++i) line.QueueSilence();
  auto got = mon->ReadMemory(0, 300);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), Error::Eof());
}

TEST_F(MonitorFixture, WriteRetriesAMissingOrWrongAck) {
  const Bytes req = WriteRequest(0x4000, Bytes{1, 2, 3});
  const std::string eofRetry = "CmdWriteMemory: write failed: EOF. Retrying.\n";
  const std::string nakRetry = "CmdWriteMemory: write failed: ack not received. Retrying.\n";

  line.QueueSilence();
  line.QueueReply({0x15});
  line.QueueReply({ACK});
  ASSERT_TRUE(mon->WriteMemory(0x4000, Bytes{1, 2, 3}).has_value());
  EXPECT_EQ(out.text(), eofRetry + nakRetry);
  // Every attempt repeats the same packet, so a retry after a lost ACK writes the same bytes to
  // the same address again.
  EXPECT_EQ(Sent(), (std::vector<Bytes>{req, req, req}));

  // The failures are mixed to show which one is returned: the third attempt's missing ACK, not the
  // second attempt's EOF. The retry lines cover just the first two.
  out.Clear();
  line.QueueReply({0x15});
  line.QueueSilence();
  line.QueueReply({0x15});
  auto ok = mon->WriteMemory(0x4000, Bytes{1, 2, 3});
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error(), Error::Protocol("ack not received"));
  EXPECT_EQ(out.text(), nakRetry + eofRetry);
}

// ---- Guards ----

TEST_F(MonitorFixture, MonitorOperationsAreRefusedInNormalMode) {
  mon->inMonitor = false;
  const Error refused = Error::Plain("receiver not in monitor");
  const uint16_t words[] = {1};
  EXPECT_EQ(mon->ReadMemory(0, 4).error(), refused);
  EXPECT_EQ(mon->WriteMemory(0, Bytes{1}).error(), refused);
  EXPECT_EQ(mon->WriteMemory(0, std::span<const uint16_t>(words)).error(), refused);
  EXPECT_EQ(mon->CmdJump(0).error(), refused);
  EXPECT_EQ(mon->CmdResetReceiver().error(), refused);
  EXPECT_EQ(mon->Stop().error(), refused);
  EXPECT_EQ(mon->GetReceiverInfo().error(), refused);
  // The guards have to act before any traffic, and for the reset also before the wait, so both the
  // line and the sleeper must be untouched.
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(sleeper.calls(), 0);
}

// The fixture's Monitor starts in monitor mode, so the guard of the queries applies without
// further setup.
TEST_F(MonitorFixture, QueriesAreRefusedInMonitorMode) {
  const Error refused = Error::Plain("receiver not in normal mode");
  EXPECT_EQ(mon->CmdGetRuntimeConfig().error(), refused);
  EXPECT_EQ(mon->CmdGetOptions().error(), refused);
  EXPECT_TRUE(Sent().empty());
}

// ---- Reset ----

TEST_F(MonitorFixture, ResetSendsOnePacketWaitsAndReturnsToTheUserSetting) {
  line.QueueNothing();
  ASSERT_TRUE(mon->CmdResetReceiver().has_value());
  // The packet is spelled out byte by byte instead of being built with Packet, so this check does
  // not depend on the helper.
  EXPECT_EQ(Sent(), std::vector<Bytes>{Bytes({0x02, 0x00, 0x88, 0x00, 0x88, 0x03})});
  EXPECT_FALSE(mon->inMonitor);
  EXPECT_EQ(sleeper.total_ms(), 2000);
  // The port is opened once, at the user setting with no parity, because the receiver comes back
  // in its normal firmware and not in the monitor.
  ASSERT_EQ(Opens().size(), 1u);
  EXPECT_EQ(Opens()[0].baud, 38400u);
  EXPECT_EQ(Opens()[0].parity, kParityNone);
  EXPECT_EQ(out.text(), "Reconfiguring port to user baud rate: 38400 none-8-1\n");
  EXPECT_EQ(mon->ReadMemory(0, 1).error(), Error::Plain("receiver not in monitor"));
}

// If the reset could not be sent, the receiver is still in its monitor. Keeping inMonitor true,
// without waiting, lets the caller try again.
TEST_F(MonitorFixture, FailedResetSendKeepsMonitorMode) {
  line.FailNextWrite(Error::Plain("write /dev/fake: Input/output error"));
  auto ok = mon->Stop();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error().text(), "write /dev/fake: Input/output error");
  EXPECT_TRUE(mon->inMonitor);
  EXPECT_EQ(sleeper.calls(), 0);
}

// ---- Normal-mode queries ----

TEST(QueryFieldsTest, TextAndVersionFields) {
  auto text = [](std::string s) { return TrimmedTextField(Bytes(s.begin(), s.end())); };
  auto version = [](std::string s) { return VersionField(Bytes(s.begin(), s.end())); };
  EXPECT_EQ(text("  ABCDEF"), "ABCDEF");
  EXPECT_EQ(text("12345678"), "12345678");
  // The explicit length keeps the zero byte in the string; without it the literal would end there
  // and the test would see an empty field.
  EXPECT_EQ(text(std::string("\0ABC", 4)), "");
  // The field is cut at the zero byte before it is trimmed. Trimming first would stop at the X and
  // leave the line ends after AB in the result.
  EXPECT_EQ(text(std::string("\t AB\r\n\v\f\0 X", 11)), "AB");
  EXPECT_EQ(cStrToString(Bytes{'a', 'b', 0, 'c'}), "ab");

  // The number is divided by 100 after parsing: "00123" is 123 and gives 1.23, and "+2e2" is 200
  // and gives 2.
  EXPECT_DOUBLE_EQ(version("00123"), 1.23);
  EXPECT_DOUBLE_EQ(version("730\0\0"), 7.3);
  EXPECT_DOUBLE_EQ(version("-1.5"), -0.015);
  EXPECT_DOUBLE_EQ(version("+2e2"), 2);
  EXPECT_DOUBLE_EQ(version(".5"), 0.005);
  EXPECT_DOUBLE_EQ(version("5."), 0.05);
  // The whole text must be a decimal number. A conversion in the manner of strtod would take
  // "0x10", "inf" and the leading part of "1,5", and "9e999" is too large for a double; all of
  // these give 0.
  for (const char* bad : {" 1.2 ", "", "1.2 ", "abc", "1e", ".", "0x10", "inf", "1,5", "9e999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(version(bad), 0);
  }
  EXPECT_EQ(VersionField(Bytes{0, '1', '2', '3', '4'}), 0);
}

Bytes RuntimeConfigData() {
  // The s suffix on one piece applies to the whole joined literal, so the zero bytes of the
  // antenna serial are kept. As a plain C string it would end after 33 bytes instead of 45.
  std::string s = "  123456"   // 0 serial
                  "4000SSi "   // 8 type
                  "00730"      // 16 nav
                  "01150"      // 21 sig
                  "00150"      // 26 boot
                  "AS\0\0\0\0\0\0"s  // 31 antenna serial
                  "T1"         // 39 antenna type
                  "12"         // 41 channels
                  " 9";        // 43 L1 channels
  return Bytes(s.begin(), s.end());
}

TEST(QueryParseTest, RuntimeConfigFields) {
  Bytes data = RuntimeConfigData();
  ASSERT_EQ(data.size(), 45u);
  auto c = ParseRuntimeConfig(data);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->SerialNumber, "123456");
  EXPECT_EQ(c->ReceiverType, "4000SSi");
  EXPECT_DOUBLE_EQ(c->NavProcessVersion, 7.30);
  EXPECT_DOUBLE_EQ(c->SigProcessVersion, 11.50);
  EXPECT_DOUBLE_EQ(c->BootRomVersion, 1.50);
  EXPECT_EQ(c->AntennaSerial, "AS");
  EXPECT_EQ(c->AntennaType, "T1");
  EXPECT_EQ(c->Channels, "12");
  EXPECT_EQ(c->ChannelsL1, "9");

  // One byte below kQueryReplyMinSize is refused as a whole, although only the last field would be
  // cut.
  data.resize(44);
  EXPECT_EQ(ParseRuntimeConfig(data).error(),
            Error::Protocol("short reply to runtime configuration query: 44 bytes"));
}

TEST(QueryParseTest, OptionsFields) {
  Bytes d(45, 0);
  d[0] = 15;
  // The scales differ from field to field: 60 becomes a PDOP mask of 6.0, and the same two bytes
  // 01 2C, which are 300, give 300.0 as SyncTime but 30.0 as FastestMeasRate.
  d[1] = 60;
  d[2] = 0x01, d[3] = 0x2C;
  d[4] = 0x01, d[5] = 0x2C;
  d[9] = 1;    // CarrierPhase
  d[10] = 2;   // KinematicMode: only 1 is true
  d[11] = 0xFF;
  d[24] = 1;   // FirmwareUpdate
  d[29] = 0x12, d[30] = 0x34;
  // The 16-bit fields are unsigned, high byte first: FF FE must come out as 65534, not as -2.
  d[35] = 0xFF, d[36] = 0xFE;
  d[41] = 1;   // CalTrans
  d[44] = 7;
  auto o = ParseOptions(d);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->ElevationMask, 15);
  EXPECT_DOUBLE_EQ(o->PDOPMask, 6.0);
  EXPECT_EQ(o->SyncTime, 300.0);
  EXPECT_DOUBLE_EQ(o->FastestMeasRate, 30.0);
  EXPECT_TRUE(o->CarrierPhase);
  EXPECT_FALSE(o->KinematicMode);
  EXPECT_FALSE(o->LocatorMode);
  EXPECT_TRUE(o->FirmwareUpdate);
  EXPECT_EQ(o->MemoryInstalled, 0x1234);
  EXPECT_EQ(o->DataOffset, 0xFFFE);
  EXPECT_TRUE(o->CalTrans);
  EXPECT_EQ(o->ReceiverType, 7);

  d.resize(12);
  EXPECT_EQ(ParseOptions(d).error(), Error::Protocol("short reply to options query: 12 bytes"));
}

TEST_F(MonitorFixture, QueriesCheckTheReplyCode) {
  mon->inMonitor = false;
  line.QueueReply(Packet(0, NrmCmdRSerial, RuntimeConfigData()));
  auto c = mon->CmdGetRuntimeConfig();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  EXPECT_EQ(c->SerialNumber, "123456");
  EXPECT_EQ(Sent(), std::vector<Bytes>{Packet(0, NrmCmdGetSerial, {})});

  // The data is good here and only the status is 1, so the reply must be refused for its status
  // before its fields are used.
  line.QueueReply(Packet(1, NrmCmdRSerial, RuntimeConfigData()));
  EXPECT_EQ(mon->CmdGetRuntimeConfig().error(),
            Error::Protocol("unexpected response to runtime configuration query"));
  line.QueueReply(Packet(0, NrmCmdRSerial, Bytes(12, 0)));
  EXPECT_EQ(mon->CmdGetRuntimeConfig().error(),
            Error::Protocol("short reply to runtime configuration query: 12 bytes"));
  // A valid reply to the other query must not be taken for the options.
  line.QueueReply(Packet(0, NrmCmdRSerial, Bytes(45, 0)));
  EXPECT_EQ(mon->CmdGetOptions().error(), Error::Protocol("unexpected response to options query"));
  // A single silence is enough for the error, because queries are not retried.
  line.QueueSilence();
  EXPECT_EQ(mon->CmdGetOptions().error(), Error::Eof());
}

// ---- Entering monitor mode ----

class StartMonitorTest : public MemoryTest {
 protected:
  void SetUp() override {
    MemoryTest::SetUp();
    // This has to follow the base SetUp, which leaves the Monitor in monitor mode; StartMonitor is
    // tested from the state before entry.
    mon->inMonitor = false;
  }
};

TEST_F(StartMonitorTest, FamilyIsDecidedByTheReadBack) {
  struct Case {
    const char* name;
    std::optional<Bytes> readBack;  // none: the memory keeps what was written
    ReceiverType family;
  };
  const Case cases[] = {
      {"written pattern", std::nullopt, ReceiverType4000},
      {"last byte differs", Bytes{0x55, 0x55, 0xAA, 0xAB}, ReceiverType4400},
      {"zeros", Bytes{0, 0, 0, 0}, ReceiverType4400},
      {"only two bytes", Bytes{0x55, 0x55}, ReceiverType4400},
  };
  // The order counts in the comparison. 0xFFFA58 is written twice for this family, first before
  // the test pattern and again, with 0x7BF1 as its second word, after the other registers.
  const std::vector<TinyMonitor::MemWrite> se = {
      {0xFFFA58, {0x10, 0x04, 0x7B, 0x71}},
      {0x100000, {0x55, 0x55, 0xAA, 0xAA}},
      {0xFFFA54, {0x70, 0x07, 0x78, 0x71}},
      {0xFFFA46, {0x03, 0xF5}},
      {0xFFFA58, {0x10, 0x04, 0x7B, 0xF1}},
  };
  // The first two writes are made before the family is known and so match the other list. The last
  // is a single write of 16 bytes, covering 0xFFFA48 to 0xFFFA57.
  const std::vector<TinyMonitor::MemWrite> cheetah = {
      {0xFFFA58, {0x10, 0x04, 0x7B, 0x71}},
      {0x100000, {0x55, 0x55, 0xAA, 0xAA}},
      {0xFFFA48,
       {0x00, 0x05, 0x78, 0x31, 0x04, 0x05, 0x78, 0x31, 0x70, 0x05, 0x78, 0x31, 0x74, 0x05, 0x78,
        0x31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tiny.writes.clear();
    tiny.readOverrides.clear();
    if (c.readBack) tiny.readOverrides[0x100000] = *c.readBack;
    mon->inMonitor = true;
    // Presetting the opposite family means the check below passes only if setChipSelects really
    // assigns the type.
    mon->receiverType = c.family == ReceiverType4000 ? ReceiverType4400 : ReceiverType4000;
    out.Clear();
    ASSERT_TRUE(mon->setChipSelects().has_value());
    EXPECT_EQ(mon->receiverType, c.family);
    if (c.family == ReceiverType4000) {
      EXPECT_EQ(tiny.writes, se);
      EXPECT_EQ(out.text(),
                "SE/SSE/SSi H/W target receiver detected.\n"
                "Setting SE/SSE/SSi chip selects...\n");
    } else {
      EXPECT_EQ(tiny.writes, cheetah);
      EXPECT_EQ(out.text(),
                "Cheetah/7400 MSi target receiver detected.\n"
                "Setting Cheetah/7400 MSi chip selects...\n");
    }
  }
}

TEST_F(StartMonitorTest, FromNormalMode) {
  tiny.normalMode = true;
  tiny.runtimeConfig = RuntimeConfigData();
  ASSERT_TRUE(mon->StartMonitor().has_value());
  EXPECT_TRUE(mon->inMonitor);
  EXPECT_EQ(out.text(), std::string(transcripts::kStartFromNormal) + transcripts::kFoundSE);
  auto sent = Sent();
  ASSERT_GE(sent.size(), 7u);
  // The order is part of the protocol: the probe read tells the mode, both queries run while the
  // normal firmware still answers, and only then comes the mode change. ENQ is sent at 9600 before
  // the rate request and again at the fast setting after it.
  EXPECT_EQ(sent[0], ReadRequest(0x80000, 2));
  EXPECT_EQ(sent[1], Packet(0, NrmCmdGetSerial, {}));
  EXPECT_EQ(sent[2], Packet(0, NrmCmdGetOpt, {}));
  EXPECT_EQ(sent[3], Packet(0, NrmCmdModeChange, Bytes{0x57}));
  EXPECT_EQ(sent[4], Bytes{ENQ});
  EXPECT_EQ(sent[5], Packet(0, MonCmdBaudRate, Bytes{0x00, 0x0E}));
  EXPECT_EQ(sent[6], Bytes{ENQ});
  ASSERT_EQ(Opens().size(), 2u);
  EXPECT_EQ(Opens()[0].baud, 9600u);
  EXPECT_EQ(Opens()[1].baud, 38400u);
  // Odd parity sets the fast setting apart from the user setting, which is 38400 too but has no
  // parity.
  EXPECT_EQ(Opens()[1].parity, kParityOdd);
}

TEST_F(StartMonitorTest, FromMonitorModeSkipsQueriesAndSlowSetting) {
  // The override affects only the family test, so this run also takes the other chip select path
  // from start to end.
  tiny.readOverrides[0x100000] = Bytes{0, 0, 0, 0};
  ASSERT_TRUE(mon->StartMonitor().has_value());
  EXPECT_EQ(mon->receiverType, ReceiverType4400);
  EXPECT_EQ(out.text(),
            "Starting monitor mode...\n"
            "Preforming dummy read to determine monitor state...\n"
            "Receiver appears to be in monitor mode.\n"
            "Reconfiguring port to fast baud rate: 38400 n-8-1\n"
            "Waiting for monitor to become ready...\n"
            "Setting chip selects...\n"
            "Cheetah/7400 MSi target receiver detected.\n"
            "Setting Cheetah/7400 MSi chip selects...\n"
            "Monitor mode active.\n");
  // The monitor was already running, so the port goes straight to the fast setting without the
  // step at 9600.
  ASSERT_EQ(Opens().size(), 1u);
  EXPECT_EQ(Opens()[0].baud, 38400u);
}

TEST_F(MonitorFixture, StartMonitorPassesOverANonAckToTheRateRequestAndAFailedOptionsQuery) {
  mon->inMonitor = false;
  line.QueueReply(Packet(0, 0x83, {}));                        // probe: normal mode
  line.QueueReply(Packet(0, NrmCmdRSerial, RuntimeConfigData()));
  line.QueueReply(Packet(0, 0x15, {}));                        // options: not supported
  line.QueueReply({ACK});                                      // mode change
  line.QueueReply({ACK});                                      // ENQ at 9600
  line.QueueReply({0x15});                                     // rate request: not an ACK
  line.QueueReply({ACK});                                      // ENQ at 38400
  line.QueueReply({ACK});                                      // 0xFFFA58
  line.QueueReply({ACK});                                      // test pattern
  line.QueueReply(ReadReply(0x100000, {0x55, 0x55, 0xAA, 0xAA}));
  // These answer the three register writes that follow the read-back for this family.
  for (int i = 0; i < 3; ++i) line.QueueReply({ACK});
  auto ok = mon->StartMonitor();
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_TRUE(out.text().ends_with("Monitor mode active.\n"));
  // All 13 queued replies must be used. A leftover would mean that an exchange was skipped after
  // one of the two failures that are passed over.
  EXPECT_EQ(line.UndeliveredGroups(), 0u);
}

// Silence differs from a wrong answer to the rate request: it ends the entry with EOF. The port
// has not been reopened and inMonitor is still false, as both steps come later.
TEST_F(MonitorFixture, StartMonitorStopsOnSilenceToTheRateRequest) {
  mon->inMonitor = false;
  line.QueueReply(ReadReply(0x80000, {0, 0}));  // probe: monitor mode
  line.QueueSilence();
  auto ok = mon->StartMonitor();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error(), Error::Eof());
  EXPECT_FALSE(mon->inMonitor);
  EXPECT_TRUE(Opens().empty());
}

TEST_F(MonitorFixture, FailedChipSelectsLeaveMonitorMode) {
  mon->inMonitor = false;
  line.QueueReply(ReadReply(0x80000, {0, 0}));
  line.QueueReply({ACK});  // rate
  line.QueueReply({ACK});  // ENQ
  // Three refusals use up all attempts of the first register write, so setChipSelects fails before
  // it can decide the family. That is why receiverType keeps its initial value.
  for (int i = 0; i < 3; ++i) line.QueueReply({0x15});
  auto ok = mon->StartMonitor();
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error(), Error::Protocol("ack not received"));
  EXPECT_TRUE(mon->inMonitor);
  EXPECT_EQ(mon->receiverType, ReceiverType4000);
}

TEST(StartMonitorDummyTest, OnlyMarksMonitorMode) {
  StringOutput out;
  FakeSleeper sleeper;
  Monitor mon(Receiver::NewDummy(out), out, sleeper);
  // The constructor leaves Dummy false even when it is given a dummy receiver, so the flag has to
  // be set separately.
  mon.Dummy = true;
  ASSERT_TRUE(mon.StartMonitor().has_value());
  EXPECT_TRUE(mon.inMonitor);
  EXPECT_EQ(mon.receiverType, ReceiverType4000);
  EXPECT_EQ(out.text(), "");
  // The write passes the guard because StartMonitor marked monitor mode, and the dummy receiver
  // lets it succeed without a line.
  EXPECT_TRUE(mon.WriteMemory(0x1000, Bytes{1, 2}).has_value());
}

}  // namespace
}  // namespace quern

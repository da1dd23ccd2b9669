/*
 * Drives a Receiver over a scripted serial line and checks the exact bytes sent, text printed,
 * ports opened and errors returned. A test first queues answers, then calls the Receiver, then
 * inspects what the line and the output recorded. Each write uses up one queued group, so groups
 * must be queued in the order of the writes, with QueueNothing for a write that gets no answer.
 * Most tests share the fixture's line, opener and output; those that connect once per table row
 * build their own set. Counters on the line run on from the connection, so later checks work
 * against a baseline.
 */
#include "monitor/receiver.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/output.h"
#include "base/strings.h"
#include "serial/fake_serial_port.h"

namespace quern {
namespace {

using Bytes = std::vector<uint8_t>;

// This text fits only a connection at 115200 without parity, as ConnectAtUser makes it. Tests with
// another user setting build their own line.
constexpr char kUserLine[] = "Reconfiguring port to user baud rate: 115200 none-8-1\n";
constexpr char kFastLine[] = "Reconfiguring port to fast baud rate: 38400 n-8-1\n";
constexpr char kSlowLine[] = "Reconfiguring port to slow monitor baud rate: 9600 n-8-1\n";

// A well-formed reply packet with a correct checksum.
Bytes Packet(uint8_t status, uint8_t command, const Bytes& data) {
  // The length byte is cut to 8 bits, so data may hold at most 255 bytes; 256 would be announced
  // as 0.
  Bytes p = {STX, status, command, static_cast<uint8_t>(data.size())};
  p.insert(p.end(), data.begin(), data.end());
  uint8_t sum = 0;
  // Starts at index 1 to leave out STX, and runs before the checksum and ETX are appended, so
  // neither is summed. Status 0, command 0x92 and data 11 22 give 00 + 92 + 02 + 11 + 22 = C7.
  for (size_t i = 1; i < p.size(); ++i) sum = static_cast<uint8_t>(sum + p[i]);
  p.push_back(sum);
  p.push_back(ETX);
  return p;
}

// Items of a scripted answer.
FakeLine::Item B(Bytes bytes) {
  // The kind is left at its default, which stands for delivering bytes; the two helpers below set
  // it explicitly.
  FakeLine::Item item;
  item.bytes = std::move(bytes);
  return item;
}
// Makes the line go quiet at this point of a group. A read that has got nothing yet then ends in
// "EOF", one that is partly filled in "unexpected EOF".
FakeLine::Item Silence() {
  FakeLine::Item item;
  item.kind = FakeLine::Item::Kind::kSilence;
  return item;
}
// Makes the read itself fail with this text, as opposed to a silence. The Receiver passes such an
// error on, where some callers treat a silence as a plain "no".
FakeLine::Item PortError(const char* text) {
  FakeLine::Item item;
  item.kind = FakeLine::Item::Kind::kError;
  item.error = Error::Plain(text);
  return item;
}

// Gives "(success)" for a call that worked, so comparing with an expected error text fails
// readably instead of asking a successful result for its error. The auto parameter lets it take a
// Status as well as any Result.
std::string ErrorText(const auto& result) { return result ? "(success)" : result.error().text(); }

class ReceiverTest : public ::testing::Test {
 protected:
  // Connects with a receiver that answers at the user setting, then forgets
  // what the connection wrote, opened and printed.
  void ConnectAtUser(bool debug = false) {
    // Connecting makes two writes, the zeros and then ENQ, and each takes one group. Without this
    // empty group the ACK would be spent on the zeros and the ENQ would find no answer.
    line_.QueueNothing();  // the zeros of ClearComm
    line_.QueueReply({ACK});
    auto r = Receiver::Connect("/dev/ttyFAKE", 115200, 8, 1, "none", debug, opener_, out_);
    ASSERT_TRUE(r) << r.error().text();
    rx_ = std::move(*r);
    // Two writes have been made by now, so this becomes 2. Only the output is cleared; the line's
    // counts of opens, closes, flushes and discards keep running, and tests that use them take
    // their own starting value.
    base_writes_ = line_.writes().size();
    out_.Clear();
  }

  // Writes made after ConnectAtUser.
  std::vector<Bytes> NewWrites() const {
    // Copies the tail of the write log from base_writes_ on. A test can set base_writes_ to the
    // current log size to start a new window, as WaitForMonitor does between its parts.
    return {line_.writes().begin() + static_cast<std::ptrdiff_t>(base_writes_),
            line_.writes().end()};
  }

  // Declaration order matters: the opener is built from line_, so line_ comes first. rx_ is
  // declared after line_, opener_ and out_ and is therefore destroyed before them, which keeps the
  // rule that opener and output outlive the Receiver.
  FakeLine line_;
  FakeOpener opener_{line_};
  StringOutput out_;
  std::unique_ptr<Receiver> rx_;
  size_t base_writes_ = 0;
};

// ---------------------------------------------------------------- framing

TEST_F(ReceiverTest, FramesRequests) {
  ConnectAtUser();
  Bytes big(255);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  struct Case {
    uint8_t command;
    Bytes data;
    Bytes want;
  } cases[] = {
      {MonCmdReset, {}, {0x02, 0x00, 0x88, 0x00, 0x88, 0x03}},
      {MonCmdReadMem,
       {0x00, 0x08, 0x00, 0x00, 0x02},
       {0x02, 0x00, 0x82, 0x05, 0x00, 0x08, 0x00, 0x00, 0x02, 0x91, 0x03}},
      // The sum wraps: 0x87 + 0x01 + 0x57 + 0x00 = 0xDF; 0xFF data carries over.
      {NrmCmdModeChange, {0x57}, {0x02, 0x00, 0x87, 0x01, 0x57, 0xDF, 0x03}},
      {MonCmdWriteMem, {0xFF, 0xFF}, {0x02, 0x00, 0x80, 0x02, 0xFF, 0xFF, 0x80, 0x03}},
  };
  // The last row shows the sum wrapping: 0x80 + 0x02 + 0xFF + 0xFF = 0x280, of which 0x80 is sent.
  // The first row has no data, so its checksum equals the command code.
  for (const auto& c : cases) {
    line_.QueueNothing();
    ASSERT_TRUE(rx_->SendStxEtxRequest(c.command, c.data));
    EXPECT_EQ(line_.writes().back(), c.want) << HexBytes(c.want);
  }

  // 255 data bytes: one write of 261 bytes; sum = 0x80 + 0xFF + (0+..+254) mod 256.
  line_.QueueNothing();
  ASSERT_TRUE(rx_->SendStxEtxRequest(MonCmdWriteMem, big));
  const Bytes& w = line_.writes().back();
  ASSERT_EQ(w.size(), 261u);
  EXPECT_EQ(w[3], 0xFF);
  // The checksum sits at index 4 + 255 = 259, with ETX behind it at 260. The data bytes 0 to 254
  // add up to 32385, and 128 + 255 + 32385 = 32768 is a multiple of 256, so the byte expected here
  // is 0x00.
  EXPECT_EQ(w[259], static_cast<uint8_t>(0x80 + 0xFF + 254 * 255 / 2));
  EXPECT_EQ(w[260], ETX);

  EXPECT_EQ(out_.text(), "");  // nothing printed without Debug
}

TEST_F(ReceiverTest, RequestWriteFailureIsTheResult) {
  ConnectAtUser();
  // The failing write is not recorded, hence the empty list below. Its error must come back
  // unchanged, not replaced by the "EOF" that waiting for an ACK on this unanswered line would
  // give.
  line_.FailNextWrite(Error::Plain("write /dev/ttyFAKE: Input/output error"));
  auto r = rx_->DoAckCommand(MonCmdJmp, Bytes{0, 0, 0, 0});
  EXPECT_EQ(ErrorText(r), "write /dev/ttyFAKE: Input/output error");
  EXPECT_TRUE(NewWrites().empty());
}

// ---------------------------------------------------------------- ACK

TEST_F(ReceiverTest, AckAnswers) {
  ConnectAtUser();
  struct Case {
    const char* name;
    FakeLine::Group answer;
    std::string want;  // "" = success
    ErrorKind kind;
  } cases[] = {
      {"ack", {B({ACK})}, "", ErrorKind::kPlain},
      {"wrong byte", {B({0x15})}, "ack not received", ErrorKind::kProtocol},
      {"stx instead", {B({STX})}, "ack not received", ErrorKind::kProtocol},
      {"silence", {Silence()}, "EOF", ErrorKind::kEof},
      {"port error",
       {PortError("read x: I/O error")},
       "read x: I/O error",
       ErrorKind::kPlain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    line_.QueueGroup(c.answer);
    auto r = rx_->DoAckCommand(MonCmdJmp, Bytes{0x00, 0x01, 0x00, 0x00});
    // The kind column is compared for failures only; in the "ack" row it is just a filler.
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(r.error().kind(), c.kind);
    }
    // A clean answer after a silence: keep the line clean for the next case.
    line_.QueueReply({ACK});
    // This exchange also takes the quiet-period check that a silent case leaves due, so the next
    // row is judged by its own answer alone.
    ASSERT_TRUE(rx_->DoAckCommand(MonCmdJmp, Bytes{0, 0, 0, 0}));
  }
}

// ---------------------------------------------------------------- replies

TEST_F(ReceiverTest, RepliesOfLengthZeroAnd255) {
  ConnectAtUser();
  line_.QueueReply(Packet(0x00, NrmCmdRetOpt, {}));
  auto empty = rx_->DoStxEtxCommand(NrmCmdGetOpt, {});
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->Status, 0x00);
  EXPECT_EQ(empty->Command, NrmCmdRetOpt);
  EXPECT_TRUE(empty->Data.empty());
  // The checksum, the ETX, then zeros stay readable behind the data.
  EXPECT_EQ(empty->Data.data()[0], NrmCmdRetOpt);
  // Data starts at offset 4 of the reply buffer, so with length 0 the checksum lies at index 0 and
  // ETX at index 1. The checksum equals the command code because status and length are both 0.
  // Index 256 is offset 260, the last byte of the 261-byte buffer. These bytes lie outside the
  // span and are reachable only through data().
  EXPECT_EQ(empty->Data.data()[1], ETX);
  EXPECT_EQ(empty->Data.data()[256], 0x00);

  Bytes data(255);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(255 - i);
  Bytes full = Packet(0x01, MonCmdReadMemAck, data);
  ASSERT_EQ(full.size(), MAXPACKETLLEN);
  full.push_back(0xEE);  // a byte after the ETX is not consumed
  line_.QueueReply(full);
  auto big = rx_->DoStxEtxCommand(MonCmdReadMem, Bytes{0, 0, 0, 0, 0xFF});
  ASSERT_TRUE(big) << big.error().text();
  EXPECT_EQ(big->Status, 0x01);
  EXPECT_EQ(Bytes(big->Data.begin(), big->Data.end()), data);
  // The two reads take 4 and 255 + 2 bytes, 261 of the 262 queued. The exchange before this one
  // did not time out, so no quiet-period discard follows and the extra byte is still waiting.
  EXPECT_EQ(line_.PendingBytes(), 1u);

  // A copy keeps the buffer alive after the original is gone.
  CommandReply copy = *big;
  // Overwriting the original drops its share of the buffer, so from here only the copy keeps the
  // bytes alive. The data counts down from 255, which puts 0xFF at index 0 and 0x01 at index 254.
  big.value() = CommandReply{};
  EXPECT_EQ(copy.Data[0], 0xFF);
  EXPECT_EQ(copy.Data[254], 0x01);
}

TEST_F(ReceiverTest, MalformedReplies) {
  ConnectAtUser();
  Bytes good = Packet(0x00, MonCmdReadMemAck, {0x11, 0x22});  // 02 00 92 02 11 22 C7 03
  // Gives a copy of the good packet with one byte replaced. In this 8-byte packet index 0 is STX,
  // 6 the checksum and 7 ETX.
  auto with = [&](size_t at, uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  Bytes bad_sum_and_etx = with(6, 0xC8);
  bad_sum_and_etx[7] = 0x04;
  struct Case {
    const char* name;
    FakeLine::Group answer;
    std::string want;
    ErrorKind kind;
  } cases[] = {
      {"bad STX", {B(with(0, 0x15))}, "expected STX received: 15", ErrorKind::kProtocol},
      {"bad checksum",
       {B(with(6, 0xC8))},
       "bad checksum. received: C8 expected: C7",
       ErrorKind::kProtocol},
      {"checksum checked before ETX",
       {B(bad_sum_and_etx)},
       "bad checksum. received: C8 expected: C7",
       ErrorKind::kProtocol},
      {"bad ETX", {B(with(7, 0x04))}, "expected ETX received: 04", ErrorKind::kProtocol},
      {"silence", {Silence()}, "EOF", ErrorKind::kEof},
      {"silent inside the header",
       {B({STX, 0x00}), Silence()},
       "unexpected EOF",
       ErrorKind::kUnexpectedEof},
      {"silent right after the header",
       {B({STX, 0x00, 0x92, 0x02}), Silence()},
       "EOF",
       ErrorKind::kEof},
      {"silent mid-data",
       {B({STX, 0x00, 0x92, 0x02, 0x11}), Silence()},
       "unexpected EOF",
       ErrorKind::kUnexpectedEof},
  };
  // The silent rows follow from the two exact reads, here 4 header bytes and then 2 + 2 more. Two
  // bytes and a silence break off the first read, giving "unexpected EOF". A complete header and
  // then silence leaves the second read with no byte at all, giving plain "EOF". So "EOF" from a
  // framed reply does not prove that nothing arrived.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.Clear();
    line_.QueueGroup(c.answer);
    auto r = rx_->DoStxEtxCommand(MonCmdReadMem, Bytes{0, 0, 0, 0, 2});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().kind(), c.kind);
    // Debug is off, so the bad STX message is the only one that may appear; checksum and ETX
    // errors are returned without being printed.
    EXPECT_EQ(out_.text(), r.error().text().starts_with("expected STX")
                               ? "expected STX received: 15\n"
                               : "");
    // After a bad STX only the header has been read, so 4 of the 8 bytes are still waiting at this
    // point.
    line_.DoDiscard(0);  // leftovers of a malformed reply
    // A good exchange must work after each kind of failure. It also settles the check left due by
    // the silent rows, as a break in mid-reply counts as a timeout too.
    line_.QueueReply(good);
    ASSERT_TRUE(rx_->DoStxEtxCommand(MonCmdReadMem, Bytes{0, 0, 0, 0, 2}));
  }
}

TEST_F(ReceiverTest, BadStxConsumesExactlyFourBytes) {
  ConnectAtUser();
  // The bytes are put on the line without a request, and the reply is read directly:
  // DoStxEtxCommand would drop them as stale before sending. Of the 6 bytes the header read takes
  // 4, so 2 remain.
  line_.Inject({0x41, 0x42, 0x43, 0x44, 0x45, 0x46});
  auto r = rx_->ReadStxEtxReply();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "expected STX received: 41");
  EXPECT_EQ(line_.PendingBytes(), 2u);
}

// ---------------------------------------------------------------- raw reads

TEST_F(ReceiverTest, ReadAndReadFullWithTrace) {
  ConnectAtUser(/*debug=*/true);
  line_.Inject({0xAB});
  Bytes buf(3, 0x00);
  auto n = rx_->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  // The whole buffer is traced, not only the bytes read.
  EXPECT_EQ(out_.text(), "    Port Read: AB 00 00\n");

  out_.Clear();
  // The single injected byte is gone, so this read meets silence. A read that fails leaves no
  // trace line.
  n = rx_->Read(buf);  // silence
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().IsEof());
  EXPECT_EQ(out_.text(), "");

  // The three bytes arrive in two portions. ReadFull goes on reading until the buffer is full and
  // traces the result once, as one line.
  line_.Inject({0x01});
  line_.Inject({0x02, 0x03});
  n = rx_->ReadFull(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(out_.text(), "    Port ReadFull: 01 02 03\n");

  out_.Clear();
  // One byte and then silence leaves the 3-byte buffer partly filled. The byte that did come is
  // not traced, because the read as a whole failed.
  line_.Inject({0x07});
  n = rx_->ReadFull(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().IsUnexpectedEof());
  EXPECT_EQ(out_.text(), "");

  line_.InjectError(Error::Plain("read /dev/ttyFAKE: Input/output error"));
  n = rx_->ReadFull(buf);
  EXPECT_EQ(ErrorText(n), "read /dev/ttyFAKE: Input/output error");
}

TEST_F(ReceiverTest, DebugTracesWritesAndClearComm) {
  ConnectAtUser(/*debug=*/true);
  // Connecting has already run ClearComm, so the flush is checked as a difference and not as a
  // total.
  const int flushes = line_.flushes();
  line_.QueueNothing();
  ASSERT_TRUE(rx_->ClearComm());
  std::string zeros;
  // Builds 249 groups of "00" with one space between them and none at the end, the form in which
  // traced bytes are printed.
  for (int i = 0; i < 249; ++i) zeros += i == 0 ? "00" : " 00";
  EXPECT_EQ(out_.text(), "    Port Write: " + zeros + "\n");
  EXPECT_EQ(NewWrites(), std::vector<Bytes>{Bytes(249, 0)});
  EXPECT_EQ(line_.flushes(), flushes + 1);

  out_.Clear();
  line_.QueueNothing();
  ASSERT_TRUE(rx_->SendStxEtxRequest(MonCmdReset, {}));
  EXPECT_EQ(out_.text(), "    Port Write: 02 00 88 00 88 03\n");

  out_.Clear();
  // Debug is looked at on each call, so changing it on a live Receiver takes effect with the next
  // line.
  rx_->Debug = false;
  rx_->debugLog("x %d", 1);
  EXPECT_EQ(out_.text(), "");
  rx_->Debug = true;
  rx_->debugLog("x %d", 1);
  EXPECT_EQ(out_.text(), "    x 1\n");
}

// A driver that refuses low latency is passed over: one trace line under
// Debug, at the first open that reports it, and nothing without Debug.
TEST_F(ReceiverTest, OpenNoteIsTracedOnceAndOnlyWithDebug) {
  line_.SetOpenNote("/dev/ttyFAKE refused low latency: Invalid argument");
  for (bool debug : {false, true}) {
    out_.Clear();
    line_.QueueNothing();
    line_.QueueReply({ACK});
    auto r = Receiver::Connect("/dev/ttyFAKE", 115200, 8, 1, "none", debug, opener_, out_);
    ASSERT_TRUE(r) << r.error().text();
    if (!debug) {
      EXPECT_EQ(out_.text(), kUserLine);
      continue;
    }
    // The note comes before the user line because Connect opens the port first, and only then does
    // the probe print its line and reopen. That second open reports the same note again, yet it is
    // not traced twice.
    EXPECT_EQ(out_.text(),
              "    Port Note: /dev/ttyFAKE refused low latency: Invalid argument\n" +
                  std::string(kUserLine) + "    Port Write: " + HexBytes(Bytes(249, 0)) +
                  "\n    Port Write: 05\n    Port Read: 06\n");
    out_.Clear();
    // A third open with the same note: only the setting line may appear. Switching settings writes
    // nothing to the line, so no group is queued.
    ASSERT_TRUE((*r)->useSlowBaudRate());
    EXPECT_EQ(out_.text(), kSlowLine);
  }
}

// ---------------------------------------------------------------- connecting

TEST_F(ReceiverTest, ProbeFindsReceiverAtUserSetting) {
  line_.QueueNothing();
  line_.QueueReply({ACK});
  auto r = Receiver::Connect("/dev/ttyFAKE", 115200, 8, 1, "none", false, opener_, out_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(out_.text(), kUserLine);
  // Only device and rate are set; the comparisons below rely on the other fields defaulting to 8
  // data bits, 1 stop bit and no parity.
  PortConfig user;
  user.device = "/dev/ttyFAKE";
  user.baud = 115200;
  // Opened by Connect, then reopened at the same setting by the probe.
  EXPECT_EQ(line_.opens(), (std::vector<PortConfig>{user, user}));
  // The first port is closed when the probe reopens it. The second is still held by the live
  // Receiver, so the count stays at 1.
  EXPECT_EQ(line_.closes(), 1);
  EXPECT_EQ(line_.writes(), (std::vector<Bytes>{Bytes(249, 0), Bytes{ENQ}}));
  EXPECT_EQ((*r)->portConfig(), user);
  EXPECT_EQ((*r)->device(), "/dev/ttyFAKE");
}

TEST_F(ReceiverTest, ProbeFallsBackToFastAndSlowSettings) {
  PortConfig user, fast, slow;
  user.device = fast.device = slow.device = "/dev/ttyFAKE";
  // The three settings differ in rate and in parity, so the list of opens shows which one was
  // tried and in what order.
  user.baud = 4800;
  user.parity = kParityEven;
  fast.baud = 38400;
  fast.parity = kParityOdd;  // although its line reads n-8-1
  slow.baud = 9600;

  const std::string even_user = "Reconfiguring port to user baud rate: 4800 even-8-1\n";
  struct Case {
    const char* name;
    std::vector<FakeLine::Group> enq_answers;
    std::string want_error;
    std::string want_out;
    PortConfig final_config;
  } cases[] = {
      {"answers at fast",
       {{Silence()}, {B({ACK})}},
       "",
       even_user + kFastLine,
       fast},
      {"answers only at slow, wrong byte at fast",
       {{Silence()}, {B({0x7F})}, {B({ACK})}},
       "",
       even_user + kFastLine + kSlowLine,
       slow},
      {"no receiver",
       {{Silence()},
        {Silence()},
        {Silence()}},
       "can't find receiver",
       even_user + kFastLine + kSlowLine,
       slow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeLine line;
    FakeOpener opener(line);
    StringOutput out;
    // Each setting tried makes two writes, the zeros and ENQ, so each answer is preceded by an
    // empty group.
    for (const auto& answer : c.enq_answers) {
      line.QueueNothing();
      line.QueueGroup(answer);
    }
    auto r = Receiver::Connect("/dev/ttyFAKE", 4800, 8, 1, "even", false, opener, out);
    EXPECT_EQ(ErrorText(r), c.want_error.empty() ? "(success)" : c.want_error);
    EXPECT_EQ(out.text(), c.want_out);
    std::vector<PortConfig> want_opens = {user, user, fast, slow};
    // Connect opens once and each try opens once more, so n answers mean n + 1 opens. With two
    // answers the list is cut to user, user, fast.
    want_opens.resize(c.enq_answers.size() + 1);
    EXPECT_EQ(line.opens(), want_opens);
    EXPECT_EQ(line.opens().back(), c.final_config);
    // Nothing left over shows that the probe made as many tries as there were answers;
    // opens().back() above shows that the port stays at the last one, also when no receiver is
    // found.
    EXPECT_EQ(line.UndeliveredGroups(), 0u);
  }
}

TEST_F(ReceiverTest, ConnectErrors) {
  // The parity text is matched exactly: another case, an empty text and an unknown word are all
  // refused. This happens before the opener is used, so no open is recorded and nothing is
  // printed.
  for (const char* parity : {"Odd", "NONE", "", "mark"}) {
    auto r = Receiver::Connect("/dev/ttyFAKE", 9600, 8, 1, parity, false, opener_, out_);
    EXPECT_EQ(ErrorText(r), "unrecognized parity setting") << parity;
  }
  EXPECT_TRUE(line_.opens().empty());
  EXPECT_EQ(out_.text(), "");

  // The failure applies to one open only; the Connect further down gets its port again.
  line_.FailNextOpen(Error::Plain("open /dev/ttyFAKE: No such file or directory"));
  auto r = Receiver::Connect("/dev/ttyFAKE", 9600, 8, 1, "odd", false, opener_, out_);
  EXPECT_EQ(ErrorText(r), "open /dev/ttyFAKE: No such file or directory");

  // A read error during the probe ends it at once.
  line_.QueueNothing();
  line_.QueueGroup({PortError("read /dev/ttyFAKE: Input/output error")});
  // This group and the next would serve a try at the fast setting. They must stay undelivered,
  // since a read error, unlike silence, ends the whole probe.
  line_.QueueNothing();
  line_.QueueReply({ACK});
  out_.Clear();
  r = Receiver::Connect("/dev/ttyFAKE", 9600, 8, 1, "odd", false, opener_, out_);
  EXPECT_EQ(ErrorText(r), "read /dev/ttyFAKE: Input/output error");
  EXPECT_EQ(out_.text(), "Reconfiguring port to user baud rate: 9600 odd-8-1\n");
  EXPECT_EQ(line_.UndeliveredGroups(), 2u);  // the fast setting was not tried
}

// The rate is stored unsigned: the user line must name the number the port
// is given, also for a mistyped negative rate.
TEST_F(ReceiverTest, UserLineNamesTheRateThePortIsGiven) {
  // A negative rate is stored with 4294967296 added: -1 becomes 4294967295 and INT32_MIN, which is
  // -2147483648, becomes 2147483648. The scripted line accepts any of these rates, so Connect
  // succeeds here.
  const struct {
    int32_t rate;
    uint32_t stored;
  } cases[] = {{-9600, 4294957696u}, {0, 0}, {INT32_MIN, 2147483648u}, {-1, 4294967295u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    FakeLine line;
    FakeOpener opener(line);
    StringOutput out;
    line.QueueNothing();
    line.QueueReply({ACK});
    auto r = Receiver::Connect("/dev/ttyFAKE", c.rate, 8, 1, "none", false, opener, out);
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_EQ(line.opens().size(), 2u);
    EXPECT_EQ(line.opens()[0].baud, c.stored);
    EXPECT_EQ(line.opens()[1].baud, c.stored);
    // And again when the monitor goes back to the user setting after a reset.
    ASSERT_TRUE((*r)->useUserBaudRate());
    EXPECT_EQ(line.opens().back().baud, c.stored);
    const std::string user_line =
        "Reconfiguring port to user baud rate: " + std::to_string(c.stored) + " none-8-1\n";
    // The line appears twice, once from the probe in Connect and once from the explicit switch,
    // and both times with the stored number.
    EXPECT_EQ(out.text(), user_line + user_line);
  }
}

TEST(ParityTest, Names) {
  EXPECT_EQ(parityToString(kParityNone), "none");
  EXPECT_EQ(parityToString(kParityOdd), "odd");
  EXPECT_EQ(parityToString(kParityEven), "even");
  EXPECT_EQ(parityToString(7), "unknown");
}

TEST_F(ReceiverTest, FailedReopenLeavesNoPort) {
  ConnectAtUser();
  line_.FailNextOpen(Error::Plain("open /dev/ttyFAKE: Device or resource busy"));
  // The old port is closed before the new one is opened, so a failed open leaves the Receiver
  // without any port rather than on the previous setting.
  EXPECT_EQ(ErrorText(rx_->useSlowBaudRate()), "open /dev/ttyFAKE: Device or resource busy");
  // portConfig() names the setting last asked for, even when opening it failed; it does not tell
  // whether a port is open.
  EXPECT_EQ(rx_->portConfig().baud, 9600u);
  // Taken after the failed switch, which has already closed the old port. Close() must then add
  // nothing.
  int closes = line_.closes();
  Bytes buf(1);
  EXPECT_EQ(ErrorText(rx_->Write(Bytes{ENQ})), "serial port is not open");
  EXPECT_EQ(ErrorText(rx_->Read(buf)), "serial port is not open");
  EXPECT_EQ(ErrorText(rx_->DoAckCommand(MonCmdJmp, Bytes{0, 0, 0, 0})),
            "serial port is not open");
  EXPECT_EQ(ErrorText(rx_->EnqAckTest()), "serial port is not open");
  rx_->Close();
  EXPECT_EQ(line_.closes(), closes);
  EXPECT_EQ(NewWrites().size(), 0u);

  // The user setting can be restored afterwards.
  out_.Clear();
  // The Receiver keeps the device and the user setting apart from the port, so it can open again
  // from the state without a port.
  ASSERT_TRUE(rx_->useUserBaudRate());
  EXPECT_EQ(out_.text(), kUserLine);
  EXPECT_EQ(rx_->portConfig().baud, 115200u);
}

// ---------------------------------------------------------------- monitor

TEST_F(ReceiverTest, WaitForMonitor) {
  ConnectAtUser();
  // Ready at the third test.
  line_.QueueSilence();
  line_.QueueReply({0x15});
  line_.QueueReply({ACK});
  EXPECT_TRUE(rx_->waitForMonitor());
  EXPECT_EQ(out_.text(), "Waiting for monitor to become ready...\n");
  EXPECT_EQ(NewWrites(), std::vector<Bytes>(3, Bytes{ENQ}));

  // A wrong byte to every ENQ: 30 quick tests, then give up.
  base_writes_ = line_.writes().size();
  // The responder answers each write as it is made, so no groups need queueing for the 30
  // attempts.
  line_.SetResponder([](std::span<const uint8_t>, FakeLine& l) { l.Inject({0x15}); });
  EXPECT_EQ(ErrorText(rx_->waitForMonitor()), "timed out waiting for monitor");
  EXPECT_EQ(NewWrites().size(), 30u);

  // A read error other than silence ends it at once.
  base_writes_ = line_.writes().size();
  line_.SetResponder([](std::span<const uint8_t>, FakeLine& l) {
    l.InjectError(Error::Plain("read /dev/ttyFAKE: Input/output error"));
  });
  EXPECT_EQ(ErrorText(rx_->waitForMonitor()), "read /dev/ttyFAKE: Input/output error");
  EXPECT_EQ(NewWrites().size(), 1u);
}

TEST_F(ReceiverTest, ProbeReceiverState) {
  ConnectAtUser();
  const std::string probe = "Preforming dummy read to determine monitor state...\n";
  struct Case {
    const char* name;
    Bytes reply;  // empty: silence
    std::string want;
    ReceiverState state;
    std::string line;
  } cases[] = {
      {"monitor", Packet(0, MonCmdReadMemAck, {0, 8, 0, 0, 0x4E, 0x71}), "", ReceiverInMonitor,
       "Receiver appears to be in monitor mode.\n"},
      {"status set", Packet(1, MonCmdReadMemAck, {}), "", ReceiverNormal,
       "Receiver appears to be in normal mode.\n"},
      {"other code", Packet(0, 0x15, {0x82}), "", ReceiverNormal,
       "Receiver appears to be in normal mode.\n"},
      {"silent", {}, "EOF", ReceiverUnresponsive, ""},
      {"malformed", {0x06, 0x06, 0x06, 0x06}, "expected STX received: 06", ReceiverUnresponsive,
       "expected STX received: 06\n"},
  };
  // Only status 0 together with MonCmdReadMemAck counts as monitor mode. The next two rows break
  // one condition each, and any other well-formed reply means normal mode. In the malformed row
  // the header read takes all four bytes, so nothing is left behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out_.Clear();
    if (c.reply.empty()) {
      line_.QueueSilence();
    } else {
      line_.QueueReply(c.reply);
    }
    auto r = rx_->ProbeReceiverState();
    // The checksum is 0x82 + 0x05 + 0x08 + 0x02 = 0x91. This has to be checked before the closing
    // exchange of the loop, which adds a write of its own.
    EXPECT_EQ(line_.writes().back(),
              (Bytes{0x02, 0x00, 0x82, 0x05, 0x00, 0x08, 0x00, 0x00, 0x02, 0x91, 0x03}));
    EXPECT_EQ(out_.text(), probe + c.line);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.state);
    } else {
      // A failed Result holds no state, so the state column is not compared for these rows.
      EXPECT_EQ(ErrorText(r), c.want);
    }
    line_.QueueReply({ACK});  // a clean exchange between cases
    ASSERT_TRUE(rx_->DoAckCommand(MonCmdJmp, Bytes{0, 0, 0, 0}));
  }
}

// ---------------------------------------------------------------- dummy state

TEST(ReceiverDummyTest, SendsNothingAndNeedsNoPort) {
  StringOutput out;
  auto rx = Receiver::NewDummy(out, /*debug=*/true);
  EXPECT_TRUE(rx->Dummy);

  // 300 bytes are more than a packet can hold: the raw Write knows no packet limit. Tracing works
  // although nothing is sent.
  auto n = rx->Write(Bytes(300, 0xAA));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 300u);
  EXPECT_TRUE(out.text().starts_with("    Port Write: AA AA"));

  out.Clear();
  // The command succeeds without an answer, but the packet is still built and traced in full: 0x89
  // + 0x04 + 0x00 + 0x01 + 0x02 + 0x03 = 0x93.
  EXPECT_TRUE(rx->DoAckCommand(MonCmdJmp, Bytes{0, 1, 2, 3}));
  EXPECT_EQ(out.text(), "    Port Write: 02 00 89 04 00 01 02 03 93 03\n");

  out.Clear();
  rx->Debug = false;
  // In dummy state the three switches do not even print their setting lines, which otherwise
  // appear without Debug.
  EXPECT_TRUE(rx->useUserBaudRate());
  EXPECT_TRUE(rx->useFastBaudRate());
  EXPECT_TRUE(rx->useSlowBaudRate());
  EXPECT_TRUE(rx->ClearComm());
  EXPECT_EQ(out.text(), "");

  EXPECT_EQ(ErrorText(rx->DoStxEtxCommand(MonCmdReadMem, Bytes{0, 0, 0, 0, 1})),
            "no reply in dummy mode");
  // Called directly, ReadAckReply fails; it is DoAckCommand that leaves out the read in dummy
  // state.
  EXPECT_EQ(ErrorText(rx->ReadAckReply()), "no reply in dummy mode");
  EXPECT_EQ(ErrorText(rx->EnqAckTest()), "no reply in dummy mode");
  Bytes buf(4);
  EXPECT_EQ(ErrorText(rx->ReadFull(buf)), "no reply in dummy mode");
  rx->Close();
  rx->Close();
}

// ---------------------------------------------------------------- stale bytes

TEST_F(ReceiverTest, DropsStaleInputBeforeEachRequest) {
  ConnectAtUser(/*debug=*/true);
  // A stray ACK already waiting must not acknowledge a refused write.
  line_.Inject({ACK});
  line_.QueueReply({0x15});
  auto r = rx_->DoAckCommand(MonCmdWriteMem, Bytes{0, 0, 0, 0, 0x4E});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ack not received");
  // The order of the trace matters: the discard has to come before the write, or it could drop the
  // real answer.
  EXPECT_TRUE(out_.text().starts_with("    Port Discard: 06\n    Port Write: 02 00 80"))
      << out_.text();

  // Same for the ENQ test and for framed replies.
  line_.Inject({ACK});
  line_.QueueReply({0x15});
  EXPECT_EQ(rx_->EnqAckTest(), false);
  // The stale reply is well formed and carries the expected command code, so no check of the
  // packet could reject it. Only dropping it beforehand keeps 0xEE from being taken for the
  // answer.
  line_.Inject(Packet(0, MonCmdReadMemAck, {0xEE}));
  line_.QueueReply(Packet(0, MonCmdReadMemAck, {0x11}));
  auto reply = rx_->DoStxEtxCommand(MonCmdReadMem, Bytes{0, 0, 0, 0, 1});
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->Data[0], 0x11);

  // Nothing waiting: nothing traced, still one discard per request.
  out_.Clear();
  int before = line_.discards();
  line_.QueueReply({ACK});
  ASSERT_TRUE(rx_->DoAckCommand(MonCmdJmp, Bytes{0, 0, 0, 0}));
  EXPECT_EQ(line_.discards(), before + 1);
  // A quiet time of 0 drops what is waiting without delaying the request.
  EXPECT_EQ(line_.discard_quiet_ms().back(), 0);
  EXPECT_EQ(out_.text().find("Discard"), std::string::npos);
}

// A late ACK of a timed-out write arriving after the retry was sent, followed
// by the receiver refusing the retry, must not count as success.
TEST_F(ReceiverTest, LateAckAfterTimeoutIsNotTakenAsSuccess) {
  ConnectAtUser(/*debug=*/true);
  const Bytes write_req = {0x00, 0x00, 0x10, 0x00, 0x4E, 0x71};
  line_.QueueSilence();
  EXPECT_EQ(ErrorText(rx_->DoAckCommand(MonCmdWriteMem, write_req)), "EOF");

  out_.Clear();
  // Both bytes arrive after the retry is written, so the discard before the request cannot catch
  // the late ACK. It is read as the answer, and only the 0x15 found in the quiet period afterwards
  // turns the result into an error.
  line_.QueueReply({ACK, 0x15});  // the late ACK, then the refusal
  auto r = rx_->DoAckCommand(MonCmdWriteMem, write_req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsProtocol());
  EXPECT_EQ(r.error().text(), "stray bytes after answer: 15");
  EXPECT_TRUE(out_.text().ends_with("    Port Read: 06\n    Port Discard: 15\n")) << out_.text();
  EXPECT_EQ(line_.discard_quiet_ms().back(), 100);

  // The next attempt is still checked, succeeds on a clean line, and after it
  // exchanges are back to the single cheap discard.
  line_.QueueReply({ACK});
  // The attempt that found stray bytes does not end the checking: this one still gets the 100 ms
  // quiet period. Since nothing stray turns up, the next exchange goes without it.
  EXPECT_TRUE(rx_->DoAckCommand(MonCmdWriteMem, write_req));
  EXPECT_EQ(line_.discard_quiet_ms().back(), 100);
  line_.QueueReply({ACK});
  EXPECT_TRUE(rx_->DoAckCommand(MonCmdWriteMem, write_req));
  EXPECT_EQ(line_.discard_quiet_ms().back(), 0);
}

TEST_F(ReceiverTest, LateReplyAfterTimeoutIsNotTakenAsAnswer) {
  ConnectAtUser();
  const Bytes probe = {0x00, 0x08, 0x00, 0x00, 0x02};
  // Silent mid-reply: the rest of that reply and the next one arrive late.
  line_.QueueGroup({B({STX, 0x00, 0x92}), Silence()});
  EXPECT_EQ(ErrorText(rx_->DoStxEtxCommand(MonCmdReadMem, probe)), "unexpected EOF");

  Bytes late = Packet(0, MonCmdReadMemAck, {0, 8, 0, 0, 0xAA, 0xAA});
  Bytes own = Packet(0, MonCmdReadMemAck, {0, 8, 0, 0, 0xBB, 0xBB});
  Bytes both = late;
  both.insert(both.end(), own.begin(), own.end());
  // The late reply comes first and passes all framing checks, so it is read as the answer. The 12
  // bytes of the real reply left behind it are what exposes the mix-up, and the error lists them
  // all.
  line_.QueueReply(both);
  auto r = rx_->DoStxEtxCommand(MonCmdReadMem, probe);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsProtocol());
  EXPECT_EQ(r.error().text(), "stray bytes after answer: " + HexBytes(own));

  line_.QueueReply(own);
  r = rx_->DoStxEtxCommand(MonCmdReadMem, probe);
  ASSERT_TRUE(r) << r.error().text();
  // The two replies share their first four data bytes, so index 4 is where 0xBB tells the real one
  // from the late 0xAA.
  EXPECT_EQ(r->Data[4], 0xBB);
}

}  // namespace
}  // namespace quern

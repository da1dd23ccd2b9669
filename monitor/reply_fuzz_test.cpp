// Malformed answers from the receiver, replayed through the fuzzer's body:
// each must end in its own error text, never a crash or a read past a buffer.
#include "monitor/reply_fuzz_body.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace quern {
namespace {

using Bytes = std::vector<uint8_t>;
using Op = ReplyFuzzOp;

Bytes Frame(uint8_t status, uint8_t command, const Bytes& data) {
  // Reserved first: GCC 12 at -O3 takes an insertion into a vector made
  // from a braced list for an overflow (-Warray-bounds, a false positive).
  Bytes p;
  p.reserve(data.size() + 6);
  p.assign({0x02, status, command, static_cast<uint8_t>(data.size())});
  p.insert(p.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (size_t i = 1; i < p.size(); ++i) sum = static_cast<uint8_t>(sum + p[i]);
  p.push_back(sum);
  p.push_back(0x03);
  return p;
}

// A read reply from `addr` carrying `n` bytes of `fill`.
Bytes ReadReply(uint32_t addr, size_t n, uint8_t fill = 0) {
  const auto a = BE32Bytes(addr);
  Bytes data;
  data.reserve(n + 4);
  data.assign(a.begin(), a.end());
  data.insert(data.end(), n, fill);
  return Frame(0, 0x92, data);
}

Bytes Input(Op op, uint8_t param, const std::vector<Bytes>& groups) {
  Bytes in = {static_cast<uint8_t>(op), param};
  for (const auto& g : groups) {
    in.push_back(static_cast<uint8_t>(g.size() >> 8));
    in.push_back(static_cast<uint8_t>(g.size()));
    in.insert(in.end(), g.begin(), g.end());
  }
  return in;
}

// The parsers take the bytes after the operation and its parameter as is.
Bytes ParsersInput(size_t n) {
  Bytes in = {static_cast<uint8_t>(Op::kParsers), 0};
  in.insert(in.end(), n, '7');
  return in;
}

void PutBE32(Bytes& b, size_t at, uint32_t v) { StoreBE32(&b[at], v); }

// Identification and configuration replies whose code segment 1 ends before
// it starts, then the two checksum reads.
std::vector<Bytes> BadRangeReceiver() {
  Bytes config(4 + 58, 0);
  PutBE32(config, 0, 0x1F0);
  PutBE32(config, 4 + 0, 0x400);
  PutBE32(config, 4 + 4, 0x100);
  PutBE32(config, 4 + 8, 0x100000);
  PutBE32(config, 4 + 12, 0x100010);
  Bytes ident_reply = ReadReply(0x80600, 151, 'A');
  Bytes config_reply = Frame(0, 0x92, config);
  return {ident_reply, config_reply, ReadReply(0xF4, 4), ReadReply(0x100004, 4)};
}

struct Case {
  const char* name;
  Bytes input;
  std::string outcome;
};

TEST(ReplyFuzzReplay, MalformedAnswersReportTheirError) {
  const Bytes nak = {0x15};
  std::vector<Case> cases = {
      {"silence", Input(Op::kFramedReply, 2, {}), "EOF"},
      {"not STX", Input(Op::kFramedReply, 2, {{0x41, 0x00, 0x92, 0x00}}),
       "expected STX received: 41"},
      {"bad checksum", Input(Op::kFramedReply, 2, {{0x02, 0x00, 0x92, 0x01, 0xAA, 0x00, 0x03}}),
       "bad checksum. received: 00 expected: 3D"},
      {"no ETX", Input(Op::kFramedReply, 2, {{0x02, 0x00, 0x92, 0x00, 0x92, 0x04}}),
       "expected ETX received: 04"},
      {"header only", Input(Op::kFramedReply, 2, {{0x02, 0x00, 0x92, 0x05}}), "EOF"},
      {"stops in the data", Input(Op::kFramedReply, 2, {{0x02, 0x00, 0x92, 0x05, 0x01}}),
       "unexpected EOF"},
      {"255 data bytes", Input(Op::kFramedReply, 2, {Frame(0, 0x92, Bytes(255, 0xEE))}),
       "ok 255 bytes"},
      {"NAK for ACK", Input(Op::kAck, 0, {nak}), "ack not received"},
      {"read reply without its address",
       Input(Op::kReadChunk, 2,
             {Frame(0, 0x92, {0, 8}), Frame(0, 0x92, {0, 8}), Frame(0, 0x92, {0, 8})}),
       "short read memory reply: 2 bytes"},
      {"read reply from elsewhere",
       Input(Op::kReadChunk, 2, {ReadReply(0, 2), ReadReply(0, 2), ReadReply(0x7FFFF, 2)}),
       "address mismatch in read reply. expected 0x080000, received 0x07FFFF"},
      {"read reply with status 1",
       Input(Op::kReadChunk, 2,
             {Frame(1, 0x92, {0, 8, 0, 0}), Frame(1, 0x92, {0, 8, 0, 0}), Frame(1, 0x92, {0, 8, 0, 0})}),
       "unexpected response from read memory"},
      {"second chunk silent", Input(Op::kReadMemory, 100, {ReadReply(0x80000, 244)}), "EOF"},
      {"short identification area", Input(Op::kIdentification, 0, {ReadReply(0x80600, 10)}),
       "short read of identification area: 10 of 151 bytes"},
      {"short runtime configuration", Input(Op::kRuntimeConfig, 0, {Frame(0, 0x07, {1, 2, 3})}),
       "short reply to runtime configuration query: 3 bytes"},
      {"options query answered by another reply",
       Input(Op::kOptions, 0, {Frame(0, 0x4C, Bytes(45, 0))}),
       "unexpected response to options query"},
      {"probe unanswered", Input(Op::kProbe, 0, {}), "EOF"},
      {"capture of a backwards segment", Input(Op::kCapture, 0, BadRangeReceiver()),
       "code segment 1 has a bad range: start 0x000400, end 0x000100"},
      {"parsers on nothing", Input(Op::kParsers, 0, {}),
       "short reply to runtime configuration query: 0 bytes; "
       "short reply to options query: 0 bytes; "
       "short read of identification area: 0 of 151 bytes; "
       "short read of configuration area: 0 of 54 bytes"},
      {"parsers on 50 bytes", ParsersInput(50),
       "ok runtime config; ok options; "
       "short read of identification area: 50 of 151 bytes; "
       "short read of configuration area: 50 of 54 bytes"},
      {"receiver never answers", Input(Op::kConnect, 0, {}), "can't find receiver"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FuzzReceiverReplies(c.input), c.outcome) << c.name;
  }
}

// The receiver's identification: options, names with control characters,
// serial number; then a configuration area with two segments and the two
// checksum reads.
std::vector<Bytes> IdentifiedReceiver() {
  Bytes ident(151, 0);
  for (size_t i = 0; i < 60; ++i) ident[i] = static_cast<uint8_t>(i + 1);
  const std::string name1 = "NAME\x1b[2J", name2 = "TWO\a", serial = "12345\r";
  std::copy(name1.begin(), name1.end(), ident.begin() + 60);
  std::copy(name2.begin(), name2.end(), ident.begin() + 96);
  std::copy(serial.begin(), serial.end(), ident.begin() + 132);
  PutBE32(ident, 147, 4242);
  Bytes ident_data(4, 0);
  PutBE32(ident_data, 0, 0x80600);
  ident_data.insert(ident_data.end(), ident.begin(), ident.end());
  Bytes config(4 + 58, 0);
  PutBE32(config, 0, 0x1F0);
  PutBE32(config, 4 + 4, 0x40000);
  PutBE32(config, 4 + 8, 0x100000);
  PutBE32(config, 4 + 12, 0x120000);
  return {Frame(0, 0x92, ident_data), Frame(0, 0x92, config), ReadReply(0x3FFF4, 4),
          ReadReply(0x11FFF4, 4)};
}

// Entering the monitor, programming and the printers meet answers that let
// them through as well as ones that stop them.
TEST(ReplyFuzzReplay, MonitorEntryProgrammingAndPrinters) {
  const Bytes ack = {0x06}, nak = {0x15};
  const Bytes test_cell_kept = Frame(0, 0x92, {0x00, 0x10, 0x00, 0x00, 0x55, 0x55, 0xAA, 0xAA});
  std::vector<Case> cases = {
      {"monitor of the 4000 family entered from the monitor",
       Input(Op::kStartMonitor, 0, {ReadReply(0, 1), ack, ack, ack, ack, test_cell_kept, ack,
                                    ack, ack, ack}),
       "ok family 0"},
      {"monitor of the 4400 family entered from the monitor",
       Input(Op::kStartMonitor, 0, {ReadReply(0, 1), ack, ack, ack, ack, ReadReply(0x100000, 4), ack,
                                    ack, ack, ack}),
       "ok family 1"},
      {"monitor entry unanswered", Input(Op::kStartMonitor, 0, {}), "EOF"},
      {"one block programmed", Input(Op::kProgram, 0, {ack, ack, ack}), "ok programmed"},
      {"two blocks programmed", Input(Op::kProgram, 100, {ack, ack, ack, ack, ack, ack}),
       "ok programmed"},
      {"programming refused", Input(Op::kProgram, 0, {nak, nak, nak}), "ack not received"},
      {"identification printed", Input(Op::kPrinters, 0, IdentifiedReceiver()), "ok printed"},
      {"identification cut short", Input(Op::kPrinters, 0, {ReadReply(0x80600, 10)}),
       "short read of identification area: 10 of 151 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FuzzReceiverReplies(c.input), c.outcome) << c.name;
  }
}

// Every truncation of a valid reply ends in an error text or the reply; none
// reads past what it was given (the sanitizer build checks).
TEST(ReplyFuzzReplay, EveryTruncationOfAnAnswerEndsCleanly) {
  Bytes full = Input(Op::kFramedReply, 2, {Frame(0, 0x92, Bytes(200, 0x5A))});
  for (size_t n = 2; n <= full.size(); ++n) {
    std::string outcome = FuzzReceiverReplies({full.data(), n});
    EXPECT_FALSE(outcome.empty()) << n;
  }
}

}  // namespace
}  // namespace quern

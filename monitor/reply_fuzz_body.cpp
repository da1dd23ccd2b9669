#include "monitor/reply_fuzz_body.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include "base/output.h"
#include "base/sleeper.h"
#include "base/strings.h"
#include "monitor/identification.h"
#include "monitor/monitor.h"
#include "monitor/queries.h"
#include "monitor/receiver.h"
#include "monitor/transfer.h"
#include "monitor/wire_fuzz_model.h"
#include "serial/fake_serial_port.h"

namespace quern {
namespace {

// A request's answer carries at most 255 data bytes; a read reply spends 4
// of them on the address.
constexpr size_t kMaxChunkBytes = 255 - 4;

// Calls abort directly instead of using assert, so the checks stay active in builds that define
// NDEBUG.
void Check(bool ok) {
  if (!ok) std::abort();
}

// An error without a text counts as a failure in its own right, since the caller would have
// nothing to report.
std::string Outcome(const Error& e) {
  Check(!e.text().empty());
  return e.text();
}

// The summary argument is evaluated before the result is looked at, so callers that read the value
// guard it with their own `r ? ... : ""`. On error the summary is ignored.
template <typename T>
std::string Outcome(const Result<T>& r, const std::string& summary) {
  return r ? "ok " + summary : Outcome(r.error());
}

// Queues the answer groups (see the header) on the line.
void QueueGroups(std::span<const uint8_t> rest, FakeLine& line) {
  // A single leftover byte cannot form a length and is dropped.
  while (rest.size() >= 2) {
    size_t n = static_cast<size_t>(rest[0]) << 8 | rest[1];
    rest = rest.subspan(2);
    if (n == 0) {
      line.QueueSilence();
      continue;
    }
    // Bytes 00 05 41 42 announce five bytes but leave two, so n becomes 2. A nonzero length with
    // nothing after it queues an empty reply, not silence.
    n = std::min(n, rest.size());
    line.QueueReply(std::vector<uint8_t>(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n)));
    rest = rest.subspan(n);
  }
}

void CheckReply(const CommandReply& reply) {
  Check(reply.buffer != nullptr);
  const uint8_t* begin = reply.buffer->data();
  // Data must start past the four header bytes (STX, status, command, length). The 6 in the next
  // check adds the checksum and ETX that follow the data.
  Check(reply.Data.data() == begin + 4);
  Check(reply.Data.size() <= MAXPACKETLLEN - 6);
}

std::string RunParsers(std::span<const uint8_t> bytes) {
  std::string out;
  auto config = ParseRuntimeConfig(bytes);
  out += Outcome(config, "runtime config") + "; ";
  auto options = ParseOptions(bytes);
  out += Outcome(options, "options") + "; ";
  // Both area parsers fill this same info, and the second runs even when the first has failed.
  ReceiverInfo info;
  Status ident = ParseIdentificationArea(bytes, info);
  out += (ident ? std::string("ok identification") : Outcome(ident.error())) + "; ";
  if (ident) Check(info.OptionMemory.size() == 60);
  Status conf = ParseConfigurationArea(bytes, info);
  out += conf ? std::string("ok configuration") : Outcome(conf.error());
  return out;
}

// The image that kProgram writes: a block at 0 (so the halt pattern and its
// write-back are used) and, when `param` asks, a second block of `param` * 3
// bytes that crosses a request's 244 bytes for param >= 82.
DotXFile ProgramImage(uint8_t param) {
  DotXFile image = NewDotX();
  std::vector<uint8_t> first(16 + (param & 0x0F));
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(0xA0 + i);
  image.AddBlock(0, first);
  if (param >= 16) {
    std::vector<uint8_t> second(static_cast<size_t>(param) * 3);
    for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(i * 7 + param);
    image.AddBlock(0x1000, second);
  }
  return image;
}

// What ProgramReceiver's hook heard before each record.
struct HeardRecord {
  uint32_t addr;
  uint64_t sent, total;
};

// Programming that succeeded left exactly the image in the memory it wrote,
// and its hook heard each record before it went out: the address of each
// write request but the last (the write-back of address 0; a request sent
// again after a failed write counts once), the bytes sent with that record
// counted, the image's total.
void CheckProgrammed(const DotXFile& image, const FakeLine& line, const std::vector<HeardRecord>& heard) {
  int bad = 0;
  const auto packets = fuzz_model::DecodePackets(line.AllWritten(), &bad);
  const auto memory = fuzz_model::WrittenMemory(packets);
  Check(bad == 0);
  std::vector<const fuzz_model::WirePacket*> writes;
  for (const auto& p : packets) {
    if (p.command != 0x80 || p.data.size() < 4) continue;
    if (writes.empty() || writes.back()->data != p.data) writes.push_back(&p);
  }
  Check(writes.size() == heard.size() + 1);
  uint64_t sent = 0;
  for (size_t k = 0; k < heard.size(); ++k) {
    sent += writes[k]->data.size() - 4;
    Check(heard[k].addr == fuzz_model::WriteRequestAddress(writes[k]->data));
    Check(heard[k].sent == sent && heard[k].total == image.TotalBytes());
  }
  Check(sent == image.TotalBytes());
  std::map<uint32_t, uint8_t> want;
  for (const Block& b : image.Blocks) {
    for (size_t i = 0; i < b.Bytes.size(); ++i) want[b.StartAddr + static_cast<uint32_t>(i)] = b.Bytes[i];
  }
  Check(memory == want);
}

// The dummy link programs the same image without a receiver: it succeeds
// whatever the line would answer, pausing once per record and once for the
// reset, and its hook hears what the real link's heard when that succeeded.
void CheckDummyProgramming(const DotXFile& image, const std::vector<HeardRecord>* real) {
  StringOutput out;
  FakeSleeper sleeper;
  Monitor mon(Receiver::NewDummy(out), out, sleeper);
  mon.Dummy = true;
  mon.inMonitor = true;
  std::vector<HeardRecord> heard;
  Status st = ProgramReceiver(mon, image, RecordProgress([&heard](uint32_t addr, uint64_t sent, uint64_t total) {
    heard.push_back({addr, sent, total});
  }));
  Check(st.has_value());
  Check(sleeper.calls() == static_cast<int>(heard.size()) + 1);
  Check(!heard.empty() && heard.back().sent == image.TotalBytes());
  if (real) {
    Check(real->size() == heard.size());
    for (size_t k = 0; k < heard.size(); ++k) {
      Check((*real)[k].addr == heard[k].addr && (*real)[k].sent == heard[k].sent &&
            (*real)[k].total == heard[k].total);
    }
  }
}

// A printed text shows no control character but its own line ends: no C0
// byte, no DEL, no C1 control as UTF-8 (C2 80-9F) or as a byte that follows
// an ASCII one (so that it cannot belong to a UTF-8 character).
void CheckPrintable(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    Check(c == '\n' || (c >= 0x20 && c != 0x7F));
    if (i + 1 < text.size() && (c == 0xC2 || c < 0x80)) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      Check(next < 0x80 || next > 0x9F);
    }
  }
}

// The receiver's texts are printed whole, each as VisibleText shows it.
void CheckNamesPrinted(const ReceiverInfo& info, const std::string& text) {
  Check(text.find("   name1:" + VisibleText(info.Name1) + "\n") != std::string::npos);
  Check(text.find("   name2:" + VisibleText(info.Name2) + "\n") != std::string::npos);
  Check(text.find("ASCII serial #:" + Sprintf("%14s", VisibleText(info.SerialNumberString).c_str()) +
                  "\n") != std::string::npos);
}

}  // namespace

std::string FuzzReceiverReplies(std::span<const uint8_t> data) {
  if (data.size() < 2) return "too short";
  const auto op = static_cast<ReplyFuzzOp>(data[0] % kReplyFuzzOps);
  const uint8_t param = data[1];
  std::span<const uint8_t> rest = data.subspan(2);
  if (op == ReplyFuzzOp::kParsers) return RunParsers(rest);

  FakeLine line;
  FakeOpener opener(line);
  StringOutput out;
  FakeSleeper sleeper;
  if (op != ReplyFuzzOp::kConnect) {
    line.QueueNothing();     // the 249 zero bytes that clear the line
    line.QueueReply({ACK});  // the ENQ test
  }
  QueueGroups(rest, line);
  auto receiver = Receiver::Connect("fuzz", 38400, 8, 1, "none", false, opener, out);
  if (!receiver) return Outcome(receiver.error());
  if (op == ReplyFuzzOp::kConnect) return "ok connected";

  const uint8_t read_request[] = {0x00, 0x08, 0x00, 0x00, param};
  switch (op) {
    case ReplyFuzzOp::kFramedReply: {
      auto reply = (*receiver)->DoStxEtxCommand(MonCmdReadMem, read_request);
      if (reply) CheckReply(*reply);
      return Outcome(reply, reply ? Sprintf("%zu bytes", reply->Data.size()) : "");
    }
    case ReplyFuzzOp::kAck: {
      const uint8_t write_request[] = {0x00, 0x00, 0x00, 0x00, param};
      Status st = (*receiver)->DoAckCommand(MonCmdWriteMem, write_request);
      return st ? "ok" : Outcome(st.error());
    }
    case ReplyFuzzOp::kProbe: {
      auto state = (*receiver)->ProbeReceiverState();
      return Outcome(state, state ? Sprintf("state %d", static_cast<int>(*state)) : "");
    }
    default:
      break;
  }

  Monitor mon(std::move(*receiver), out, sleeper);
  mon.inMonitor = op != ReplyFuzzOp::kRuntimeConfig && op != ReplyFuzzOp::kOptions &&
                  op != ReplyFuzzOp::kStartMonitor;
  switch (op) {
    case ReplyFuzzOp::kReadChunk: {
      const uint8_t length = param == 0 ? 1 : param;
      auto bytes = mon.CmdReadMemory(0x80000, length);
      if (bytes) Check(bytes->size() <= kMaxChunkBytes);
      return Outcome(bytes, bytes ? Sprintf("%zu bytes", bytes->size()) : "");
    }
    case ReplyFuzzOp::kReadMemory: {
      const int32_t length = 4 * param;
      auto bytes = mon.ReadMemory(0x80000, length);
      const size_t chunks = (static_cast<size_t>(length) + readWriteBlockSize - 1) / readWriteBlockSize;
      if (bytes) Check(bytes->size() <= chunks * kMaxChunkBytes);
      return Outcome(bytes, bytes ? Sprintf("%zu bytes", bytes->size()) : "");
    }
    case ReplyFuzzOp::kIdentification: {
      auto info = mon.GetReceiverInfo();
      if (info) Check(info->OptionMemory.size() == 60);
      return Outcome(info, info ? info->Name1 : "");
    }
    case ReplyFuzzOp::kRuntimeConfig: {
      auto config = mon.CmdGetRuntimeConfig();
      return Outcome(config, config ? config->SerialNumber : "");
    }
    case ReplyFuzzOp::kOptions: {
      auto options = mon.CmdGetOptions();
      return Outcome(options, "options");
    }
    case ReplyFuzzOp::kCapture: {
      auto image = CaptureReceiverFirmware(mon);
      if (image) {
        for (const auto& b : image->Blocks) {
          Check(b.EndAddr == static_cast<uint32_t>(b.StartAddr + b.Bytes.size() - 1));
        }
      }
      return Outcome(image, image ? Sprintf("%zu blocks", image->Blocks.size()) : "");
    }
    case ReplyFuzzOp::kStartMonitor: {
      Status st = mon.StartMonitor();
      if (st) Check(mon.inMonitor && out.text().find("monitor") != std::string::npos);
      return st ? Sprintf("ok family %d", static_cast<int>(mon.receiverType)) : Outcome(st.error());
    }
    case ReplyFuzzOp::kProgram: {
      const DotXFile image = ProgramImage(param);
      std::vector<HeardRecord> heard;
      Status st = ProgramReceiver(mon, image, RecordProgress([&heard](uint32_t addr, uint64_t sent, uint64_t total) {
        heard.push_back({addr, sent, total});
      }));
      if (st) CheckProgrammed(image, line, heard);
      CheckDummyProgramming(image, st ? &heard : nullptr);
      return st ? std::string("ok programmed") : Outcome(st.error());
    }
    case ReplyFuzzOp::kPrinters: {
      auto info = mon.GetReceiverInfo();
      if (!info) return Outcome(info.error());
      StringOutput printed;
      info->PrintVersions(printed);
      info->PrintOptions(printed);
      CheckPrintable(printed.text());
      CheckNamesPrinted(*info, printed.text());
      return "ok printed";
    }
    default:
      return "unreachable";
  }
}

}  // namespace quern

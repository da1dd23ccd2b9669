#include "monitor/transfer.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/strings.h"

namespace quern {

namespace {

// The chip-select values that a captured image carries, whatever the family.
constexpr uint32_t kCaptureCs1Addr = 0xFFFA54;
constexpr uint32_t kCaptureCs2Addr = 0xFFFA46;
// A capture reads a segment in pieces of this many whole exchanges' bytes,
// telling its progress after each.
constexpr uint32_t kCapturePiece = 16 * readWriteBlockSize;

}  // namespace

Status ProgramReceiver(Monitor& mon, const DotXFile& fw, const ProgressHook& hook) {
  Output& out = mon.out();
  return ProgramReceiver(mon, fw, [&](uint32_t addr, uint64_t sent, uint64_t total) {
    out.Write(ProgressLine(addr, sent, total));
    if (hook) hook(sent, total);
  });
}

Status ProgramReceiver(Monitor& mon, const DotXFile& fw, const RecordProgress& progress) {
  Output& out = mon.out();

  // Address 0 must hold whole halt patterns; look before anything is sent.
  if (AddressZero zero = CheckAddressZero(fw); zero.state == AddressZero::kShort) {
    return Fail(Error::Format(
        Sprintf("image has only %zu bytes at address 0; programming needs at least %zu",
                zero.short_bytes, kAddressZeroBytes)));
  }

  out.Write("Writing receiver program...\n");
  std::array<uint8_t, kHaltPattern.size()> save{};
  bool haveSave = false;
  const uint64_t total = fw.TotalBytes();
  uint64_t sent = 0;

  for (size_t i = 0; i < fw.Blocks.size(); ++i) {
    const Block& block = fw.Blocks[i];
    out.Printf("Writing block %zu ($%08X - $%08X)...\n", i, block.StartAddr, block.EndAddr);
    auto records = block.ToRecords(kDotXRecordSize);
    if (!records) return Fail(records.error());
    for (const DataRecord& rec : *records) {
      sent += rec.Bytes.size();
      progress(rec.Addr, sent, total);
      Status ok;
      if (rec.Addr != 0) {
        ok = mon.WriteMemory(rec.Addr, rec.Bytes);
      } else {
        // Until the end, address 0 holds the halt pattern, so a receiver that
        // restarts half-way stays in its monitor instead of running a partial
        // image.
        std::copy_n(rec.Bytes.begin(), save.size(), save.begin());
        haveSave = true;
        std::vector<uint8_t> copy(rec.Bytes.begin(), rec.Bytes.end());
        std::ranges::copy(kHaltPattern, copy.begin());
        ok = mon.WriteMemory(0, std::span<const uint8_t>(copy));
      }
      if (!ok) return ok;
      mon.receiver().PaceRecord(mon.sleeper());
    }
    out.Printf("%80s\r", "");
  }
  out.Printf("\rDone. %llu bytes written.\n", static_cast<unsigned long long>(sent));

  if (haveSave) {
    if (auto ok = mon.WriteMemory(0, std::span<const uint8_t>(save)); !ok) return ok;
  }
  out.Write("Rebooting receiver.\n");
  return mon.CmdResetReceiver();
}

Result<DotXFile> CaptureReceiverFirmware(Monitor& mon, const ProgressHook& progress) {
  auto info = mon.GetReceiverInfo();
  if (!info) return Fail(info.error());
  return CaptureReceiverFirmware(mon, *info, progress);
}

Result<DotXFile> CaptureReceiverFirmware(Monitor& mon, const ReceiverInfo& info,
                                         const ProgressHook& progress) {
  struct Segment {
    int number;
    uint32_t start;
    uint32_t end;
  };
  const Segment segments[2] = {{1, info.Code1Start, info.Code1End},
                               {2, info.Code2Start, info.Code2End}};
  // No block can hold a range that runs backwards or leaves the target's
  // address space; refuse both before reading anything.
  for (const Segment& s : segments) {
    if (s.end < s.start || s.end > kReceiverMemorySize) {
      return Fail(Error::Plain(Sprintf("code segment %d has a bad range: start 0x%06X, end 0x%06X",
                                       s.number, s.start, s.end)));
    }
  }

  const uint64_t total = uint64_t{segments[0].end - segments[0].start} +
                         (segments[1].end - segments[1].start);
  uint64_t done = 0;
  if (progress) progress(done, total);
  DotXFile fw = NewDotX();
  fw.AddBlock(kCaptureCs1Addr, {0x70, 0x07, 0x78, 0x71});
  fw.AddBlock(kCaptureCs2Addr, {0x03, 0xF5});
  for (const Segment& s : segments) {
    const uint32_t length = s.end - s.start;
    // Read in pieces of whole exchanges, which ReadMemory would have made
    // alike: the same requests at the same addresses, in the same order.
    std::vector<uint8_t> bytes;
    bytes.reserve(length);
    for (uint32_t at = 0; at < length;) {
      const uint32_t piece = std::min<uint32_t>(length - at, kCapturePiece);
      auto got = mon.ReadMemory(s.start + at, static_cast<int32_t>(piece));
      if (!got) return Fail(got.error());
      bytes.insert(bytes.end(), got->begin(), got->end());
      at += piece;
      done += piece;
      if (progress) progress(done, total);
    }
    if (bytes.size() != length) {
      return Fail(Error::Plain(Sprintf("read of code segment %d returned %zu of %u bytes", s.number,
                                       bytes.size(), length)));
    }
    fw.AddBlock(s.start, std::move(bytes));
  }
  return fw;
}

}  // namespace quern

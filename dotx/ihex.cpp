/*
 * Converts between Intel HEX text and the block image used for .X files. Reading takes one line at
 * a time, verifies its byte count and checksum, and either adds data to a RecordImage or changes
 * the base address that later data records build on, so record order matters. Writing goes the
 * other way: it takes the image's memory ranges, cuts them into short records, and emits a new
 * upper address whenever the high 16 bits change. Both directions start from an upper address of
 * 0.
 */
#include "dotx/ihex.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/bytes.h"
#include "base/strings.h"
#include "dotx/memory_view.h"
#include "dotx/text_records.h"

namespace quern {
namespace {

enum RecordType : uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegmentAddress = 0x02,
  kStartSegmentAddress = 0x03,
  kExtendedLinearAddress = 0x04,
  kStartLinearAddress = 0x05,
};

// Count, two address bytes, type, and checksum around the data.
constexpr size_t kRecordOverhead = 5;
// Gives lines of at most 75 characters before the newline: the colon and two digits for each of 37
// bytes.
constexpr size_t kWriteRecordBytes = 32;

}  // namespace

Result<DotXFile> ReadIntelHex(ByteReader& in, const std::string& name) {
  LineReader lines(in, name);
  RecordImage image(lines);
  uint64_t base = 0;
  // Since the last type 02 record: data addresses wrap inside the 64 KiB
  // segment, as the 8086 addressed it. A type 04 base is linear: a record
  // may run on past the 64 KiB above it.
  bool segmented = false;
  uint32_t start = 0;
  uint64_t start_line = 0;  // where the start address was given; 0: nowhere
  bool ended = false;
  bool any = false;
  // Sized for the largest count a single byte can state, 255, plus the overhead.
  std::array<uint8_t, 255 + kRecordOverhead> rec;
  for (;;) {
    auto next = lines.Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    std::string_view text = **next;
    if (text.empty()) continue;
    any = true;
    // Empty lines are skipped before this check, so they may follow the end-of-file record, but
    // nothing else may.
    if (ended) return Fail(lines.LineError("data after the end-of-file record"));
    if (text[0] != ':') return Fail(lines.LineError("record does not start with ':'"));
    text.remove_prefix(1);
    auto decoded = DecodeRecord(lines, text, kRecordOverhead, rec);
    if (!decoded) return Fail(decoded.error());
    const size_t size = decoded->size();
    const size_t count = rec[0];
    if (count + kRecordOverhead != size) {
      return Fail(lines.LineError(Sprintf("byte count %zu does not match the record's %zu data bytes",
                                          count, size - kRecordOverhead)));
    }
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < size; ++i) sum = static_cast<uint8_t>(sum + rec[i]);
    // The checksum makes all bytes of a record sum to 0 modulo 256. For 00 00 00 01 the sum is 1,
    // so FF is expected.
    const uint8_t computed = static_cast<uint8_t>(-sum);
    if (rec[size - 1] != computed) return Fail(BadChecksum(lines, rec[size - 1], computed));
    const uint8_t type = rec[3];
    const uint8_t* data = &rec[4];
    auto need = [&](size_t n, const char* what) -> Status {
      if (count == n) return {};
      return Fail(lines.LineError(Sprintf("%s record with %zu data bytes, not %zu", what, count, n)));
    };
    auto set_start = [&](uint32_t value) -> Status {
      // Repeating the same start address is accepted. start_line serves as the flag because 0 is
      // itself a valid address.
      if (start_line != 0 && value != start) {
        return Fail(lines.LineError(Sprintf("start address %08X conflicts with %08X from line %llu",
                                            value, start, static_cast<unsigned long long>(start_line))));
      }
      start = value;
      start_line = lines.line();
      return {};
    };
    switch (type) {
      case kData: {
        const uint16_t offset = LoadBE16(&rec[1]);
        // In a segment, what runs past offset FFFF goes on at offset 0.
        const size_t first = segmented ? std::min<size_t>(count, 0x10000 - offset) : count;
        if (auto s = image.Add(base + offset, std::span(data, first)); !s) return Fail(s.error());
        if (auto s = image.Add(base, std::span(data + first, count - first)); !s) {
          return Fail(s.error());
        }
        break;
      }
      case kEndOfFile:
        if (auto s = need(0, "end-of-file"); !s) return Fail(s.error());
        ended = true;
        break;
      case kExtendedSegmentAddress:
        if (auto s = need(2, "extended segment address"); !s) return Fail(s.error());
        base = uint64_t{LoadBE16(data)} << 4;
        segmented = true;
        break;
      case kStartSegmentAddress:
        if (auto s = need(4, "start segment address"); !s) return Fail(s.error());
        // Segment times 16 plus offset: 1000:0200 becomes 0x10200.
        if (auto s = set_start((uint32_t{LoadBE16(data)} << 4) + LoadBE16(data + 2)); !s) {
          return Fail(s.error());
        }
        break;
      case kExtendedLinearAddress:
        if (auto s = need(2, "extended linear address"); !s) return Fail(s.error());
        base = uint64_t{LoadBE16(data)} << 16;
        segmented = false;
        break;
      case kStartLinearAddress:
        if (auto s = need(4, "start linear address"); !s) return Fail(s.error());
        if (auto s = set_start(LoadBE32(data)); !s) return Fail(s.error());
        break;
      default:
        return Fail(lines.LineError(Sprintf("unknown record type %02X", type)));
    }
  }
  // Line number 0 means no line was read, which tells an empty file from one with only empty
  // lines.
  if (!any && lines.line() == 0) return Fail(Error::Format(name + ": empty file, no Intel HEX records"));
  if (!any) return Fail(Error::Format(name + ": no Intel HEX records"));
  if (!ended) return Fail(Error::Format(name + ": no end-of-file record"));
  return image.Finish(start);
}

namespace {

// Appends one record: count, 16-bit address, type, data, checksum.
void PutRecord(BufferedWriter& out, uint8_t type, uint16_t addr, std::span<const uint8_t> data) {
  // Reserves the colon, two digits per byte and the newline. The count is printed in two digits,
  // so data must not exceed 255 bytes.
  char* p = out.Reserve(1 + 2 * (data.size() + kRecordOverhead) + 1);
  *p++ = ':';
  uint8_t sum = static_cast<uint8_t>(data.size() + (addr >> 8) + (addr & 0xFF) + type);
  p = PutHex(p, data.size(), 2);
  p = PutHex(p, addr, 4);
  p = PutHex(p, type, 2);
  p = PutHexBytes(p, data);
  for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
  // For an upper address of 0012 the bytes 02, 04 and 12 sum to 18 in hex, so the checksum is E8.
  p = PutHex(p, static_cast<uint8_t>(-sum), 2);
  *p++ = '\n';
  out.Commit(p);
}

}  // namespace

Status WriteIntelHex(const DotXFile& image, ByteWriter& writer) {
  std::vector<MemoryRange> ranges = MemoryRanges(image);
  // Puts the ranges in block order; the stable sort keeps the order of ranges within one block.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MemoryRange& a, const MemoryRange& b) { return a.block < b.block; });
  BufferedWriter out(writer);
  uint32_t upper = 0;
  for (const MemoryRange& r : ranges) {
    uint64_t addr = r.start;
    const uint8_t* data = r.data;
    while (addr < r.end) {
      const uint32_t hi = static_cast<uint32_t>(addr >> 16);
      if (hi != upper) {
        upper = hi;
        const std::array<uint8_t, 2> value = {static_cast<uint8_t>(hi >> 8), static_cast<uint8_t>(hi)};
        PutRecord(out, kExtendedLinearAddress, 0, value);
      }
      // A record stops at the 64 KiB boundary, since its address has only 16 bits. From 0x1FFF8,
      // 40 bytes become a record of 8, a new upper address 2, and a record of 32. The 64-bit
      // arithmetic lets the last boundary be 2^32.
      const uint64_t segment_end = (uint64_t{hi} + 1) << 16;
      const size_t n = static_cast<size_t>(std::min({uint64_t{kWriteRecordBytes}, r.end - addr,
                                                     segment_end - addr}));
      PutRecord(out, kData, static_cast<uint16_t>(addr), std::span(data, n));
      addr += n;
      data += n;
    }
  }
  PutRecord(out, kStartLinearAddress, 0, BE32Bytes(image.TransferAddress));
  PutRecord(out, kEndOfFile, 0, {});
  // PutRecord returns no status, so the outcome of the writing is reported here.
  return out.Flush();
}

}  // namespace quern

/*
 * Reads Intel HEX text into a DotXFile and writes an image out as Intel HEX. Reading goes line by
 * line: a record is decoded, its count and checksum are checked, and it then adds data to the
 * image or changes state, such as the base address, that later data records rely on. The order of
 * lines therefore matters, and only blank lines may follow the end-of-file record. Writing cuts
 * the image's memory ranges into short data records, with a type 04 record wherever the upper 16
 * address bits change.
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
// Limits writing only; the reader takes up to the 255 data bytes that a one-byte count can state.
constexpr size_t kWriteRecordBytes = 32;

}  // namespace

namespace {

// The reading of one Intel HEX input: the records' state between lines.
class IntelHexReader {
 public:
  // image_ is built from lines_, so lines_ must stay declared before it.
  IntelHexReader(ByteReader& in, const std::string& name) : lines_(in, name), image_(lines_) {}

  Result<DotXFile> Read() {
    for (;;) {
      auto next = lines_.Next();
      if (!next) return Fail(next.error());
      if (!*next) break;
      if (auto s = Line(**next); !s) return Fail(s.error());
    }
    const std::string& name = lines_.name();
    // line() is still 0 when no line was read at all; input of blank lines alone gets the next
    // message.
    if (!any_ && lines_.line() == 0) return Fail(Error::Format(name + ": empty file, no Intel HEX records"));
    if (!any_) return Fail(Error::Format(name + ": no Intel HEX records"));
    if (!ended_) return Fail(Error::Format(name + ": no end-of-file record"));
    return image_.Finish(start_);
  }

 private:
  // One line of the input; blank lines are passed over.
  Status Line(std::string_view text) {
    if (text.empty()) return {};
    any_ = true;
    if (ended_) return Fail(lines_.LineError("data after the end-of-file record"));
    if (text[0] != ':') return Fail(lines_.LineError("record does not start with ':'"));
    auto record = Decode(text.substr(1));
    if (!record) return Fail(record.error());
    return Record(*record);
  }

  // The record's bytes (count, address, type, data, checksum), with its
  // count and checksum checked.
  Result<std::span<const uint8_t>> Decode(std::string_view digits) {
    auto decoded = DecodeRecord(lines_, digits, kRecordOverhead, rec_);
    if (!decoded) return Fail(decoded.error());
    const size_t size = decoded->size();
    const size_t count = rec_[0];
    if (count + kRecordOverhead != size) {
      return Fail(lines_.LineError(Sprintf("byte count %zu does not match the record's %zu data bytes",
                                           count, size - kRecordOverhead)));
    }
    uint8_t sum = 0;
    // Sums all bytes but the last. The checksum is the two's complement of that sum: for 00 00 00
    // 01 the sum is 01 and the checksum FF.
    for (size_t i = 0; i + 1 < size; ++i) sum = static_cast<uint8_t>(sum + rec_[i]);
    const uint8_t computed = static_cast<uint8_t>(-sum);
    if (rec_[size - 1] != computed) return Fail(BadChecksum(lines_, rec_[size - 1], computed));
    return std::span<const uint8_t>(*decoded);
  }

  Status Record(std::span<const uint8_t> rec) {
    const uint8_t type = rec[3];
    // Data starts after the count, address and type. Taking rec[0] bytes leaves out the checksum,
    // and Decode has made sure that many are there.
    const std::span<const uint8_t> data = rec.subspan(4, rec[0]);
    switch (type) {
      case kData:
        return Data(LoadBE16(&rec[1]), data);
      case kEndOfFile:
        if (auto s = Need(data, 0, "end-of-file"); !s) return s;
        ended_ = true;
        return {};
      case kExtendedSegmentAddress:
        if (auto s = Need(data, 2, "extended segment address"); !s) return s;
        // Segment 0x1234 gives base 0x12340. It holds for the data records that follow, until the
        // next type 02 or 04 record.
        base_ = uint64_t{LoadBE16(data.data())} << 4;
        segmented_ = true;
        return {};
      case kStartSegmentAddress:
        if (auto s = Need(data, 4, "start segment address"); !s) return s;
        // Segment and offset become one linear address, 1234:0010 giving 0x12350, so it can be
        // compared with a type 05 start.
        return SetStart((uint32_t{LoadBE16(data.data())} << 4) + LoadBE16(data.data() + 2));
      case kExtendedLinearAddress:
        if (auto s = Need(data, 2, "extended linear address"); !s) return s;
        base_ = uint64_t{LoadBE16(data.data())} << 16;
        segmented_ = false;
        return {};
      case kStartLinearAddress:
        if (auto s = Need(data, 4, "start linear address"); !s) return s;
        return SetStart(LoadBE32(data.data()));
      default:
        return Fail(lines_.LineError(Sprintf("unknown record type %02X", type)));
    }
  }

  Status Data(uint16_t offset, std::span<const uint8_t> data) {
    // In a segment, what runs past offset FFFF goes on at offset 0.
    const size_t first = segmented_ ? std::min<size_t>(data.size(), 0x10000 - offset) : data.size();
    // In a segment, 32 bytes at offset 0xFFF0 are split into 16 there and 16 at the base. In
    // linear mode first is the whole size and the second Add gets an empty span.
    if (auto s = image_.Add(base_ + offset, data.first(first)); !s) return s;
    return image_.Add(base_, data.subspan(first));
  }

  Status Need(std::span<const uint8_t> data, size_t n, const char* what) const {
    if (data.size() == n) return {};
    return Fail(lines_.LineError(Sprintf("%s record with %zu data bytes, not %zu", what, data.size(), n)));
  }

  Status SetStart(uint32_t value) {
    // start_line_ tells whether a start was given, since 0 is a valid start address. Repeating the
    // same value is accepted.
    if (start_line_ != 0 && value != start_) {
      return Fail(lines_.LineError(Sprintf("start address %08X conflicts with %08X from line %llu", value,
                                           start_, static_cast<unsigned long long>(start_line_))));
    }
    start_ = value;
    start_line_ = lines_.line();
    return {};
  }

  LineReader lines_;
  RecordImage image_;
  uint64_t base_ = 0;
  // Since the last type 02 record: data addresses wrap inside the 64 KiB
  // segment, as the 8086 addressed it. A type 04 base is linear: a record
  // may run on past the 64 KiB above it.
  bool segmented_ = false;
  uint32_t start_ = 0;
  uint64_t start_line_ = 0;  // where the start address was given; 0: nowhere
  bool ended_ = false;
  bool any_ = false;
  std::array<uint8_t, 255 + kRecordOverhead> rec_;
};

}  // namespace

Result<DotXFile> ReadIntelHex(ByteReader& in, const std::string& name) {
  return IntelHexReader(in, name).Read();
}

namespace {

// Appends one record: count, 16-bit address, type, data, checksum.
void PutRecord(BufferedWriter& out, uint8_t type, uint16_t addr, std::span<const uint8_t> data) {
  // Room for the colon, two digits per byte and the line end. data must not be over 255 bytes, as
  // the count has only two digits.
  char* p = out.Reserve(1 + 2 * (data.size() + kRecordOverhead) + 1);
  *p++ = ':';
  uint8_t sum = static_cast<uint8_t>(data.size() + (addr >> 8) + (addr & 0xFF) + type);
  p = PutHex(p, data.size(), 2);
  p = PutHex(p, addr, 4);
  p = PutHex(p, type, 2);
  p = PutHexBytes(p, data);
  for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
  p = PutHex(p, static_cast<uint8_t>(-sum), 2);
  *p++ = '\n';
  out.Commit(p);
}

}  // namespace

Status WriteIntelHex(const DotXFile& image, ByteWriter& writer) {
  std::vector<MemoryRange> ranges = MemoryRanges(image);
  // Orders the ranges by block; the stable sort keeps the order they had within a block.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MemoryRange& a, const MemoryRange& b) { return a.block < b.block; });
  BufferedWriter out(writer);
  // The reader also starts with base 0, so data in the first 64 KiB needs no type 04 record until
  // the writer has moved to another upper half.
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
      // Worked in 64 bits, so hi 0xFFFF gives 0x100000000 and not 0.
      const uint64_t segment_end = (uint64_t{hi} + 1) << 16;
      // A record stops at the 64 KiB edge because its address field has 16 bits. 48 bytes from
      // 0xFFF0 become 16 bytes, a type 04 record with value 1, and 32 bytes at offset 0.
      const size_t n = static_cast<size_t>(std::min({uint64_t{kWriteRecordBytes}, r.end - addr,
                                                     segment_end - addr}));
      PutRecord(out, kData, static_cast<uint16_t>(addr), std::span(data, n));
      addr += n;
      data += n;
    }
  }
  PutRecord(out, kStartLinearAddress, 0, BE32Bytes(image.TransferAddress));
  // Must come last, since the reader refuses records after it.
  PutRecord(out, kEndOfFile, 0, {});
  // PutRecord returns nothing, so a failed write can be reported only from here.
  return out.Flush();
}

}  // namespace quern

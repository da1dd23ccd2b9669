/*
 * Turns S-record text into an image and back. Reading takes one line at a time, checks its type,
 * length and checksum before using it, then feeds data records to a RecordImage that is finished
 * with the start address. Writing flattens the image with MemoryRanges, picks one address width
 * for all data records and the start record, and sends each record through PutRecord into a buffer
 * flushed at the end.
 */
#include "dotx/srec.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/strings.h"
#include "dotx/memory_view.h"
#include "dotx/text_records.h"

namespace quern {
namespace {

constexpr size_t kWriteRecordBytes = 32;

// The address width in bytes of each record type, 0 where the type is not
// one; S4 is reserved.
constexpr int kAddressBytes[10] = {2, 2, 3, 4, 0, 2, 3, 4, 3, 2};

}  // namespace

Result<DotXFile> ReadSRecord(ByteReader& in, const std::string& name) {
  LineReader lines(in, name);
  RecordImage image(lines);
  uint32_t start = 0;
  uint64_t data_records = 0;
  bool ended = false;
  bool any = false;
  std::array<uint8_t, 256> rec;
  for (;;) {
    auto next = lines.Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    std::string_view text = **next;
    if (text.empty()) continue;
    if (ended) return Fail(lines.LineError("data after the start-address record"));
    if (text[0] != 'S' && text[0] != 's') return Fail(lines.LineError("record does not start with 'S'"));
    // The digit check also keeps the index into kAddressBytes between 0 and 9.
    if (text.size() < 2 || text[1] < '0' || text[1] > '9') {
      return Fail(lines.LineError(Sprintf("unknown record type %s", Quote(text.substr(0, 2)).c_str())));
    }
    const int type = text[1] - '0';
    const size_t width = static_cast<size_t>(kAddressBytes[type]);
    if (width == 0) return Fail(lines.LineError(Sprintf("unknown record type S%d", type)));
    text.remove_prefix(2);
    // 2 + width is the size of a record without data: count byte, address and checksum.
    auto decoded = DecodeRecord(lines, text, 2 + width, rec);
    if (!decoded) return Fail(decoded.error());
    const size_t size = decoded->size();
    const size_t count = rec[0];
    // The count leaves out its own byte, hence the 1.
    if (count + 1 != size) {
      return Fail(lines.LineError(Sprintf("byte count %zu does not match the record's %zu bytes",
                                          count, size - 1)));
    }
    uint8_t sum = 0;
    // The sum covers all but the stored checksum. For S5030000FC it is 03, whose complement is FC.
    for (size_t i = 0; i + 1 < size; ++i) sum = static_cast<uint8_t>(sum + rec[i]);
    const uint8_t computed = static_cast<uint8_t>(~sum);
    if (rec[size - 1] != computed) return Fail(BadChecksum(lines, rec[size - 1], computed));
    any = true;
    uint32_t addr = 0;
    // The address is stored high byte first: 01 FF E0 gives 0x1FFE0.
    for (size_t i = 0; i < width; ++i) addr = addr << 8 | rec[1 + i];
    const std::span<const uint8_t> data(&rec[1 + width], size - 2 - width);
    switch (type) {
      case 0:
        break;
      case 1:
      case 2:
      case 3:
        if (auto s = image.Add(addr, data); !s) return Fail(s.error());
        ++data_records;
        break;
      case 5:
      case 6:
        if (!data.empty()) return Fail(lines.LineError(Sprintf("count record S%d with data", type)));
        // The total is never reset, so a count record in mid-file is compared with all data
        // records up to that point.
        if (addr != data_records) {
          return Fail(lines.LineError(Sprintf("record count %u, but %llu data records come before it",
                                              addr, static_cast<unsigned long long>(data_records))));
        }
        break;
      default:  // 7, 8, 9
        if (!data.empty()) {
          return Fail(lines.LineError(Sprintf("start-address record S%d with data", type)));
        }
        start = addr;
        ended = true;
        break;
    }
  }
  // Line number 0 means that not even a blank line was read; a file of blank lines gets the second
  // message.
  if (!any && lines.line() == 0) return Fail(Error::Format(name + ": empty file, no S-records"));
  if (!any) return Fail(Error::Format(name + ": no S-records"));
  return image.Finish(start);
}

namespace {

// Appends one record: type, count, address of `width` bytes, data, checksum.
void PutRecord(BufferedWriter& out, int type, size_t width, uint32_t addr,
               std::span<const uint8_t> data) {
  // Room for "S" and the type digit, two digits for each byte, and the line end. With 32 data
  // bytes and a 4-byte address that is 2 + 76 + 1 = 79 characters.
  char* p = out.Reserve(2 + 2 * (1 + width + data.size() + 1) + 1);
  *p++ = 'S';
  *p++ = static_cast<char>('0' + type);
  const size_t count = width + data.size() + 1;
  uint8_t sum = static_cast<uint8_t>(count);
  p = PutHex(p, count, 2);
  // Adds the address byte by byte; the cast keeps the low 8 bits of each shifted value.
  for (size_t i = width; i-- > 0;) sum = static_cast<uint8_t>(sum + (addr >> (8 * i)));
  p = PutHex(p, addr, static_cast<int>(2 * width));
  p = PutHexBytes(p, data);
  for (uint8_t b : data) sum = static_cast<uint8_t>(sum + b);
  p = PutHex(p, static_cast<uint8_t>(~sum), 2);
  *p++ = '\n';
  out.Commit(p);
}

}  // namespace

Status WriteSRecord(const DotXFile& image, ByteWriter& writer) {
  std::vector<MemoryRange> ranges = MemoryRanges(image);
  uint64_t highest = image.TransferAddress;
  // Must come before the sort below, while the last range is still the highest.
  if (!ranges.empty()) highest = std::max(highest, ranges.back().end - 1);
  // The transfer address counts too, since the start record uses the same width. A highest address
  // of 0xFF0010 gives width 3, so S2 data and an S8 start.
  const size_t width = highest <= 0xFFFF ? 2 : highest <= 0xFFFFFF ? 3 : 4;
  const int data_type = static_cast<int>(width) - 1;  // S1, S2, S3
  const int start_type = 11 - static_cast<int>(width);  // S9, S8, S7
  // Goes back to image order. Being stable, the sort keeps the pieces of one block in ascending
  // address order.
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MemoryRange& a, const MemoryRange& b) { return a.block < b.block; });

  BufferedWriter out(writer);
  PutRecord(out, 0, 2, 0, {});
  uint64_t records = 0;
  for (const MemoryRange& r : ranges) {
    // A 64-bit address lets the loop stop at a range end of 2^32, where 32 bits would wrap to 0. A
    // range of 70 bytes gives records of 32, 32 and 6.
    for (uint64_t addr = r.start; addr < r.end; addr += kWriteRecordBytes) {
      const size_t n = static_cast<size_t>(std::min(uint64_t{kWriteRecordBytes}, r.end - addr));
      PutRecord(out, data_type, width, static_cast<uint32_t>(addr),
                std::span(r.data + (addr - r.start), n));
      ++records;
    }
  }
  if (records <= 0xFFFF) {
    PutRecord(out, 5, 2, static_cast<uint32_t>(records), {});
  } else if (records <= 0xFFFFFF) {
    PutRecord(out, 6, 3, static_cast<uint32_t>(records), {});
  }
  PutRecord(out, start_type, width, image.TransferAddress, {});
  // PutRecord returns no status, so a write error can surface only here.
  return out.Flush();
}

}  // namespace quern

#include "dotx/binary.h"

#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "dotx/memory_view.h"

namespace quern {
namespace {

constexpr size_t kChunkSize = 64 * 1024;

// The lowest and one past the highest address that WriteBinary writes.
struct Span {
  uint64_t first;
  uint64_t end;
};
std::optional<Span> OutputSpan(const std::vector<MemoryRange>& ranges,
                               std::optional<AddressRange> range) {
  if (range) return Span{range->first, uint64_t{range->last} + 1};
  if (ranges.empty()) return std::nullopt;
  return Span{ranges.front().start, ranges.back().end};
}

}  // namespace

Result<DotXFile> ReadBinary(ByteReader& in, const std::string& name, uint32_t base) {
  const Error past_end = Error::Format(
      Sprintf("%s: data runs past address %08X, the end of the receiver's memory", name.c_str(),
              static_cast<uint32_t>(kReceiverMemorySize - 1)));
  // Room for what the receiver can hold from `base` on; a longer input is
  // refused as soon as it is seen to be longer.
  const uint64_t room = base < kReceiverMemorySize ? kReceiverMemorySize - base : 0;
  std::vector<uint8_t> bytes;
  const std::optional<uint64_t> size = in.Remaining();
  if (size && *size > room) return Fail(past_end);
  // A file of known size is read straight into its block; a stream into
  // room reserved at once (memory that is never written costs nothing), so
  // that its bytes are never moved.
  if (size && *size > 0) {
    bytes.resize(static_cast<size_t>(*size));
    size_t done = 0;
    while (done < bytes.size()) {
      auto n = in.Read(std::span<uint8_t>(bytes).subspan(done));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      done += *n;
    }
    bytes.resize(done);
  } else {
    bytes.reserve(static_cast<size_t>(room));
  }
  std::vector<uint8_t> chunk(kChunkSize);
  for (;;) {
    auto n = in.Read(chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (bytes.size() + *n > room) return Fail(past_end);
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  DotXFile image = NewDotX();
  if (!bytes.empty()) image.AddBlock(base, std::move(bytes));
  return image;
}

Status CheckBinarySpan(const DotXFile& image, std::optional<AddressRange> range) {
  const std::optional<Span> span = OutputSpan(MemoryRanges(image), range);
  if (!span || span->end - span->first <= kReceiverMemorySize) return {};
  return Fail(Error::Format(Sprintf(
      "raw binary output would span %08llX-%08llX (%llu bytes), more than the receiver's memory "
      "of %llu bytes; give the addresses to write with -range START-END",
      static_cast<unsigned long long>(span->first), static_cast<unsigned long long>(span->end - 1),
      static_cast<unsigned long long>(span->end - span->first),
      static_cast<unsigned long long>(kReceiverMemorySize))));
}

Status WriteBinary(const DotXFile& image, std::optional<AddressRange> range, uint8_t fill,
                   ByteWriter& out) {
  if (auto s = CheckBinarySpan(image, range); !s) return s;
  const std::vector<MemoryRange> ranges = MemoryRanges(image);
  const std::optional<Span> span = OutputSpan(ranges, range);
  if (!span) return {};
  const uint64_t first = span->first, end = span->end;
  std::vector<uint8_t> fills;
  auto write_fill = [&](uint64_t n) -> Status {
    if (n > 0 && fills.empty()) fills.assign(kChunkSize, fill);
    while (n > 0) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n, kChunkSize));
      if (auto s = out.Write(std::span<const uint8_t>(fills.data(), k)); !s) return s;
      n -= k;
    }
    return {};
  };
  uint64_t pos = first;
  for (const MemoryRange& r : ranges) {
    const uint64_t from = std::max(r.start, pos), to = std::min(r.end, end);
    if (from >= to) continue;
    if (auto s = write_fill(from - pos); !s) return s;
    if (auto s = out.Write(std::span<const uint8_t>(r.data + (from - r.start), to - from)); !s) return s;
    pos = to;
  }
  return write_fill(end - pos);
}

}  // namespace quern

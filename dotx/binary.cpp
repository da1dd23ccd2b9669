/*
 * Turns a flat run of bytes into an image of at most one block, and lays an image's memory out
 * flat again. Reading gathers the whole input before it builds the image. Writing walks the ranges
 * of MemoryRanges with one running position and relies on them coming in ascending order; holes
 * get the fill byte.
 */
#include "dotx/binary.h"

#include <algorithm>
#include <vector>

#include "dotx/memory_view.h"

namespace quern {
namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;
constexpr size_t kChunkSize = 64 * 1024;

}  // namespace

Result<DotXFile> ReadBinary(ByteReader& in, const std::string& name, uint32_t base) {
  std::vector<uint8_t> bytes;
  // A file of known size is read straight into its block.
  if (auto size = in.Remaining(); size && *size > 0 && *size <= kAddressSpace) {
    bytes.resize(static_cast<size_t>(*size));
    size_t done = 0;
    while (done < bytes.size()) {
      auto n = in.Read(std::span<uint8_t>(bytes).subspan(done));
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      done += *n;
    }
    // The input may end short of its stated size, so the unread zero tail is dropped.
    bytes.resize(done);
  }
  const Error past_end = Error::Format(name + ": data runs past address FFFFFFFF");
  if (uint64_t{base} + bytes.size() > kAddressSpace) return Fail(past_end);
  // Runs after a sized read too, to pick up bytes past the stated size. The limit is tested before
  // each append, so endless input ends in an error.
  std::vector<uint8_t> chunk(kChunkSize);
  for (;;) {
    auto n = in.Read(chunk);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (uint64_t{base} + bytes.size() + *n > kAddressSpace) return Fail(past_end);
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  DotXFile image = NewDotX();
  if (!bytes.empty()) image.AddBlock(base, std::move(bytes));
  return image;
}

Status WriteBinary(const DotXFile& image, std::optional<AddressRange> range, uint8_t fill,
                   ByteWriter& out) {
  const std::vector<MemoryRange> ranges = MemoryRanges(image);
  // 64 bits wide, since a range ending at FFFFFFFF has the exclusive end 100000000.
  uint64_t first, end;
  if (range) {
    first = range->first;
    end = uint64_t{range->last} + 1;
  } else if (!ranges.empty()) {
    first = ranges.front().start;
    end = ranges.back().end;
  } else {
    return {};
  }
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
    // Clips to the window: for data at 10-13 and range 0E-12 (hex), `from` is 10 and `to` is 13,
    // after two fill bytes.
    const uint64_t from = std::max(r.start, pos), to = std::min(r.end, end);
    if (from >= to) continue;
    if (auto s = write_fill(from - pos); !s) return s;
    if (auto s = out.Write(std::span<const uint8_t>(r.data + (from - r.start), to - from)); !s) return s;
    pos = to;
  }
  return write_fill(end - pos);
}

}  // namespace quern

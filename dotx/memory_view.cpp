/*
 * Works out which block supplies each byte of target memory by painting the blocks in image order
 * into a map of disjoint ranges, so that a later block cuts away what it covers. The ranges point
 * into the blocks' bytes and come out in ascending address order. ImageOfMemory joins touching
 * ranges into new blocks, and CompareMemory sweeps two such lists side by side, relying on that
 * order. Range ends are 64-bit because a range may end at 2^32.
 */
#include "dotx/memory_view.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>

namespace quern {
namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

// Disjoint ranges keyed by their start; painting a range cuts away what it
// covers of the ones already there.
class Painter {
 public:
  void Paint(uint64_t start, uint64_t end, const uint8_t* data, size_t block) {
    // An empty range would break the promise that ranges are never empty, and could split a range
    // it falls inside.
    if (start == end) return;
    auto it = ranges_.lower_bound(start);
    if (it != ranges_.begin()) {
      MemoryRange& prev = std::prev(it)->second;
      if (prev.end > start) {
        // Copied before the cut, since the old end decides whether a tail survives. Painting
        // [0x12, 0x13) over [0x10, 0x14) leaves [0x10, 0x12) and a tail [0x13, 0x14) whose data
        // pointer moves on by 3.
        MemoryRange whole = prev;
        prev.end = start;
        if (whole.end > end) {
          ranges_.emplace(end, MemoryRange{end, whole.end, whole.data + (end - whole.start),
                                           whole.block});
        }
      }
    }
    it = ranges_.lower_bound(start);
    while (it != ranges_.end() && it->first < end) {
      MemoryRange r = it->second;
      it = ranges_.erase(it);
      if (r.end > end) {
        ranges_.emplace(end, MemoryRange{end, r.end, r.data + (end - r.start), r.block});
        // The ranges are disjoint, so nothing after one that reaches past the end can overlap.
        break;
      }
    }
    // emplace keeps an existing entry, so a range with this start has to be erased first, as the
    // loop above does.
    ranges_.emplace(start, MemoryRange{start, end, data, block});
  }

  std::vector<MemoryRange> Ranges() const {
    std::vector<MemoryRange> out;
    out.reserve(ranges_.size());
    for (const auto& [start, r] : ranges_) out.push_back(r);
    return out;
  }

 private:
  std::map<uint64_t, MemoryRange> ranges_;
};

}  // namespace

std::vector<MemoryRange> MemoryRanges(const DotXFile& image) {
  Painter memory;
  for (size_t i = 0; i < image.Blocks.size(); ++i) {
    const Block& b = image.Blocks[i];
    uint64_t start = b.StartAddr;
    uint64_t end = start + b.Bytes.size();
    uint64_t first_end = std::min(end, kAddressSpace);
    memory.Paint(start, first_end, b.Bytes.data(), i);
    // Four bytes at 0xFFFFFFFE end at 0x100000002: two are painted at the top, and the other two
    // at [0, 2).
    if (end > kAddressSpace) {
      memory.Paint(0, end - kAddressSpace, b.Bytes.data() + (first_end - start), i);
    }
  }
  return memory.Ranges();
}

DotXFile ImageOfMemory(DotXFile image) {
  const std::vector<MemoryRange> ranges = MemoryRanges(image);
  std::vector<Block> blocks;
  for (size_t i = 0; i < ranges.size();) {
    size_t j = i + 1;
    while (j < ranges.size() && ranges[j].start == ranges[j - 1].end) ++j;
    const uint64_t start = ranges[i].start, end = ranges[j - 1].end;
    Block& whole = image.Blocks[ranges[i].block];
    std::vector<uint8_t> bytes;
    // A range as long as its block is the block's only range, so no later stretch needs the bytes
    // moved out here.
    if (j == i + 1 && ranges[i].data == whole.Bytes.data() && end - start == whole.Bytes.size()) {
      bytes = std::move(whole.Bytes);
    } else {
      bytes.reserve(static_cast<size_t>(end - start));
      for (size_t k = i; k < j; ++k) {
        bytes.insert(bytes.end(), ranges[k].data, ranges[k].data + (ranges[k].end - ranges[k].start));
      }
    }
    // The inclusive end fits 32 bits even for a stretch that ends at 2^32: it becomes 0xFFFFFFFF.
    blocks.push_back({.StartAddr = static_cast<uint32_t>(start),
                      .EndAddr = static_cast<uint32_t>(end - 1),
                      .Bytes = std::move(bytes)});
    i = j;
  }
  image.Blocks = std::move(blocks);
  return image;
}

namespace {

// Appends runs, merging one onto the last when it continues it.
class DifferenceList {
 public:
  void Add(MemoryDifference::Kind kind, uint64_t start, uint64_t end) {
    if (!list_.empty() && list_.back().kind == kind && list_.back().end == start) {
      list_.back().end = end;
    } else {
      list_.push_back({kind, start, end});
    }
  }
  std::vector<MemoryDifference> Take() { return std::move(list_); }

 private:
  std::vector<MemoryDifference> list_;
};

}  // namespace

std::vector<MemoryDifference> CompareMemory(const std::vector<MemoryRange>& a,
                                            const std::vector<MemoryRange>& b) {
  using Kind = MemoryDifference::Kind;
  // Larger than any address, so a side that has run out never sets the next position.
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  DifferenceList diffs;
  size_t i = 0, j = 0;
  uint64_t pos = 0;
  for (;;) {
    while (i < a.size() && a[i].end <= pos) ++i;
    while (j < b.size() && b[j].end <= pos) ++j;
    if (i == a.size() && j == b.size()) break;
    uint64_t a_at = i < a.size() ? std::max(a[i].start, pos) : kNone;
    uint64_t b_at = j < b.size() ? std::max(b[j].start, pos) : kNone;
    // Jumps over gaps that neither side holds.
    pos = std::min(a_at, b_at);
    bool in_a = a_at == pos, in_b = b_at == pos;
    // The piece runs to the next place where either side starts or stops.
    uint64_t end = std::min(in_a ? a[i].end : a_at, in_b ? b[j].end : b_at);
    if (in_a && in_b) {
      const uint8_t* pa = a[i].data + (pos - a[i].start);
      const uint8_t* pb = b[j].data + (pos - b[j].start);
      size_t n = end - pos;
      if (std::memcmp(pa, pb, n) != 0) {
        for (size_t k = 0; k < n; ++k) {
          // One-byte runs are enough, as Add merges neighbours: differences at 1 and 2 become [1,
          // 3).
          if (pa[k] != pb[k]) diffs.Add(Kind::kDiffer, pos + k, pos + k + 1);
        }
      }
    } else {
      diffs.Add(in_a ? Kind::kOnlyA : Kind::kOnlyB, pos, end);
    }
    pos = end;
  }
  return diffs.Take();
}

}  // namespace quern

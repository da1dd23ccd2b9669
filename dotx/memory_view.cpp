#include "dotx/memory_view.h"

#include <algorithm>
#include <iterator>
#include <map>

namespace quern {
namespace {

constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

// Disjoint ranges keyed by their start; painting a range cuts away what it
// covers of the ones already there.
class Painter {
 public:
  void Paint(uint64_t start, uint64_t end, const uint8_t* data, size_t block) {
    if (start == end) return;
    auto it = ranges_.lower_bound(start);
    if (it != ranges_.begin()) {
      MemoryRange& prev = std::prev(it)->second;
      if (prev.end > start) {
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
        break;
      }
    }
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
    if (j == i + 1 && ranges[i].data == whole.Bytes.data() && end - start == whole.Bytes.size()) {
      bytes = std::move(whole.Bytes);
    } else {
      bytes.reserve(static_cast<size_t>(end - start));
      for (size_t k = i; k < j; ++k) {
        bytes.insert(bytes.end(), ranges[k].data, ranges[k].data + (ranges[k].end - ranges[k].start));
      }
    }
    blocks.push_back({.StartAddr = static_cast<uint32_t>(start),
                      .EndAddr = static_cast<uint32_t>(end - 1),
                      .Bytes = std::move(bytes)});
    i = j;
  }
  image.Blocks = std::move(blocks);
  return image;
}

}  // namespace quern

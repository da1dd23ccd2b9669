// Target memory as an image describes it: what the receiver holds after the
// image's blocks are written in order. Where blocks overlap, the later
// block's bytes win; a block that runs past 0xFFFFFFFF goes on at address 0.
#ifndef QUERN_DOTX_MEMORY_VIEW_H_
#define QUERN_DOTX_MEMORY_VIEW_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dotx/dotx.h"

namespace quern {

// Addresses [start, end) whose bytes come from one block.
struct MemoryRange {
  uint64_t start;
  uint64_t end;         // one past the last address; at most 2^32
  const uint8_t* data;  // the byte at `start`, inside the block's bytes
  size_t block;         // the block's index in the image
};

// The ranges of target memory the image covers, in ascending address order,
// disjoint and never empty. Two neighbouring ranges may touch (they then come
// from different blocks, or from two parts of one block that a later block
// splits). The ranges point into the image's blocks: the image must outlive
// them and keep its bytes unchanged. Costs O(b log b) for b blocks, and
// nothing for each byte.
std::vector<MemoryRange> MemoryRanges(const DotXFile& image);

// The image of the same memory with one block for each stretch of
// contiguous data, in ascending address order, whatever the order and cuts
// of the image's blocks: images of the same memory give the same blocks.
// The header fields stay. A block that is a stretch by itself keeps its
// bytes without a copy.
DotXFile ImageOfMemory(DotXFile image);

// A run of addresses [start, end) where two memories differ in one way.
struct MemoryDifference {
  enum class Kind {
    kDiffer,  // both hold bytes there, and they differ (listed byte by byte,
              // neighbours merged)
    kOnlyA,   // only the first memory holds bytes there
    kOnlyB,   // only the second
  };
  Kind kind;
  uint64_t start;
  uint64_t end;  // one past the last address

  bool operator==(const MemoryDifference&) const = default;
};

// Compares two memories (the ranges of MemoryRanges) address by address,
// whatever the blocks that cut them: the differences in ascending address
// order, neighbouring runs of one kind merged; empty when both hold the same
// bytes at the same addresses. Costs O(r) for r ranges, and a byte compare
// where both hold bytes.
std::vector<MemoryDifference> CompareMemory(const std::vector<MemoryRange>& a,
                                            const std::vector<MemoryRange>& b);

}  // namespace quern

#endif  // QUERN_DOTX_MEMORY_VIEW_H_

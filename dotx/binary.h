// Raw binary: the bytes of target memory from one address on, nothing else.
#ifndef QUERN_DOTX_BINARY_H_
#define QUERN_DOTX_BINARY_H_

#include <cstdint>
#include <optional>

#include "base/error.h"
#include "base/io.h"
#include "dotx/dotx.h"

namespace quern {

// Reads all of the input as one block at `base` (no block when it is empty),
// with a new image's header fields and transfer address 0. Input that runs
// past the receiver's memory (kReceiverMemorySize) from `base` is refused as
// soon as that shows: before anything is read when the input's size is
// known, and after at most 64 KiB more than the memory holds for a stream
// (/dev/zero). Memory: what is read, with room for the rest of the
// receiver's memory reserved (not touched) for a stream. Errors: "NAME: data
// runs past address 00FFFFFF, the end of the receiver's memory" (kFormat),
// or the reader's own error.
Result<DotXFile> ReadBinary(ByteReader& in, const std::string& name, uint32_t base);

// Inclusive address range, as `dotx info` shows blocks.
struct AddressRange {
  uint32_t first;
  uint32_t last;
};

// Writes the target memory the image describes (where blocks overlap, the
// later block wins) from its lowest to its highest address, or over `range`
// when one is given (data outside it is left out); addresses without data
// get `fill`. An image without data and without a range gives nothing.
// Refused before anything is written with the error of CheckBinarySpan.
// Returns the writer's first error.
// Whether WriteBinary's output fits the receiver's memory: refused (kFormat)
// when it would span more than kReceiverMemorySize bytes, "raw binary output
// would span 00000000-0100000B (16777228 bytes), more than the receiver's
// memory of 16777216 bytes; give the addresses to write with -range
// START-END". A small image with blocks far apart (56 bytes of Intel HEX can
// name 00000000 and FFFFFFFF) would otherwise fill gigabytes.
Status CheckBinarySpan(const DotXFile& image, std::optional<AddressRange> range);

Status WriteBinary(const DotXFile& image, std::optional<AddressRange> range, uint8_t fill,
                   ByteWriter& out);

}  // namespace quern

#endif  // QUERN_DOTX_BINARY_H_

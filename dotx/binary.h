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
// with a new image's header fields and transfer address 0. Errors: "NAME:
// data runs past address FFFFFFFF" (kFormat), or the reader's own error.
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
// Returns the writer's first error.
Status WriteBinary(const DotXFile& image, std::optional<AddressRange> range, uint8_t fill,
                   ByteWriter& out);

}  // namespace quern

#endif  // QUERN_DOTX_BINARY_H_

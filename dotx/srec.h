// Motorola S-records: firmware as lines of text.
//
// Each line is a record "S" type count address data checksum, in hexadecimal
// digits (either case) after the type digit: count is the number of bytes
// that follow it (address, data, checksum); the checksum is the ones'
// complement of the low byte of the sum of count, address and data bytes.
// Types: S0 header (address 0000, ignored), S1/S2/S3 data at a 16/24/32-bit
// address, S5/S6 the number of data records before it (16/24-bit), S7/S8/S9
// start address (32/24/16-bit), which ends the file (a file may also end
// without one).
#ifndef QUERN_DOTX_SREC_H_
#define QUERN_DOTX_SREC_H_

#include <string>

#include "base/error.h"
#include "base/io.h"
#include "dotx/dotx.h"

namespace quern {

// Reads an S-record file into an image: a new image's header fields, one
// block for each run of data records that follow each other in the address
// space (in file order), and the start address as the transfer address (0
// without a start-address record). Every checksum is checked, and every S5/S6
// count. LF or CRLF line ends and blank lines are accepted; after the
// start-address record only blank lines may follow. Errors (kFormat, naming
// the file and line), e.g. "in.srec:4: bad checksum: stored 00, computed 5A",
// "in.srec:7: record count 5, but 6 data records come before it", "in.srec:
// no S-records" ("in.srec: empty file, no S-records" for an empty one); or
// the reader's own error.
Result<DotXFile> ReadSRecord(ByteReader& in, const std::string& name);

// Writes the target memory the image describes (where blocks overlap, the
// later block wins), block by block in image order: an S0 header without
// text, data records of 32 bytes with the shortest address that holds both
// the image's highest address and its transfer address (S1, S2 or S3), a
// count record (S5, or S6 above 65535 records; none above 16777215), and the
// matching start-address record (S9, S8 or S7) with the transfer address.
// Upper-case digits, LF line ends. Returns the writer's first error.
Status WriteSRecord(const DotXFile& image, ByteWriter& out);

}  // namespace quern

#endif  // QUERN_DOTX_SREC_H_

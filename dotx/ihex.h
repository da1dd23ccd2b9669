// Intel HEX: firmware as lines of text.
//
// Each line is a record ":LLAAAATT<data>CC" in hexadecimal digits (either
// case): LL data bytes, a 16-bit address AAAA, the type TT, the data, and a
// checksum CC that makes the sum of all the record's bytes 0 modulo 256.
// Types: 00 data (at the base plus AAAA), 01 end of file, 02 extended segment
// address (base = value * 16), 03 start segment address (CS:IP, start =
// CS * 16 + IP), 04 extended linear address (base = value << 16), 05 start
// linear address (32-bit start).
#ifndef QUERN_DOTX_IHEX_H_
#define QUERN_DOTX_IHEX_H_

#include <string>

#include "base/error.h"
#include "base/io.h"
#include "dotx/dotx.h"

namespace quern {

// Reads an Intel HEX file into an image: a new image's header fields, one
// block for each run of records that follow each other in the address space
// (in file order), and the start address as the transfer address (0 when the
// file gives none; a second start address record must give the same address).
// Data after a type 02 (segment) record wraps inside its 64 KiB segment;
// after a type 04 (linear) record it runs on. Every record's checksum is
// checked. LF or CRLF line ends and blank lines are accepted; after the
// end-of-file record only blank lines may follow. Errors (kFormat, naming the file and line), e.g.
// "in.hex:3: bad checksum: stored 00, computed 5A", "in.hex:9: data at
// 00001000-0000100F overlaps data from line 3", "in.hex:7: start address
// 00010000 conflicts with 00012345 from line 2", "in.hex: no end-of-file
// record", "in.hex: empty file, no Intel HEX records"; or the reader's own
// error.
Result<DotXFile> ReadIntelHex(ByteReader& in, const std::string& name);

// Writes the target memory the image describes (where blocks overlap, the
// later block wins), block by block in image order, in records of 32 data
// bytes that never cross a 64 KiB boundary; an extended linear address record
// wherever the upper 16 bits of the address change; then a start linear
// address record with the transfer address, and the end-of-file record.
// Upper-case digits, LF line ends. Returns the writer's first error.
Status WriteIntelHex(const DotXFile& image, ByteWriter& out);

}  // namespace quern

#endif  // QUERN_DOTX_IHEX_H_

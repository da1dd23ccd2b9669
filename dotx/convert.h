// Conversion of firmware images between the .X format, raw binary, Intel HEX
// and Motorola S-records.
//
// Every format is read into a DotXFile and written from one, and no byte of
// data changes on the way unless asked. What only the .X format carries
// (header text, production flag, bus width) takes a new image's values when
// another format is read; the transfer address is the start address of Intel
// HEX and S-records.
//
// A .X image keeps its blocks. Raw binary, Intel HEX and S-records hold only
// memory: read, they give one block for each stretch of contiguous data in
// ascending address order, so the same memory gives the same .X file whatever
// the order of the records or the gaps between them. Writing .X stores a
// checksum word in each block of 12 bytes or more; where that word would
// change the block's data, writing refuses unless set_checksums asks for it.
// The other formats are written from the target memory the image describes,
// where the later block wins.
#ifndef QUERN_DOTX_CONVERT_H_
#define QUERN_DOTX_CONVERT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "dotx/binary.h"
#include "dotx/dotx.h"

namespace quern {

enum class ImageFormat { kDotX, kBinary, kIntelHex, kSRecord };

// The format a word names: "x", "bin", "ihex" or "srec"; nothing otherwise.
std::optional<ImageFormat> FormatFromWord(std::string_view word);

// The format a file name's extension stands for: .X/.x; .bin; .hex, .ihex,
// .ihx; .srec, .s19, .s28, .s37, .mot (extensions in either case); nothing
// otherwise.
std::optional<ImageFormat> FormatFromFileName(std::string_view path);

// What the formats leave open.
struct ConvertOptions {
  uint32_t base = 0;                  // where raw binary input is loaded
  std::optional<AddressRange> range;  // raw binary output: these addresses only
  uint8_t fill = 0xFF;                // raw binary output: bytes without data
  bool set_checksums = false;         // .X output: store every block's checksum word
};

// Reads a whole image in `format`; `name` names the input in error texts.
// A .X input is read with DotXChecks::kStrict and keeps its blocks; the other
// formats give the blocks of ImageOfMemory (dotx/memory_view.h). Errors of
// .X input: see DotXInputError. Every error of the data itself is kFormat;
// the reader's own errors pass unchanged.
Result<DotXFile> ReadImage(ImageFormat format, ByteReader& in, const std::string& name,
                           const ConvertOptions& options);

// The error of reading the .X input `name` as ReadImage gives it, from the
// error of ReadDotX (or SummarizeDotX): "NAME: not a whole .X image
// (unexpected EOF)" (or "(EOF)"), "NAME: not a .X image (bad header magic)",
// "NAME: record at offset 28: ..." for the other format errors.
Error DotXInputError(const std::string& name, const Error& e);

// The first block of the image (in order) whose stored checksum word differs
// from the one the .X writer would store, as the error convert gives
// (kFormat): "block 0 (00000000-0000001F): checksum word at 00000014 would
// change data 12345678 to 9ABCDEF0; use -set-checksums to set it". Nothing
// when every word is right.
Status CheckChecksumWords(const DotXFile& image);

// Whether the image can be written in `format` with these options, for a
// caller to ask before it opens the output: .X output's checksum words
// (CheckChecksumWords, unless options.set_checksums), raw binary output's
// span (CheckBinarySpan, dotx/binary.h). WriteImage asks it too.
Status CheckImageOutput(const DotXFile& image, ImageFormat format, const ConvertOptions& options);

// Writes the image in `format` through a buffer, after CheckImageOutput. .X output is refused with
// the error of CheckChecksumWords unless options.set_checksums, and is
// written with DotXFile::WriteDotXKeepingBlocks (which updates the image's
// checksum words). Returns the first error.
Status WriteImage(DotXFile& image, ImageFormat format, const ConvertOptions& options,
                  ByteWriter& out);

}  // namespace quern

#endif  // QUERN_DOTX_CONVERT_H_

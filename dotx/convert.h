// Conversion of firmware images between the .X format, raw binary, Intel HEX
// and Motorola S-records.
//
// Every format is read into a DotXFile and written from one. What only the
// .X format carries (header text, production flag, bus width) takes a new
// image's values when another format is read; the transfer address is the
// start address of Intel HEX and S-records. Writing .X puts every block's
// checksum word right, as the .X writer always does; the other formats are
// written from the target memory the image describes, where the later block
// wins, so data is never changed on the way.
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
};

// Reads a whole image in `format`; `name` names the input in error texts.
// A .X input that is cut short or not a .X file fails with "NAME: not a whole
// .X image (unexpected EOF)" or "NAME: not a .X image (bad header magic)".
// Every error of the data itself is kFormat; the reader's own errors pass
// unchanged.
Result<DotXFile> ReadImage(ImageFormat format, ByteReader& in, const std::string& name,
                           const ConvertOptions& options);

// The error of reading the .X input `name` as ReadImage gives it, from the
// error of ReadDotX (or SummarizeDotX).
Error DotXInputError(const std::string& name, const Error& e);

// Writes the image in `format` through a buffer. Writing .X updates the
// image's checksum words (see DotXFile::WriteDotX). Returns the writer's
// first error.
Status WriteImage(DotXFile& image, ImageFormat format, const ConvertOptions& options,
                  ByteWriter& out);

}  // namespace quern

#endif  // QUERN_DOTX_CONVERT_H_

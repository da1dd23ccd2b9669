#include "dotx/convert.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "dotx/ihex.h"
#include "dotx/memory_view.h"
#include "dotx/srec.h"
#include "dotx/text_records.h"

namespace quern {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Error DotXInputError(const std::string& name, const Error& e) {
  // End of input is tested first, and the magic text before the general format case, which would
  // otherwise swallow it.
  if (e.IsEof() || e.IsUnexpectedEof()) {
    return Error::Format(name + ": not a whole .X image (" + e.text() + ")");
  }
  if (e.IsFormat() && e.text() == "bad header magic") {
    return Error::Format(name + ": not a .X image (" + e.text() + ")");
  }
  if (e.IsFormat()) return Error::Format(name + ": " + e.text());
  return e;  // the reader's own error; it names the file
}

std::optional<ImageFormat> FormatFromWord(std::string_view word) {
  if (word == "x") return ImageFormat::kDotX;
  if (word == "bin") return ImageFormat::kBinary;
  if (word == "ihex") return ImageFormat::kIntelHex;
  if (word == "srec") return ImageFormat::kSRecord;
  return std::nullopt;
}

std::optional<ImageFormat> FormatFromFileName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  // Only the last path part counts, so "d.hex/fw" has no extension; a leading dot, as in ".hex",
  // starts a name, not an extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string ext = Lower(base.substr(dot + 1));
  if (ext == "x") return ImageFormat::kDotX;
  if (ext == "bin") return ImageFormat::kBinary;
  if (ext == "hex" || ext == "ihex" || ext == "ihx") return ImageFormat::kIntelHex;
  if (ext == "srec" || ext == "s19" || ext == "s28" || ext == "s37" || ext == "mot") {
    return ImageFormat::kSRecord;
  }
  return std::nullopt;
}

Result<DotXFile> ReadImage(ImageFormat format, ByteReader& in, const std::string& name,
                           const ConvertOptions& options) {
  switch (format) {
    case ImageFormat::kDotX: {
      auto image = ReadDotX(in, DotXChecks::kStrict);
      if (!image) return Fail(DotXInputError(name, image.error()));
      return image;
    }
    case ImageFormat::kBinary:
      return ReadBinary(in, name, options.base);  // one block, or none
    case ImageFormat::kIntelHex:
    case ImageFormat::kSRecord: {
      auto image = format == ImageFormat::kIntelHex ? ReadIntelHex(in, name) : ReadSRecord(in, name);
      if (!image) return image;
      return ImageOfMemory(std::move(*image));
    }
  }
  // Reached for a value outside the enum, which a cast can produce.
  return Fail(Error::Plain("unknown image format"));
}

Status CheckChecksumWords(const DotXFile& image) {
  for (size_t i = 0; i < image.Blocks.size(); ++i) {
    const Block& b = image.Blocks[i];
    if (!b.Checksummable()) continue;
    auto stored = b.StoredChecksum();
    auto computed = b.CalculateChecksum();
    // A word that cannot be had on either side is no mismatch here; it takes two known, different
    // values to refuse the image.
    if (!stored || !computed || *stored == *computed) continue;
    // A 32-byte block at 0 has its word at 32 - 12 = 20, address 00000014.
    const uint32_t at = b.StartAddr + static_cast<uint32_t>(b.Bytes.size() - kChecksumWordFromEnd);
    return Fail(Error::Format(
        Sprintf("block %zu (%08X-%08X): checksum word at %08X would change data %08X to %08X; "
                "use -set-checksums to set it",
                i, b.StartAddr, b.EndAddr, at, *stored, *computed)));
  }
  return {};
}

Status CheckImageOutput(const DotXFile& image, ImageFormat format, const ConvertOptions& options) {
  switch (format) {
    case ImageFormat::kDotX:
      return options.set_checksums ? Status{} : CheckChecksumWords(image);
    case ImageFormat::kBinary:
      return CheckBinarySpan(image, options.range);
    case ImageFormat::kIntelHex:
    case ImageFormat::kSRecord:
      return {};
  }
  return Fail(Error::Plain("unknown image format"));
}

Status WriteImage(DotXFile& image, ImageFormat format, const ConvertOptions& options,
                  ByteWriter& out) {
  if (auto s = CheckImageOutput(image, format, options); !s) return s;
  switch (format) {
    case ImageFormat::kDotX: {
      BufferedWriter buffered(out);
      if (auto s = image.WriteDotXKeepingBlocks(buffered); !s) return s;
      return buffered.Flush();
    }
    case ImageFormat::kBinary:
      return WriteBinary(image, options.range, options.fill, out);
    case ImageFormat::kIntelHex:
      return WriteIntelHex(image, out);
    case ImageFormat::kSRecord:
      return WriteSRecord(image, out);
  }
  return Fail(Error::Plain("unknown image format"));
}

}  // namespace quern

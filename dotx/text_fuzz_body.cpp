/*
 * Checks the text readers and the writers against each other: input that reads as an image is
 * written in three formats, and each result must read back to the same pieces and transfer
 * address. Rejected input must fail with a format error that names it. A broken rule ends the
 * process through Check.
 */
#include "dotx/text_fuzz_body.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/io.h"
#include "dotx/memory_view.h"

namespace quern {
namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "text image fuzz: %s\n", what);
  std::abort();
}

struct Piece {
  uint32_t start;
  std::vector<uint8_t> bytes;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> Pieces(const DotXFile& image) {
  std::vector<Piece> out;
  for (const Block& b : image.Blocks) {
    // The sum wraps in 32 bits, so one byte at 0xFFFFFFFF still gives 0xFFFFFFFF as the end.
    Check(b.EndAddr == b.StartAddr + static_cast<uint32_t>(b.Bytes.size()) - 1, "block invariant");
    out.push_back({b.StartAddr, b.Bytes});
  }
  return out;
}

}  // namespace

bool FuzzReadTextImage(ImageFormat format, std::span<const uint8_t> data) {
  MemoryReader in(data);
  auto image = ReadImage(format, in, "in", {});
  if (!image) {
    Check(image.error().IsFormat(), "an error that is not a format error");
    Check(image.error().text().starts_with("in:") || image.error().text().starts_with("in "),
          "an error that does not name the input");
    return false;
  }
  uint64_t covered = 0;
  for (const MemoryRange& r : MemoryRanges(*image)) covered += r.end - r.start;
  // The ranges count an address once however many blocks cover it, so an overlap makes the sum
  // fall short.
  Check(covered == image->TotalBytes(), "blocks overlap");
  // Done before the pieces are taken, so that checksum words set by the .X writer do not look like
  // changes.
  for (Block& b : image->Blocks) {
    if (b.Checksummable()) Check(b.UpdateChecksum().has_value(), "checksum update");
  }
  const std::vector<Piece> want = Pieces(*image);
  for (ImageFormat to : {ImageFormat::kIntelHex, ImageFormat::kSRecord, ImageFormat::kDotX}) {
    VectorWriter out;
    DotXFile copy = *image;
    Check(WriteImage(copy, to, {}, out).has_value(), "writing to memory failed");
    MemoryReader again(out.bytes());
    auto back = ReadImage(to, again, "again", {});
    Check(back.has_value(), "a written image does not read back");
    Check(Pieces(*back) == want, "blocks changed on a write and read");
    Check(back->TransferAddress == image->TransferAddress, "transfer address changed");
  }
  return true;
}

}  // namespace quern

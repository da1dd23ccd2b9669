/*
 * Feeds one input to the image reader twice, with and without a known file size, and to the
 * summarizer, and aborts the process if outcome, error, blocks or checksums disagree. Input that
 * parses is then written to memory and read back, and its bytes and header fields must survive.
 * The return value tells whether the input parsed; a rejected input returns false once its error
 * has been checked.
 */
#include "dotx/dotx_fuzz_body.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/io.h"
#include "dotx/dotx.h"

namespace quern {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "dotx fuzz: %s\n", what);
    std::abort();
  }
}

// Every byte of the image as (address, value), in block order.
struct Cell {
  uint32_t addr;
  uint8_t value;
  bool operator==(const Cell&) const = default;
};

// Flattening drops block boundaries and blocks without bytes, so images split differently compare
// equal if their bytes come in the same order.
std::vector<Cell> Cells(const DotXFile& image) {
  std::vector<Cell> cells;
  for (const Block& b : image.Blocks) {
    // The arithmetic wraps: an empty block at 0 must have EndAddr 0xFFFFFFFF.
    Check(b.EndAddr == b.StartAddr + static_cast<uint32_t>(b.Bytes.size()) - 1,
          "block invariant broken");
    for (size_t i = 0; i < b.Bytes.size(); ++i) {
      cells.push_back({b.StartAddr + static_cast<uint32_t>(i), b.Bytes[i]});
    }
  }
  return cells;
}

// A reader that does not know how much is left, so that the reader takes
// its other way of growing blocks.
class SizelessReader : public ByteReader {
 public:
  explicit SizelessReader(std::span<const uint8_t> bytes) : in_(bytes) {}
  Result<size_t> Read(std::span<uint8_t> buffer) override { return in_.Read(buffer); }

 private:
  MemoryReader in_;
};

}  // namespace

bool FuzzReadDotX(std::span<const uint8_t> data) {
  MemoryReader in(data);
  auto image = ReadDotX(in);
  SizelessReader sizeless(data);
  auto same = ReadDotX(sizeless);
  Check(image.has_value() == same.has_value(), "the size hint changed the outcome");
  if (image) {
    // Cells alone would miss a different split into blocks, hence the separate count.
    Check(Cells(*image) == Cells(*same) && image->Blocks.size() == same->Blocks.size(),
          "the size hint changed the image");
  } else {
    Check(image.error() == same.error(), "the size hint changed the error");
  }
  // The summary that dotx info reads in fixed memory must agree with the
  // whole image.
  MemoryReader again_in(data);
  auto summary = SummarizeDotX(again_in);
  Check(image.has_value() == summary.has_value(), "the summary's outcome differs");
  if (!image) {
    Check(image.error() == summary.error(), "the summary's error differs");
  } else {
    Check(summary->Blocks.size() == image->Blocks.size(), "the summary's blocks differ");
    for (size_t i = 0; i < image->Blocks.size(); ++i) {
      const Block& b = image->Blocks[i];
      const BlockSummary& s = summary->Blocks[i];
      Check(s.StartAddr == b.StartAddr && s.EndAddr == b.EndAddr && s.Size == b.Bytes.size(),
            "a block's summary differs");
      auto calculated = b.CalculateChecksum();
      auto stored = b.StoredChecksum();
      // Both sides must draw the line at 12 bytes: an 11-byte block has no checksum word in
      // either.
      Check(s.Checksum.has_value() == (calculated && stored), "a summary's checksum is missing");
      if (s.Checksum) {
        Check(s.Checksum->calculated == *calculated && s.Checksum->stored == *stored,
              "a summary's checksum differs");
      }
    }
    Check(summary->TotalBytes == image->TotalBytes(), "the summary's total differs");
    const AddressZero z = CheckAddressZero(*image);
    Check(summary->AddressZero.state == z.state &&
              summary->AddressZero.short_bytes == z.short_bytes,
          "the summary's address 0 differs");
    Check(summary->Header.HeaderText == image->HeaderText &&
              summary->Header.TransferAddress == image->TransferAddress,
          "the summary's header differs");
  }
  if (!image) {
    const Error& e = image.error();
    // ReadDotX runs with its default kAsProgramming here, so the kFormat errors of kStrict cannot
    // occur.
    Check(e.kind() == ErrorKind::kEof || e.kind() == ErrorKind::kUnexpectedEof ||
              (e.kind() == ErrorKind::kFormat && e.text() == "bad header magic"),
          "unexpected error from a memory reader");
    return false;
  }
  Check(image->TotalBytes() <= data.size(), "image larger than its file");

  VectorWriter out;
  Check(image->WriteDotX(out).has_value(), "writing to memory failed");
  // WriteDotX stores fresh checksum words in the image's own blocks, so cells taken before it
  // could differ from the file.
  std::vector<Cell> written = Cells(*image);  // after the checksum update

  MemoryReader again(out.bytes());
  auto reread = ReadDotX(again);
  Check(reread.has_value(), "written image does not read back");
  // Block counts may differ here: 4 bytes at 0x100, an empty record at 0x500 and 4 bytes at 0x104
  // read as three blocks, but the empty one is not written and the others merge into one.
  Check(Cells(*reread) == written, "bytes changed on a write and read");
  // HeaderText survives because reading yields at most 9 characters, which fit the zero-filled
  // 14-byte field with a terminator to spare.
  Check(reread->TransferAddress == image->TransferAddress &&
            reread->ProductionFlag == image->ProductionFlag &&
            reread->DataBusWidth == image->DataBusWidth &&
            reread->DataWidthBase == image->DataWidthBase &&
            reread->HeaderText == image->HeaderText,
        "header fields changed on a write and read");
  return true;
}

}  // namespace quern

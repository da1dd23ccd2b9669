#include "dotx/dotx_fuzz_body.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "dotx/convert.h"
#include "dotx/dotx.h"

namespace quern {
namespace {

void Check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) {
    std::fprintf(stderr, "dotx fuzz: %s %s\n", what, detail.c_str());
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


// The stale checksum words JudgeImage must count: the blocks whose stored
// word differs from the calculated one.
int CountStale(const DotXSummary& summary) {
  int stale = 0;
  for (const BlockSummary& b : summary.Blocks) {
    if (b.Checksum && b.Checksum->stored != b.Checksum->calculated) ++stale;
  }
  return stale;
}

// The first block with a byte at or above the receiver's memory, as the
// verdict must name it; a block without bytes does not count.
std::optional<BlockRange> PastMemory(const DotXSummary& summary) {
  for (size_t i = 0; i < summary.Blocks.size(); ++i) {
    const BlockSummary& b = summary.Blocks[i];
    if (b.Size > 0 && uint64_t{b.StartAddr} + b.Size > kReceiverMemorySize) {
      return BlockRange{.block = i, .start = b.StartAddr, .end = b.EndAddr};
    }
  }
  return std::nullopt;
}

// The verdict against the summary, and what each front end's policy makes
// of it: bytes past the memory and a short address 0 are refused by every
// front end, stale words only under kRefuse; a refusal is kFormat.
void CheckVerdict(const DotXSummary& summary) {
  const ImageVerdict v = JudgeImage(summary);
  Check(v.stale_checksums == CountStale(summary), "the verdict counts stale words wrongly");
  Check(v.address_zero.state == summary.AddressZero.state &&
            v.address_zero.short_bytes == summary.AddressZero.short_bytes,
        "the verdict's address 0 differs from the summary's");
  const std::optional<BlockRange> past = PastMemory(summary);
  Check(v.past_memory.has_value() == past.has_value() &&
            (!past || (v.past_memory->block == past->block && v.past_memory->start == past->start &&
                       v.past_memory->end == past->end)),
        "the verdict names the wrong block past the memory");
  const bool refused_by_all = past || summary.AddressZero.state == AddressZero::kShort;
  for (StaleChecksums policy : {kCommandLineStaleChecksums, kPageStaleChecksums}) {
    const bool refuse = refused_by_all ||
                        (policy == StaleChecksums::kRefuse && CountStale(summary) > 0);
    const Status refused = RefuseImage(v, policy);
    Check(refused.has_value() != refuse, "a front end's refusal of the image");
    if (!refused) Check(refused.error().kind() == ErrorKind::kFormat, "a refusal is not kFormat");
  }
}

// The strict reading of dotx info and convert: the same file read with
// kStrict by ReadDotX, SummarizeDotX and ReadImage, against the lax reading
// `lax` of programming. A strict image is the lax one; a strict refusal of
// a file the lax reader takes names a record; ReadImage gives ReadDotX's
// error as DotXInputError words it. Then the .X writer of convert: a file
// whose checksum words are right is written unchanged, and with
// set_checksums any file is written with right words; either reads back,
// strictly, with the same bytes at the same addresses.
void FuzzStrict(std::span<const uint8_t> data, const Result<DotXFile>& lax) {
  MemoryReader in(data);
  auto strict = ReadDotX(in, DotXChecks::kStrict);
  MemoryReader summary_in(data);
  auto summary = SummarizeDotX(summary_in, DotXChecks::kStrict);
  MemoryReader image_in(data);
  auto converted = ReadImage(ImageFormat::kDotX, image_in, "in", {});

  Check(strict.has_value() == summary.has_value(), "the strict summary's outcome differs");
  Check(strict.has_value() == converted.has_value(), "convert's outcome differs");
  if (!strict) {
    Check(strict.error() == summary.error(), "the strict summary's error differs");
    Check(converted.error() == DotXInputError("in", strict.error()), "convert's error differs");
    if (lax) {
      const std::string& t = strict.error().text();
      Check(strict.error().kind() == ErrorKind::kFormat &&
                (t.starts_with("record at offset ") || t.starts_with("processor record at offset ")),
            "a strict refusal of a readable file names no record");
    } else {
      Check(strict.error() == lax.error() || strict.error().kind() == ErrorKind::kFormat,
            "strict and lax readers fail differently");
    }
    return;
  }
  Check(lax.has_value(), "the strict reader takes what the lax one refuses");
  Check(Cells(*strict) == Cells(*lax) && strict->Blocks.size() == lax->Blocks.size(),
        "the strict image differs from the lax one");
  Check(Cells(*converted) == Cells(*strict), "convert's image differs");
  CheckVerdict(*summary);

  // The strict reader takes no block that runs past FFFFFFFF.
  for (const Block& b : strict->Blocks) {
    Check(uint64_t{b.StartAddr} + b.Bytes.size() <= (uint64_t{1} << 32), "a strict block wraps round to 0");
  }
  const std::vector<Cell> before = Cells(*strict);
  const Status words = CheckChecksumWords(*strict);
  for (bool set : {false, true}) {
    DotXFile copy = *strict;
    VectorWriter out;
    ConvertOptions options;
    options.set_checksums = set;
    Status written = WriteImage(copy, ImageFormat::kDotX, options, out);
    if (!set && !words) {
      Check(!written && written.error() == words.error(), "a stale word was not refused");
      continue;
    }
    Check(written.has_value(), "convert's .X writer failed in memory");
    MemoryReader back_in(out.bytes());
    auto back = ReadDotX(back_in, DotXChecks::kStrict);
    Check(back.has_value(), "convert's .X output does not read back strictly:",
          back ? "" : back.error().text());
    if (!set) Check(Cells(*back) == before, "convert's .X writer changed a byte");
    Check(Cells(*back) == Cells(copy), "convert's .X output reads back other bytes");
    Check(CheckChecksumWords(*back).has_value() || back->Blocks.size() != copy.Blocks.size(),
          "convert's .X output holds a stale checksum word");
    MemoryReader back_summary_in(out.bytes());
    auto back_summary = SummarizeDotX(back_summary_in, DotXChecks::kStrict);
    Check(back_summary.has_value(), "convert's .X output does not summarize");
    CheckVerdict(*back_summary);
  }
}

}  // namespace

bool FuzzReadDotX(std::span<const uint8_t> data) {
  MemoryReader in(data);
  auto image = ReadDotX(in);
  SizelessReader sizeless(data);
  auto same = ReadDotX(sizeless);
  Check(image.has_value() == same.has_value(), "the size hint changed the outcome");
  if (image) {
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
  FuzzStrict(data, image);
  if (!image) {
    const Error& e = image.error();
    Check(e.kind() == ErrorKind::kEof || e.kind() == ErrorKind::kUnexpectedEof ||
              (e.kind() == ErrorKind::kFormat && e.text() == "bad header magic"),
          "unexpected error from a memory reader");
    return false;
  }
  Check(image->TotalBytes() <= data.size(), "image larger than its file");

  VectorWriter out;
  Check(image->WriteDotX(out).has_value(), "writing to memory failed");
  std::vector<Cell> written = Cells(*image);  // after the checksum update

  MemoryReader again(out.bytes());
  auto reread = ReadDotX(again);
  Check(reread.has_value(), "written image does not read back");
  Check(Cells(*reread) == written, "bytes changed on a write and read");
  Check(reread->TransferAddress == image->TransferAddress &&
            reread->ProductionFlag == image->ProductionFlag &&
            reread->DataBusWidth == image->DataBusWidth &&
            reread->DataWidthBase == image->DataWidthBase &&
            reread->HeaderText == image->HeaderText,
        "header fields changed on a write and read");
  return true;
}

}  // namespace quern

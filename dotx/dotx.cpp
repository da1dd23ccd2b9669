#include "dotx/dotx.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/bytes.h"
#include "base/strings.h"

namespace quern {
namespace {

inline constexpr uint8_t kHeaderFirstByte = 0x82;
inline constexpr uint8_t kHeaderThirdByte = 0x38;
inline constexpr size_t kMagicOffset = 1;
inline constexpr size_t kHeaderTextOffset = 3;
inline constexpr size_t kHeaderTextFieldSize = 14;
// Only this much of the text field is read back; the rest is ignored.
inline constexpr size_t kHeaderTextReadSize = 10;
inline constexpr size_t kProductionFlagOffset = 17;
inline constexpr uint16_t kProcessorRecordLength = kProcessorRecordSize - 3;
// A record's Length field counts the bytes after it, minus one.
inline constexpr uint16_t kDataRecordLengthExtra = 5;

// Reads through a window small enough to stay in the processor's cache, so
// that an image of small records costs one system call per window rather than
// two per record, and each byte is copied only once more, into its block.
class BufferedReader {
 public:
  explicit BufferedReader(ByteReader& in) : in_(in), buf_(new uint8_t[kWindowSize]) {}

  // Bytes ready in the window, without reading more.
  std::span<const uint8_t> Available() const {
    return std::span<const uint8_t>(buf_.get() + pos_, len_ - pos_);
  }

  // Bytes ready in the window, reading more when it is empty; empty only at
  // the end of the data.
  Result<std::span<const uint8_t>> Peek() {
    if (pos_ == len_) {
      auto n = in_.Read(std::span<uint8_t>(buf_.get(), kWindowSize));
      if (!n) return Fail(n.error());
      pos_ = 0;
      len_ = *n;
    }
    return std::span<const uint8_t>(buf_.get() + pos_, len_ - pos_);
  }
  void Skip(size_t n) {
    pos_ += n;
    consumed_ += n;
  }
  uint64_t consumed() const { return consumed_; }

  // Fills `out` as far as the data goes; returns the count filled.
  Result<size_t> ReadFull(std::span<uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
      auto avail = Peek();
      if (!avail) return Fail(avail.error());
      if (avail->empty()) break;
      size_t n = std::min(avail->size(), out.size() - done);
      std::memcpy(out.data() + done, avail->data(), n);
      Skip(n);
      done += n;
    }
    return done;
  }

 private:
  static constexpr size_t kWindowSize = 64 * 1024;
  ByteReader& in_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  uint64_t consumed_ = 0;
};

// The sum modulo 2^32 of `words` big-endian 32-bit words. The sum of big-endian
// words is the sum of their bytes weighted by position in the word, so the
// bytes of each position are summed on their own, eight bytes per step in
// 16-bit lanes, and weighted at the end.
uint32_t SumBigEndianWords(const uint8_t* p, size_t words) {
  constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
  // A 16-bit lane holds 257 bytes of 0xFF; flush before it can overflow.
  constexpr size_t kStepsPerFlush = 256;
  uint64_t pos[4] = {0, 0, 0, 0};  // byte sums by position in the word
  auto flush = [&](uint64_t even, uint64_t odd) {
    // In memory order, the even lanes hold positions 0, 2, 0, 2 and the odd
    // lanes 1, 3, 1, 3 (each 64-bit load covers two words).
    auto lane = [](uint64_t v, int i) { return (v >> (16 * i)) & 0xFFFF; };
    pos[0] += lane(even, 0) + lane(even, 2);
    pos[2] += lane(even, 1) + lane(even, 3);
    pos[1] += lane(odd, 0) + lane(odd, 2);
    pos[3] += lane(odd, 1) + lane(odd, 3);
  };
  // Sums n pairs of words (n <= kStepsPerFlush), two 64-bit loads at a time
  // in one vector register.
  using Lanes = uint64_t __attribute__((vector_size(16)));
  auto sum_pairs = [&](const uint8_t* q, size_t n) {
    Lanes even = {0, 0}, odd = {0, 0};
    size_t j = 0;
    for (; j + 2 <= n; j += 2) {
      Lanes x;
      std::memcpy(&x, q + 8 * j, sizeof x);
      even += x & kLowBytes;
      odd += (x >> 8) & kLowBytes;
    }
    uint64_t e = even[0] + even[1], o = odd[0] + odd[1];
    if (j < n) {
      uint64_t x;
      std::memcpy(&x, q + 8 * j, sizeof x);
      e += x & kLowBytes;
      o += (x >> 8) & kLowBytes;
    }
    flush(e, o);
  };
  size_t pairs = words / 2;
  size_t k = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // Each run adds at most 256 bytes into any 16-bit lane.
    for (; k + kStepsPerFlush <= pairs; k += kStepsPerFlush) sum_pairs(p + 8 * k, kStepsPerFlush);
    sum_pairs(p + 8 * k, pairs - k);
    k = pairs;
  }
  uint32_t sum = static_cast<uint32_t>((pos[0] << 24) + (pos[1] << 16) + (pos[2] << 8) + pos[3]);
  for (size_t w = 2 * k; w < words; ++w) sum += LoadBE32(p + 4 * w);
  return sum;
}

Error TooSmallForChecksum() { return Error::Plain("block too small for checksum"); }

// A finished block keeps at most this much unused capacity (an eighth of its
// size, and a little more for small blocks); beyond it, it is trimmed.
bool TooMuchSlack(const std::vector<uint8_t>& bytes) {
  return bytes.capacity() - bytes.size() > bytes.size() / 8 + 4096;
}

}  // namespace

Status DataRecord::Write(ByteWriter& file) const {
  std::array<uint8_t, kDataRecordHeaderSize> header;
  size_t n = Bytes.size();
  if (n > kDotXMaxRecordBytes) {
    return Fail(Error::Plain(Sprintf("record of %zu bytes at 0x%08X is over the %zu a .X record holds",
                                     n, Addr, kDotXMaxRecordBytes)));
  }
  StoreBE16(&header[0], static_cast<uint16_t>(n + kDataRecordLengthExtra));
  StoreBE16(&header[2], static_cast<uint16_t>(n));
  StoreAddrLowHalfFirst(&header[4], Addr);
  if (auto s = file.Write(header); !s) return s;
  return file.Write(Bytes);
}

Result<uint32_t> Block::CalculateChecksum() const {
  // A block whose fields disagree with its bytes is refused rather than read
  // past its end.
  if (!Checksummable() || Bytes.size() < kChecksumWordFromEnd) return Fail(TooSmallForChecksum());
  return SumBigEndianWords(Bytes.data(), (Bytes.size() - kChecksumWordFromEnd) / 4);
}

Status Block::UpdateChecksum() {
  auto sum = CalculateChecksum();
  if (!sum) return Fail(sum.error());
  StoreBE32(&Bytes[Bytes.size() - kChecksumWordFromEnd], *sum);
  return {};
}

Result<uint32_t> Block::StoredChecksum() const {
  if (!Checksummable() || Bytes.size() < kChecksumWordFromEnd) return Fail(TooSmallForChecksum());
  return LoadBE32(&Bytes[Bytes.size() - kChecksumWordFromEnd]);
}

Result<std::vector<DataRecord>> Block::ToRecords(size_t blockSize) const {
  if (blockSize == 0 || blockSize > kDotXMaxRecordBytes) {
    return Fail(Error::Plain(
        Sprintf("record size %zu out of range 1 to %zu", blockSize, kDotXMaxRecordBytes)));
  }
  std::vector<DataRecord> records;
  records.reserve((Bytes.size() + blockSize - 1) / blockSize);
  std::span<const uint8_t> all(Bytes);
  for (size_t i = 0; i < all.size(); i += blockSize) {
    records.push_back({.Addr = StartAddr + static_cast<uint32_t>(i),
                       .Bytes = all.subspan(i, std::min(blockSize, all.size() - i))});
  }
  return records;
}

Status Block::Write(ByteWriter& file) {
  if (Checksummable()) {
    if (auto s = UpdateChecksum(); !s) return s;
  }
  auto records = ToRecords(kDotXRecordSize);
  if (!records) return Fail(records.error());
  for (const DataRecord& record : *records) {
    if (auto s = record.Write(file); !s) return s;
  }
  return {};
}

namespace {

// The size of the record at address 0 that programming cuts from a block of
// `size` bytes at `start`, if it cuts one.
std::optional<size_t> AddressZeroRecord(uint32_t start, uint64_t size) {
  // The record begins where the block's addresses reach 0 (a block may run
  // past 0xFFFFFFFF), on a record boundary.
  const uint64_t offset = uint32_t{0} - start;
  if (offset >= size || offset % kDotXRecordSize != 0) return std::nullopt;
  return static_cast<size_t>(std::min<uint64_t>(kDotXRecordSize, size - offset));
}

// Folds one block into the judgement of address 0; false once it is kShort.
bool JudgeAddressZero(AddressZero& z, uint32_t start, uint64_t size) {
  if (z.state == AddressZero::kShort) return false;
  auto bytes = AddressZeroRecord(start, size);
  if (!bytes) return true;
  if (*bytes < kAddressZeroBytes) {
    z = {.state = AddressZero::kShort, .short_bytes = *bytes};
    return false;
  }
  z.state = AddressZero::kOk;
  return true;
}

}  // namespace

AddressZero CheckAddressZero(const DotXFile& image) {
  AddressZero result;
  for (const Block& b : image.Blocks) {
    if (!JudgeAddressZero(result, b.StartAddr, b.Bytes.size())) break;
  }
  return result;
}

ImageVerdict JudgeImage(const DotXSummary& summary) {
  ImageVerdict verdict;
  for (size_t i = 0; i < summary.Blocks.size(); ++i) {
    const BlockSummary& b = summary.Blocks[i];
    if (b.Checksum && b.Checksum->stored != b.Checksum->calculated) ++verdict.stale_checksums;
    // A block that runs past FFFFFFFF starts above the memory too.
    if (!verdict.past_memory && b.Size > 0 && b.StartAddr + b.Size > kReceiverMemorySize) {
      verdict.past_memory = BlockRange{.block = i, .start = b.StartAddr, .end = b.EndAddr};
    }
  }
  verdict.address_zero = summary.AddressZero;
  return verdict;
}

Status RefuseImage(const ImageVerdict& verdict, StaleChecksums policy) {
  if (const auto& past = verdict.past_memory) {
    return Fail(Error::Format(
        Sprintf("block %zu (%08X-%08X) holds bytes past the receiver's memory, which ends at %08X",
                past->block, past->start, past->end, static_cast<uint32_t>(kReceiverMemorySize - 1))));
  }
  if (verdict.address_zero.state == AddressZero::kShort) {
    return Fail(Error::Format(Sprintf("image has only %zu bytes at address 0; programming needs at least %zu",
                                      verdict.address_zero.short_bytes, kAddressZeroBytes)));
  }
  if (policy == StaleChecksums::kRefuse && verdict.stale_checksums > 0) {
    const int n = verdict.stale_checksums;
    return Fail(Error::Format(Sprintf("%d block%s %s a stale checksum word (MISMATCH in dotx info)", n,
                                      n == 1 ? "" : "s", n == 1 ? "has" : "have")));
  }
  return {};
}

DotXSummary SummarizeImage(const DotXFile& image) {
  DotXSummary summary;
  summary.Header = {.ProductionFlag = image.ProductionFlag, .HeaderText = image.HeaderText,
                    .TransferAddress = image.TransferAddress, .DataBusWidth = image.DataBusWidth,
                    .DataWidthBase = image.DataWidthBase, .Blocks = {}};
  for (const Block& b : image.Blocks) {
    BlockChecksum checksum;
    checksum.Add(b.Bytes);
    summary.Blocks.push_back({.StartAddr = b.StartAddr, .EndAddr = b.EndAddr,
                              .Size = b.Bytes.size(), .Checksum = checksum.Finish()});
    summary.TotalBytes += b.Bytes.size();
  }
  summary.AddressZero = CheckAddressZero(image);
  return summary;
}

void DotXFile::AddBlock(uint32_t addr, std::vector<uint8_t> bytes) {
  uint32_t end = addr + static_cast<uint32_t>(bytes.size()) - 1;
  Blocks.push_back({.StartAddr = addr, .EndAddr = end, .Bytes = std::move(bytes)});
}

uint64_t DotXFile::TotalBytes() const {
  uint64_t total = 0;
  for (const Block& b : Blocks) total += b.Bytes.size();
  return total;
}

namespace {

// The file header and the processor record.
Status WriteHead(const DotXFile& image, ByteWriter& file) {
  std::array<uint8_t, kDotXHeaderSize> header{};
  header[0] = kHeaderFirstByte;
  header[kMagicOffset] = kDotXMagic;
  header[2] = kHeaderThirdByte;
  std::memcpy(&header[kHeaderTextOffset], image.HeaderText.data(),
              std::min(image.HeaderText.size(), kHeaderTextFieldSize));
  header[kProductionFlagOffset] = image.ProductionFlag;
  if (auto s = file.Write(header); !s) return s;

  std::array<uint8_t, kProcessorRecordSize> processor;
  StoreBE16(&processor[0], kProcessorRecordLength);
  StoreBE16(&processor[2], image.DataBusWidth);
  StoreBE16(&processor[4], image.DataWidthBase);
  StoreAddrLowHalfFirst(&processor[6], image.TransferAddress);
  return file.Write(processor);
}

}  // namespace

Status DotXFile::WriteDotX(ByteWriter& file) {
  if (auto s = WriteHead(*this, file); !s) return s;
  for (Block& block : Blocks) {
    if (auto s = block.Write(file); !s) return s;
  }
  return {};
}

Status DotXFile::WriteDotXKeepingBlocks(ByteWriter& file) {
  if (auto s = WriteHead(*this, file); !s) return s;
  for (Block& block : Blocks) {
    const Status s = block.Bytes.empty() ? DataRecord{.Addr = block.StartAddr, .Bytes = {}}.Write(file)
                                         : block.Write(file);
    if (!s) return s;
  }
  return {};
}

DotXFile NewDotX() { return DotXFile{}; }

namespace {

// What kStrict adds for one data record at file offset `offset`.
Status CheckRecord(uint64_t offset, uint16_t length, size_t count, uint32_t start) {
  const auto at = static_cast<unsigned long long>(offset);
  if (length != count + kDataRecordLengthExtra) {
    return Fail(Error::Format(Sprintf("record at offset %llu: Length %u, not %zu for its %zu data bytes",
                                      at, length, count + kDataRecordLengthExtra, count)));
  }
  if (uint64_t{start} + count > uint64_t{1} << 32) {
    return Fail(Error::Format(Sprintf("record at offset %llu: %zu bytes at %08X run past address FFFFFFFF",
                                      at, count, start)));
  }
  return {};
}

// The file header and the processor record into `header`. A short header
// counts its missing bytes as zero; the file then fails on the magic or on
// the processor record.
Status ReadHead(BufferedReader& in, bool strict, DotXFile& header) {
  std::array<uint8_t, kDotXHeaderSize> head{};
  auto got = in.ReadFull(head);
  if (!got) return Fail(got.error());
  if (*got == 0) return Fail(Error::Eof());
  if (head[kMagicOffset] != kDotXMagic) return Fail(Error::Format("bad header magic"));
  const char* text = reinterpret_cast<const char*>(&head[kHeaderTextOffset]);
  if (const void* nul = std::memchr(text, 0, kHeaderTextReadSize)) {
    header.HeaderText.assign(text, static_cast<const char*>(nul));
  }
  header.ProductionFlag = head[kProductionFlagOffset];

  std::array<uint8_t, kProcessorRecordSize> processor;
  got = in.ReadFull(processor);
  if (!got) return Fail(got.error());
  if (*got == 0) return Fail(Error::Eof());
  if (*got < processor.size()) return Fail(Error::UnexpectedEof());
  if (const uint16_t length = LoadBE16(&processor[0]); strict && length != kProcessorRecordLength) {
    return Fail(Error::Format(Sprintf("processor record at offset %zu: Length %u, not %u",
                                      kDotXHeaderSize, length, kProcessorRecordLength)));
  }
  header.DataBusWidth = LoadBE16(&processor[2]);
  header.DataWidthBase = LoadBE16(&processor[4]);
  header.TransferAddress = LoadAddrLowHalfFirst(&processor[6]);
  return {};
}

// The next data record's header; false at the end of the file (no byte of
// a header there).
Result<bool> ReadRecordHeader(BufferedReader& in, std::array<uint8_t, kDataRecordHeaderSize>& record) {
  if (in.Available().size() >= record.size()) {  // the usual case
    std::memcpy(record.data(), in.Available().data(), record.size());
    in.Skip(record.size());
    return true;
  }
  auto got = in.ReadFull(record);
  if (!got) return Fail(got.error());
  if (*got == 0) return false;
  if (*got < record.size()) return Fail(Error::UnexpectedEof());
  return true;
}

// Hands the record's `count` bytes of data to the sink, in one or more
// pieces.
template <typename Sink>
Status PassData(BufferedReader& in, size_t count, Sink& sink) {
  if (std::span<const uint8_t> ready = in.Available(); ready.size() >= count) {
    sink.Data(ready.first(count));
    in.Skip(count);
    return {};
  }
  size_t done = 0;
  while (done < count) {
    auto avail = in.Peek();
    if (!avail) return Fail(avail.error());
    if (avail->empty()) return Fail(done == 0 ? Error::Eof() : Error::UnexpectedEof());
    size_t n = std::min(avail->size(), count - done);
    sink.Data(avail->first(n));
    in.Skip(n);
    done += n;
  }
  return {};
}

// Reads a .X file and hands its records to `sink`, merged into blocks: only a
// record that begins right after the current block's last byte (mod 2^32)
// extends it. For each record the sink is told Record(extends, start, end,
// count, consumed), with the file's bytes read so far, then Data(bytes) for
// the record's bytes, in one or more pieces; the header fields go into
// `header`.
template <typename Sink>
Status ScanDotX(ByteReader& file, DotXChecks checks, DotXFile& header, Sink& sink) {
  const bool strict = checks == DotXChecks::kStrict;
  BufferedReader in(file);
  if (auto s = ReadHead(in, strict, header); !s) return s;
  bool have_block = false;
  uint32_t block_start = 0, block_end = 0;
  uint64_t block_size = 0;  // bytes
  for (;;) {
    const uint64_t offset = in.consumed();
    std::array<uint8_t, kDataRecordHeaderSize> record;
    auto more = ReadRecordHeader(in, record);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    const size_t count = LoadBE16(&record[2]);
    const uint32_t start = LoadAddrLowHalfFirst(&record[4]);
    const uint32_t end = start + static_cast<uint32_t>(count) - 1;
    const bool extends = have_block && start == block_end + 1;
    if (strict) {
      if (auto s = CheckRecord(offset, LoadBE16(&record[0]), count, start); !s) return s;
      // A record that goes on from a block ending at FFFFFFFF would make the
      // block wrap round to address 0.
      if (extends && uint64_t{block_start} + block_size + count > uint64_t{1} << 32) {
        return Fail(Error::Format(Sprintf(
            "record at offset %llu: %zu bytes at %08X go on from the block at %08X past address FFFFFFFF",
            static_cast<unsigned long long>(offset), count, start, block_start)));
      }
    }
    sink.Record(extends, start, end, count, in.consumed());
    if (!extends) {
      block_start = start;
      block_size = 0;
    }
    have_block = true;
    block_end = end;
    block_size += count;
    if (auto s = PassData(in, count, sink); !s) return s;
  }
}

// Builds the image's blocks.
class BlockBuilder {
 public:
  // `file_size`: what the file holds, when the reader knows it.
  BlockBuilder(DotXFile& image, std::optional<uint64_t> file_size)
      : image_(image), file_size_(file_size) {}

  void Record(bool extends, uint32_t start, uint32_t end, size_t count, uint64_t consumed) {
    if (extends) {
      image_.Blocks.back().EndAddr = end;
    } else {
      TrimLast();
      image_.Blocks.push_back({.StartAddr = start, .EndAddr = end, .Bytes = {}});
    }
    // A new block can take all the rest of the file at once, so that its
    // bytes are never moved.
    std::vector<uint8_t>& bytes = image_.Blocks.back().Bytes;
    if (count > 0 && bytes.capacity() == 0 && file_size_ && *file_size_ > consumed) {
      bytes.reserve(static_cast<size_t>(*file_size_ - consumed));
    }
  }
  void Data(std::span<const uint8_t> bytes) {
    std::vector<uint8_t>& v = image_.Blocks.back().Bytes;
    v.insert(v.end(), bytes.begin(), bytes.end());
  }
  void TrimLast() {
    if (!image_.Blocks.empty() && TooMuchSlack(image_.Blocks.back().Bytes)) {
      image_.Blocks.back().Bytes.shrink_to_fit();
    }
  }

 private:
  DotXFile& image_;
  std::optional<uint64_t> file_size_;
};

}  // namespace

Result<DotXFile> ReadDotX(ByteReader& file, DotXChecks checks) {
  DotXFile image;
  BlockBuilder blocks(image, file.Remaining());
  if (auto s = ScanDotX(file, checks, image, blocks); !s) return Fail(s.error());
  blocks.TrimLast();
  return image;
}

void BlockChecksum::Add(std::span<const uint8_t> data) {
  size_ += data.size();
  if (data.size() >= tail_.size()) {
    std::memcpy(tail_.data(), data.data() + data.size() - tail_.size(), tail_.size());
  } else {
    std::memmove(tail_.data(), tail_.data() + data.size(), tail_.size() - data.size());
    std::memcpy(tail_.data() + tail_.size() - data.size(), data.data(), data.size());
  }
  const uint8_t* p = data.data();
  size_t rest = data.size();
  if (carry_len_ > 0) {
    const size_t take = std::min(rest, 4 - carry_len_);
    std::memcpy(carry_.data() + carry_len_, p, take);
    carry_len_ += take;
    p += take;
    rest -= take;
    if (carry_len_ < 4) return;
    sum_ += LoadBE32(carry_.data());
    carry_len_ = 0;
  }
  const size_t words = rest / 4;
  sum_ += SumBigEndianWords(p, words);
  p += 4 * words;
  rest -= 4 * words;
  std::memcpy(carry_.data(), p, rest);
  carry_len_ = rest;
}

std::optional<BlockChecksum::Words> BlockChecksum::Finish() const {
  if (size_ < kChecksumWordFromEnd) return std::nullopt;
  // The tail holds the last 16 bytes (the first of them undefined when the
  // block is shorter). The words summed stop 3 whole words before the last
  // whole word's end, which lies at most 3 bytes before the block's end.
  const uint8_t* end = tail_.data() + tail_.size();
  const uint8_t* whole_end = end - size_ % 4;
  uint32_t calculated = sum_;
  for (int k = 1; k <= 3; ++k) calculated -= LoadBE32(whole_end - 4 * k);
  return Words{.stored = LoadBE32(end - kChecksumWordFromEnd), .calculated = calculated};
}

namespace {

// Keeps what dotx info shows of each block, and no bytes.
class Summarizer {
 public:
  explicit Summarizer(DotXSummary& summary) : summary_(summary) {}

  void Record(bool extends, uint32_t start, uint32_t end, size_t, uint64_t) {
    if (extends) {
      current_.EndAddr = end;
      return;
    }
    Close();
    open_ = true;
    current_ = {.StartAddr = start, .EndAddr = end, .Size = 0, .Checksum = std::nullopt};
    checksum_ = BlockChecksum();
  }
  void Data(std::span<const uint8_t> bytes) {
    current_.Size += bytes.size();
    checksum_.Add(bytes);
  }
  void Close() {
    if (!open_) return;
    current_.Checksum = checksum_.Finish();
    summary_.TotalBytes += current_.Size;
    JudgeAddressZero(summary_.AddressZero, current_.StartAddr, current_.Size);
    summary_.Blocks.push_back(current_);
    open_ = false;
  }

 private:
  DotXSummary& summary_;
  bool open_ = false;
  BlockSummary current_{};
  BlockChecksum checksum_;
};

}  // namespace

Result<DotXSummary> SummarizeDotX(ByteReader& file, DotXChecks checks) {
  DotXSummary summary;
  Summarizer blocks(summary);
  if (auto s = ScanDotX(file, checks, summary.Header, blocks); !s) return Fail(s.error());
  blocks.Close();
  return summary;
}

}  // namespace quern

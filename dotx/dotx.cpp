#include "dotx/dotx.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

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
inline constexpr size_t kChecksumMinLen = 12;
// The checksum word sits this many bytes before the block's end.
inline constexpr size_t kChecksumTailSize = 12;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Addresses in the file are two 16-bit halves, low half first.
uint32_t GetAddr(const uint8_t* p) { return uint32_t{Get16(p + 2)} << 16 | Get16(p); }

void PutAddr(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v));
  Put16(p + 2, static_cast<uint16_t>(v >> 16));
}

// Reads through a buffer so that an image of small records costs one system
// call per buffer, not two per record.
class BufferedReader {
 public:
  explicit BufferedReader(ByteReader& in) : in_(in), buf_(new uint8_t[kBufferSize]) {}

  // Bytes ready in the buffer; empty only at the end of the data.
  Result<std::span<const uint8_t>> Peek() {
    if (pos_ == len_) {
      auto n = in_.Read(std::span<uint8_t>(buf_.get(), kBufferSize));
      if (!n) return Fail(n.error());
      pos_ = 0;
      len_ = *n;
    }
    return std::span<const uint8_t>(buf_.get() + pos_, len_ - pos_);
  }
  void Skip(size_t n) { pos_ += n; }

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
  static constexpr size_t kBufferSize = 64 * 1024;
  ByteReader& in_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

// Collects the bytes of the block being read in fixed-size chunks, so that
// growing never copies what is already there, and hands them over as one
// vector of the exact size. At its peak a block is held twice, never more.
class BlockBytes {
 public:
  void Append(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      if (chunks_.empty() || chunks_.back().size() == kChunkSize) {
        chunks_.emplace_back();
        chunks_.back().reserve(kChunkSize);
      }
      std::vector<uint8_t>& last = chunks_.back();
      size_t n = std::min(bytes.size(), kChunkSize - last.size());
      last.insert(last.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      size_ += n;
    }
  }

  // The collected bytes; leaves this empty.
  std::vector<uint8_t> Take() {
    std::vector<uint8_t> out;
    out.reserve(size_);
    for (std::vector<uint8_t>& chunk : chunks_) {
      out.insert(out.end(), chunk.begin(), chunk.end());
      std::vector<uint8_t>().swap(chunk);
    }
    chunks_.clear();
    size_ = 0;
    return out;
  }

 private:
  static constexpr size_t kChunkSize = 256 * 1024;
  std::vector<std::vector<uint8_t>> chunks_;
  size_t size_ = 0;
};

}  // namespace

Status DataRecord::Write(ByteWriter& file) const {
  std::array<uint8_t, kDataRecordHeaderSize> header;
  size_t n = Bytes.size();
  Put16(&header[0], static_cast<uint16_t>(n + kDataRecordLengthExtra));
  Put16(&header[2], static_cast<uint16_t>(n));
  PutAddr(&header[4], Addr);
  if (auto s = file.Write(header); !s) return s;
  return file.Write(Bytes);
}

Result<uint32_t> Block::CalculateChecksum() const {
  if (!Checksummable()) return Fail(Error::Plain("block too small for checksum"));
  size_t words = (Bytes.size() - kChecksumTailSize) / 4;
  uint32_t sum = 0;
  for (size_t k = 0; k < words; ++k) {
    const uint8_t* p = &Bytes[4 * k];
    sum += uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  return sum;
}

Status Block::UpdateChecksum() {
  auto sum = CalculateChecksum();
  if (!sum) return Fail(sum.error());
  uint8_t* p = &Bytes[Bytes.size() - kChecksumTailSize];
  p[0] = static_cast<uint8_t>(*sum >> 24);
  p[1] = static_cast<uint8_t>(*sum >> 16);
  p[2] = static_cast<uint8_t>(*sum >> 8);
  p[3] = static_cast<uint8_t>(*sum);
  return {};
}

std::vector<DataRecord> Block::ToRecords(size_t blockSize) const {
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
  for (const DataRecord& record : ToRecords(kDotXRecordSize)) {
    if (auto s = record.Write(file); !s) return s;
  }
  return {};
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

Status DotXFile::WriteDotX(ByteWriter& file) {
  std::array<uint8_t, kDotXHeaderSize> header{};
  header[0] = kHeaderFirstByte;
  header[kMagicOffset] = kDotXMagic;
  header[2] = kHeaderThirdByte;
  std::memcpy(&header[kHeaderTextOffset], HeaderText.data(),
              std::min(HeaderText.size(), kHeaderTextFieldSize));
  header[kProductionFlagOffset] = ProductionFlag;
  if (auto s = file.Write(header); !s) return s;

  std::array<uint8_t, kProcessorRecordSize> processor;
  Put16(&processor[0], kProcessorRecordLength);
  Put16(&processor[2], DataBusWidth);
  Put16(&processor[4], DataWidthBase);
  PutAddr(&processor[6], TransferAddress);
  if (auto s = file.Write(processor); !s) return s;

  for (Block& block : Blocks) {
    if (auto s = block.Write(file); !s) return s;
  }
  return {};
}

DotXFile NewDotX() { return DotXFile{}; }

Result<DotXFile> ReadDotX(ByteReader& file) {
  BufferedReader in(file);
  DotXFile image;

  // A short header counts its missing bytes as zero; the file then fails on
  // the magic or on the processor record.
  std::array<uint8_t, kDotXHeaderSize> header{};
  auto got = in.ReadFull(header);
  if (!got) return Fail(got.error());
  if (*got == 0) return Fail(Error::Eof());
  if (header[kMagicOffset] != kDotXMagic) return Fail(Error::Plain("bad header magic"));
  const char* text = reinterpret_cast<const char*>(&header[kHeaderTextOffset]);
  if (const void* nul = std::memchr(text, 0, kHeaderTextReadSize)) {
    image.HeaderText.assign(text, static_cast<const char*>(nul));
  }
  image.ProductionFlag = header[kProductionFlagOffset];

  std::array<uint8_t, kProcessorRecordSize> processor;
  got = in.ReadFull(processor);
  if (!got) return Fail(got.error());
  if (*got == 0) return Fail(Error::Eof());
  if (*got < processor.size()) return Fail(Error::UnexpectedEof());
  image.DataBusWidth = Get16(&processor[2]);
  image.DataWidthBase = Get16(&processor[4]);
  image.TransferAddress = GetAddr(&processor[6]);

  // Records are merged as they are read: only a record that begins right
  // after the current block's last byte extends it.
  bool have_current = false;
  Block current;
  BlockBytes current_bytes;
  auto finish_current = [&] {
    current.Bytes = current_bytes.Take();
    image.Blocks.push_back(std::move(current));
    current = Block{};
  };

  for (;;) {
    std::array<uint8_t, kDataRecordHeaderSize> record;
    got = in.ReadFull(record);
    if (!got) return Fail(got.error());
    if (*got == 0) break;
    if (*got < record.size()) return Fail(Error::UnexpectedEof());
    size_t count = Get16(&record[2]);
    uint32_t start = GetAddr(&record[4]);
    uint32_t end = start + static_cast<uint32_t>(count) - 1;

    if (have_current && start == current.EndAddr + 1) {
      current.EndAddr = end;
    } else {
      if (have_current) finish_current();
      have_current = true;
      current.StartAddr = start;
      current.EndAddr = end;
    }

    size_t done = 0;
    while (done < count) {
      auto avail = in.Peek();
      if (!avail) return Fail(avail.error());
      if (avail->empty()) return Fail(done == 0 ? Error::Eof() : Error::UnexpectedEof());
      size_t n = std::min(avail->size(), count - done);
      current_bytes.Append(avail->first(n));
      in.Skip(n);
      done += n;
    }
  }
  if (have_current) finish_current();
  return image;
}

}  // namespace quern

/*
 * Checks reading, writing, checksumming and judging of .X images, wholly in memory. FileBuilder
 * lays out raw files by hand, so the reader is tested on bytes the writer had no part in, and Read
 * and Write wrap the library calls over a MemoryReader and a VectorWriter. Small reader and writer
 * classes bring in read errors, one-byte reads and a full disk. Writing changes the image, because
 * WriteDotX stores fresh checksum words in its blocks, so a test that compares data after a Write
 * must look at the image's blocks and not at the bytes it put in.
 */
#include "dotx/dotx.h"

#include <gtest/gtest.h>

#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace quern {
namespace {

using Bytes = std::vector<uint8_t>;

// Counts up from first and wraps after 0xFF, so Range(300, 9) holds 9 to 255 and then goes on from
// 0. Counting data shows a shifted or swapped byte that a constant fill would hide.
Bytes Range(size_t n, uint8_t first = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// Builds a file byte by byte, the way the format lays it out.
class FileBuilder {
 public:
  // Lays down the 18-byte header and the 10-byte processor record, so a fresh builder is already a
  // readable 28-byte file and the first appended record starts at offset 28.
  FileBuilder() {
    bytes_ = {0x82, 0x04, 0x38};
    // The added bytes are zero, so the text is empty and the production flag, byte 17, is 0 until
    // Set changes them.
    bytes_.resize(kDotXHeaderSize);
    // Processor record: Length 7, bus 16, base 8, transfer address 0.
    Append({0x00, 0x07, 0x00, 0x10, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00});
  }
  // Overwrites a byte that is already there; at() throws on an offset past the end instead of
  // growing the file.
  FileBuilder& Set(size_t offset, uint8_t v) {
    bytes_.at(offset) = v;
    return *this;
  }
  FileBuilder& Append(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  // A data record whose DataBytes is data.size().
  FileBuilder& Record(uint32_t addr, const Bytes& data) {
    return RecordHeader(addr, static_cast<uint16_t>(data.size())).Append(data);
  }
  // Writes only the 8 header bytes, so a test can promise data that the file does not hold. The
  // address goes out low half first, each half big-endian: 0x00123456 becomes 34 56 00 12.
  FileBuilder& RecordHeader(uint32_t addr, uint16_t count) {
    // Length is DataBytes plus 5 and wraps at 16 bits: a count of 0xFFFF gives 0x0004. The reader
    // goes by DataBytes, so such a file still reads.
    uint16_t len = static_cast<uint16_t>(count + 5);
    return Append({static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                   static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count),
                   static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr),
                   static_cast<uint8_t>(addr >> 24), static_cast<uint8_t>(addr >> 16)});
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The reader lives only for this call, so the returned image must own its data. Callers may pass
// the bytes of a temporary FileBuilder, which lasts until the end of the calling expression.
Result<DotXFile> Read(const Bytes& file) {
  MemoryReader reader(file);
  return ReadDotX(reader);
}

// Takes a non-const image because WriteDotX updates its checksum words. A failed write is reported
// with EXPECT, so the caller still goes on with whatever was written.
Bytes Write(DotXFile& image) {
  VectorWriter out;
  EXPECT_TRUE(image.WriteDotX(out).has_value());
  return out.bytes();
}

// ---- Reading ----

TEST(ReadDotXTest, HeaderAndProcessorRecordOnly) {
  FileBuilder f;
  f.Set(17, 0x01);
  f.Set(20, 0x00).Set(21, 0x20);  // DataBusWidth 32
  f.Set(22, 0x00).Set(23, 0x10);  // DataWidthBase 16
  // The transfer address has the same half-swapped order as a load address: 34 56 is the low half
  // and 00 12 the high half.
  f.Set(24, 0x34).Set(25, 0x56).Set(26, 0x00).Set(27, 0x12);
  ASSERT_EQ(f.bytes().size(), 28u);
  auto image = Read(f.bytes());
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(image->ProductionFlag, 0x01);
  EXPECT_EQ(image->DataBusWidth, 32);
  EXPECT_EQ(image->DataWidthBase, 16);
  EXPECT_EQ(image->TransferAddress, 0x00123456u);
  EXPECT_TRUE(image->Blocks.empty());
}

TEST(ReadDotXTest, HeaderTable) {
  // Each case overwrites header bytes of a readable file. The NUL that ends the text is looked for
  // in bytes 3 to 12 only, so nine letters are read, while ten letters give an empty text and no
  // error.
  struct Case {
    const char* name;
    size_t offset;
    // Values that hold a NUL are built with an explicit length, because a plain literal would stop
    // at the first one.
    std::string bytes;  // written at offset
    std::string want_text;
    const char* want_error;  // nullptr: reads
  } cases[] = {
      {"magic 0x05", 1, "\x05", "", "bad header magic"},
      {"magic 0x00", 1, std::string(1, '\0'), "", "bad header magic"},
      {"bytes 0 and 2 not tested", 0, std::string("\xFF\x04\xFF", 3), "", nullptr},
      {"text before NUL", 3, "ABC", "ABC", nullptr},
      {"nine letters then NUL", 3, "ABCDEFGHI", "ABCDEFGHI", nullptr},
      {"ten letters, no NUL", 3, "ABCDEFGHIJ", "", nullptr},
      {"bytes 13..16 ignored", 3, std::string("AB\0\0\0\0\0\0\0\0XYZW", 14), "AB", nullptr},
      {"NUL first", 3, std::string("\0BC", 3), "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder f;
    for (size_t i = 0; i < c.bytes.size(); ++i) f.Set(c.offset + i, static_cast<uint8_t>(c.bytes[i]));
    auto image = Read(f.bytes());
    if (c.want_error) {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error(), Error::Format(c.want_error));
    } else {
      ASSERT_TRUE(image.has_value()) << image.error().text();
      EXPECT_EQ(image->HeaderText, c.want_text);
    }
  }
}

// Cuts a small valid file at every length and checks the exact error of each.
TEST(ReadDotXTest, TruncatedAtEveryLength) {
  FileBuilder f;
  f.Record(0x1000, Range(16)).Record(0x2000, {}).Record(0x3000, Range(3));
  const Bytes& full = f.bytes();
  // Record boundaries: header 0..17, processor 18..27, record 1 header
  // 28..35 and data 36..51, record 2 header 52..59, record 3 header 60..67
  // and data 68..70.
  auto want = [](size_t len) -> std::optional<Error> {
    if (len == 0) return Error::Eof();
    if (len == 1) return Error::Format("bad header magic");  // byte 1 counts as zero
    // At 18 the header is whole and the processor record has no byte at all, which is Eof as well.
    // From 19 on that record is cut partway and the error becomes UnexpectedEof.
    if (len <= 18) return Error::Eof();
    if (len < 28) return Error::UnexpectedEof();
    if (len == 28) return std::nullopt;
    if (len < 36) return Error::UnexpectedEof();
    // The record header is whole and promises 16 bytes, but none follow. That is an error even
    // though the input ends between two reads; with 1 to 15 of the bytes present it is
    // UnexpectedEof.
    if (len == 36) return Error::Eof();
    if (len < 52) return Error::UnexpectedEof();
    if (len == 52) return std::nullopt;
    if (len < 60) return Error::UnexpectedEof();
    // Record 2 has no data, so its header alone completes it and the file may end here, unlike at
    // 36 and 68.
    if (len == 60) return std::nullopt;
    if (len < 68) return Error::UnexpectedEof();
    if (len == 68) return Error::Eof();
    if (len < 71) return Error::UnexpectedEof();
    return std::nullopt;
  };
  ASSERT_EQ(full.size(), 71u);
  for (size_t len = 0; len <= full.size(); ++len) {
    SCOPED_TRACE("length " + std::to_string(len));
    auto image = Read(Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len)));
    std::optional<Error> w = want(len);
    if (w) {
      ASSERT_FALSE(image.has_value());
      EXPECT_EQ(image.error(), *w);
    } else {
      EXPECT_TRUE(image.has_value()) << image.error().text();
    }
  }
}

TEST(ReadDotXTest, HugeDataBytesOnShortFileFailsWithoutReadingPastIt) {
  FileBuilder f;
  f.RecordHeader(0, 0xFFFF).Append(Range(100));
  auto image = Read(f.bytes());
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error(), Error::UnexpectedEof());

  FileBuilder full;
  // The largest DataBytes value, with all its data present, reads as one block; 65535 bytes from
  // address 0 end at 0xFFFE.
  full.Record(0, Bytes(0xFFFF, 0xAB));
  image = Read(full.bytes());
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->Blocks.size(), 1u);
  EXPECT_EQ(image->Blocks[0].Bytes.size(), 0xFFFFu);
  EXPECT_EQ(image->Blocks[0].EndAddr, 0xFFFEu);
}

// Serves the given bytes and then fails where a plain MemoryReader would return 0 for the end,
// like a device error partway through a file.
class FailingReader : public ByteReader {
 public:
  explicit FailingReader(Bytes good) : good_(std::move(good)), mem_(good_) {}
  Result<size_t> Read(std::span<uint8_t> buffer) override {
    auto n = mem_.Read(buffer);
    if (n && *n == 0) return Fail(Error::Plain("read fw.X: Input/output error"));
    return n;
  }

 private:
  // mem_ is built from good_, so good_ must stay declared first: members are initialised in the
  // order of their declarations.
  Bytes good_;
  MemoryReader mem_;
};

TEST(ReadDotXTest, ReadErrorPassesUnchanged) {
  FileBuilder f;
  f.Record(0x1000, Range(16));
  // The cuts fall before the header, inside the processor record, at the first record boundary,
  // inside the data and after the last byte. At 28 and at full size a return of 0 would be a good
  // end, so the error must not be taken for one.
  for (size_t len : {size_t{0}, size_t{20}, size_t{28}, size_t{40}, f.bytes().size()}) {
    SCOPED_TRACE(len);
    FailingReader reader(Bytes(f.bytes().begin(), f.bytes().begin() + static_cast<std::ptrdiff_t>(len)));
    auto image = ReadDotX(reader);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), Error::Plain("read fw.X: Input/output error"));
  }
}

// A reader that hands out one byte per call, as a pipe may.
class TrickleReader : public ByteReader {
 public:
  explicit TrickleReader(const Bytes& b) : mem_(b) {}
  // first(1) needs a buffer of at least one byte, so the code under test must not ask for zero
  // bytes.
  Result<size_t> Read(std::span<uint8_t> buffer) override { return mem_.Read(buffer.first(1)); }

 private:
  MemoryReader mem_;
};

TEST(ReadDotXTest, ShortReadsAreNotEndOfFile) {
  FileBuilder f;
  // The records adjoin, 0x1000 to 0x100F and 0x1010 to 0x101F, so one block with all 32 counting
  // bytes shows that nothing was lost or repeated between the short reads.
  f.Set(3, 'A').Record(0x1000, Range(16)).Record(0x1010, Range(16, 16));
  TrickleReader reader(f.bytes());
  auto image = ReadDotX(reader);
  ASSERT_TRUE(image.has_value()) << image.error().text();
  EXPECT_EQ(image->HeaderText, "A");
  ASSERT_EQ(image->Blocks.size(), 1u);
  EXPECT_EQ(image->Blocks[0].Bytes, Range(32));
}

// What a block should hold. end is the address of the last byte, so an empty block at 0x3000 has
// end 0x2FFF.
struct WantBlock {
  uint32_t start, end;
  Bytes bytes;
};

void ExpectBlocks(const DotXFile& image, const std::vector<WantBlock>& want) {
  // A wrong count returns before the loop can index past Blocks. It leaves only this helper; the
  // calling test runs on.
  ASSERT_EQ(image.Blocks.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    EXPECT_EQ(image.Blocks[i].StartAddr, want[i].start);
    EXPECT_EQ(image.Blocks[i].EndAddr, want[i].end);
    EXPECT_EQ(image.Blocks[i].Bytes, want[i].bytes);
  }
}

// A record joins the current block when its address is one past that block's EndAddr. Earlier
// blocks are not searched and nothing is sorted, so the blocks keep the file's order, overlaps
// included.
TEST(ReadDotXTest, MergesOnlyRecordsThatFollowTheCurrentBlock) {
  Bytes a = Range(16), b = Range(16, 16);
  Bytes ab = Range(32);
  {
    SCOPED_TRACE("in order");
    auto image = Read(FileBuilder().Record(0x1000, a).Record(0x1010, b).bytes());
    ASSERT_TRUE(image.has_value());
    ExpectBlocks(*image, {{0x1000, 0x101F, ab}});
  }
  {
    SCOPED_TRACE("out of order");
    auto image = Read(FileBuilder().Record(0x1010, b).Record(0x1000, a).bytes());
    ASSERT_TRUE(image.has_value());
    ExpectBlocks(*image, {{0x1010, 0x101F, b}, {0x1000, 0x100F, a}});
  }
  {
    SCOPED_TRACE("gap, overlap, then a record after an earlier block");
    auto image = Read(FileBuilder()
                          .Record(0x1000, a)
                          .Record(0x1020, b)      // gap
                          .Record(0x1028, a)      // overlaps
                          .Record(0x1010, b)      // after the first block, not the current
                          .bytes());
    ASSERT_TRUE(image.has_value());
    ExpectBlocks(*image, {{0x1000, 0x100F, a}, {0x1020, 0x102F, b}, {0x1028, 0x1037, a},
                          {0x1010, 0x101F, b}});
  }
  {
    SCOPED_TRACE("empty record starts a block that the next record extends");
    auto image = Read(FileBuilder().Record(0x3000, {}).bytes());
    ASSERT_TRUE(image.has_value());
    ExpectBlocks(*image, {{0x3000, 0x2FFF, {}}});
    // The empty block ends at 0x2FFF, so the record at 0x3000 follows it and fills it. The empty
    // record at 0x3010 then follows 0x300F and adds nothing.
    image = Read(FileBuilder().Record(0x3000, {}).Record(0x3000, a).Record(0x3010, {}).bytes());
    ASSERT_TRUE(image.has_value());
    ExpectBlocks(*image, {{0x3000, 0x300F, a}});
  }
  {
    SCOPED_TRACE("addresses wrap at 2^32");
    // The first record ends at 0xFFFFFFFF and the next 32-bit address is 0, so the second
    // continues the block and leaves an EndAddr lower than its StartAddr.
    auto image = Read(FileBuilder().Record(0xFFFFFFF0, a).Record(0, b).bytes());
    ASSERT_TRUE(image.has_value());
    ExpectBlocks(*image, {{0xFFFFFFF0, 0x0000000F, ab}});
  }
}

TEST(ReadDotXTest, LoadAddressIsLowHalfFirst) {
  FileBuilder f;
  // Spelled out in raw bytes so that the check does not lean on RecordHeader: Length 6, DataBytes
  // 1, low half 34 56, high half 00 12, then the one data byte EE.
  f.Append({0x00, 0x06, 0x00, 0x01, 0x34, 0x56, 0x00, 0x12, 0xEE});
  auto image = Read(f.bytes());
  ASSERT_TRUE(image.has_value());
  ExpectBlocks(*image, {{0x00123456, 0x00123456, {0xEE}}});
}

TEST(ReadDotXTest, LargeBlockAcrossBufferAndChunkBoundaries) {
  // 1 MiB in 244-byte records: crosses every internal buffer size.
  const size_t total = 1 << 20;
  Bytes data(total);
  // The i / 251 term shifts the pattern as it goes, so it does not simply repeat every 256 bytes
  // and a chunk dropped or read twice can be seen.
  for (size_t i = 0; i < total; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  DotXFile image = NewDotX();
  image.AddBlock(0x400000, data);
  Bytes file = Write(image);
  auto back = Read(file);
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->Blocks.size(), 1u);
  // Compared with the image and not with data, because Write replaced the checksum word in the
  // image's block. At 244 bytes each, the data took 4298 records, the last of 108 bytes, and all
  // merge again on reading.
  EXPECT_EQ(back->Blocks[0].Bytes, image.Blocks[0].Bytes);
  EXPECT_EQ(back->Blocks[0].EndAddr, 0x400000u + total - 1);
}

// ---- Writing ----

TEST(WriteDotXTest, HeaderAndProcessorRecordBytes) {
  DotXFile image = NewDotX();
  EXPECT_EQ(image.DataBusWidth, 16);
  EXPECT_EQ(image.DataWidthBase, 8);
  image.HeaderText = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes: the first 14 are kept
  image.ProductionFlag = 0x5A;
  image.TransferAddress = 0x00123456;
  Bytes want = {0x82, 0x04, 0x38, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L',
                'M',  'N',  0x5A, 0x00, 0x07, 0x00, 0x10, 0x00, 0x08, 0x34, 0x56, 0x00, 0x12};
  Bytes file = Write(image);
  EXPECT_EQ(file, want);
  auto back = Read(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->HeaderText, "");  // no NUL in bytes 3..12

  // Nine characters are the longest text that comes back: the NUL then falls on byte 12, the last
  // one searched.
  image.HeaderText = "123456789";
  back = Read(Write(image));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->HeaderText, "123456789");
  EXPECT_EQ(back->ProductionFlag, 0x5A);
  EXPECT_EQ(back->TransferAddress, 0x00123456u);
}

TEST(WriteDotXTest, BlockOf500BytesIsCutInto244_244_12) {
  DotXFile image = NewDotX();
  image.AddBlock(0x2000, Range(500));
  Bytes file = Write(image);
  ASSERT_EQ(file.size(), 28u + 3 * 8 + 500);
  struct {
    // Length is DataBytes plus 5, so 249 for 244 and 17 for 12. Each address moves on by the bytes
    // already cut: 0x2000 + 488 = 0x21E8.
    size_t offset;
    Bytes header;
  } want[] = {
      {28, {0x00, 249, 0x00, 244, 0x20, 0x00, 0x00, 0x00}},
      {28 + 8 + 244, {0x00, 249, 0x00, 244, 0x20, 0xF4, 0x00, 0x00}},
      {28 + 2 * (8 + 244), {0x00, 17, 0x00, 12, 0x21, 0xE8, 0x00, 0x00}},
  };
  for (const auto& w : want) {
    // Only the headers are compared. The last record's data begins at block offset 488 = 500 - 12,
    // where Write has put the checksum word.
    EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(w.offset),
                    file.begin() + static_cast<std::ptrdiff_t>(w.offset + 8)),
              w.header)
        << "record at offset " << w.offset;
  }
  // The records point into the block's own bytes, so they hold good only while the block lives and
  // its Bytes is not reallocated.
  auto records = *image.Blocks[0].ToRecords(kDotXRecordSize);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].Addr, 0x21E8u);
  EXPECT_EQ(records[2].Bytes.data(), image.Blocks[0].Bytes.data() + 488);  // no copy
}

TEST(WriteDotXTest, EmptyBlockWritesNoRecord) {
  DotXFile image = NewDotX();
  image.AddBlock(0x3000, {});
  // StartAddr + size - 1 with size 0 is one less than the start; Len() is what tells that the
  // block is empty.
  EXPECT_EQ(image.Blocks[0].EndAddr, 0x2FFFu);
  EXPECT_EQ(image.Blocks[0].Len(), 0u);
  EXPECT_EQ(Write(image).size(), 28u);
}

// A record's Length field (DataBytes + 5) and DataBytes are 16 bits: a longer
// record was once written with both cut to 16 bits, a file that reads back as
// other data. It must be refused before anything is written.
TEST(WriteDotXTest, RecordTooLongForItsLengthFieldIsRefusedNotTruncated) {
  Bytes big(kDotXMaxRecordBytes + 1, 0xAB);
  VectorWriter out;
  // 65531 + 5 = 65536, which would be 0 in a 16-bit Length field.
  auto s = DataRecord{.Addr = 0x1000, .Bytes = big}.Write(out);
  EXPECT_EQ(s, Fail(Error::Plain("record of 65531 bytes at 0x00001000 is over the 65530 a .X record holds")));
  EXPECT_TRUE(out.bytes().empty());

  // One byte less is the longest record: Length is 65530 + 5 = 0xFFFF and DataBytes is 0xFFFA. The
  // refused record left out empty, so its first four bytes belong to this one.
  big.pop_back();
  ASSERT_TRUE((DataRecord{.Addr = 0x1000, .Bytes = big}.Write(out)).has_value());
  EXPECT_EQ(Bytes(out.bytes().begin(), out.bytes().begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFA}));

  Block block{.StartAddr = 0, .EndAddr = 70000 - 1, .Bytes = Bytes(70000, 1)};
  // A size of 0 would never get through the block, and one over 65530 would make records that
  // Write refuses. ToRecords fails on both and does not clamp them.
  for (size_t size : {size_t{0}, kDotXMaxRecordBytes + 1, size_t{70000}}) {
    SCOPED_TRACE(size);
    auto records = block.ToRecords(size);
    ASSERT_FALSE(records.has_value());
    EXPECT_EQ(records.error().text(),
              "record size " + std::to_string(size) + " out of range 1 to 65530");
  }
  auto records = block.ToRecords(kDotXMaxRecordBytes);
  ASSERT_TRUE(records.has_value());
  // 70000 bytes are cut into 65530 and 4470.
  EXPECT_EQ(records->size(), 2u);
}

TEST(WriteDotXTest, RoundTripRecomputesChecksumsAndKeepsMemory) {
  FileBuilder f;
  // Bytes 0 and 2 are not tested on reading, and byte 15 lies past the ten bytes searched for the
  // text, so the file reads and its text is just X.
  f.Set(0, 0x00).Set(2, 0x00).Set(3, 'X').Set(15, 'Z');
  // Length fields that the reader ignores but the writer recomputes.
  f.Append({0xDE, 0xAD, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7, 8});
  f.Record(0x8, Range(300, 9));    // extends to a 308-byte block at 0
  f.Record(0x10000, Range(11));    // too small for a checksum
  f.Record(0x20000, {});
  f.Record(0x0, Range(12, 0xF0));  // second block at 0
  auto image = Read(f.bytes());
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->Blocks.size(), 4u);

  Bytes out = Write(*image);
  auto back = Read(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->HeaderText, "X");
  // The empty block writes no record, so it does not come back.
  ASSERT_EQ(back->Blocks.size(), 3u);
  // Image block 2 is the empty one, so the three blocks read back are image blocks 0, 1 and 3.
  // They are compared after Write, when the image holds the same checksum words as the file.
  const size_t from[] = {0, 1, 3};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Block& want = image->Blocks[from[i]];
    EXPECT_EQ(back->Blocks[i].StartAddr, want.StartAddr);
    EXPECT_EQ(back->Blocks[i].EndAddr, want.EndAddr);
    EXPECT_EQ(back->Blocks[i].Bytes, want.Bytes);
  }
  // The writer updated the image too: block 0 now holds its own checksum.
  Bytes original = Range(308, 1);
  Bytes& b0 = image->Blocks[0].Bytes;
  EXPECT_NE(b0, original);
  // The checksum word sits at 308 - 12 = 296, so the 296 bytes before it and the 8 after it must
  // be as they were read.
  EXPECT_TRUE(std::equal(b0.begin(), b0.begin() + 296, original.begin()));
  EXPECT_TRUE(std::equal(b0.end() - 8, b0.end(), original.end() - 8));
  EXPECT_EQ(image->Blocks[1].Bytes, Range(11));
  // Writing what was read back gives the same bytes: its checksum words are already right and it
  // has no empty block left to drop.
  EXPECT_EQ(Write(*back), out);
}

// Blocks are given the rest of the file up front when its size is known;
// a finished block must not keep that room.
TEST(ReadDotXTest, FinishedBlocksKeepLittleSpareRoom) {
  FileBuilder f;
  // The starts are 0x10000 apart, so no two records merge. The file is 40348 bytes, and a block
  // that kept room for the rest of it would go far over the bound, 1000 + 125 + 4096 = 5221,
  // except near the end.
  for (uint32_t i = 0; i < 40; ++i) f.Record(0x10000 * i, Range(1000));
  auto image = Read(f.bytes());
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->Blocks.size(), 40u);
  for (const Block& b : image->Blocks) {
    EXPECT_LE(b.Bytes.capacity(), b.Bytes.size() + b.Bytes.size() / 8 + 4096);
  }
}

// Fails the write that would make the total pass `limit` bytes.
class LimitedWriter : public ByteWriter {
 public:
  explicit LimitedWriter(size_t limit) : limit_(limit) {}
  Status Write(std::span<const uint8_t> bytes) override {
    // Counted before the limit is tested, so the refused write is in the total. A refused write
    // stores none of its bytes.
    ++writes_;
    if (out_.bytes().size() + bytes.size() > limit_) {
      return Fail(Error::Plain("write fw.X: No space left on device"));
    }
    return out_.Write(bytes);
  }
  const Bytes& bytes() const { return out_.bytes(); }
  int writes() const { return writes_; }

 private:
  size_t limit_;
  int writes_ = 0;
  VectorWriter out_;
};

TEST(WriteDotXTest, FirstWriteErrorStopsAndKeepsWhatWasWritten) {
  DotXFile image = NewDotX();
  image.AddBlock(0, Range(300));
  // header, processor record, then header+data per record: 6 writes in all.
  struct {
    // The output grows to 18, 28, 36, 280, 288 and 344 bytes. A limit of 282 has room for the
    // first record but not for the next 8-byte header, which would make 288, so 280 bytes are kept
    // and the fifth write is the one that fails.
    size_t limit;
    size_t kept;
    int writes;
  } cases[] = {{0, 0, 1}, {20, 18, 2}, {30, 28, 3}, {36, 36, 4}, {282, 280, 5}, {300, 288, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    LimitedWriter out(c.limit);
    auto s = image.WriteDotX(out);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error(), Error::Plain("write fw.X: No space left on device"));
    EXPECT_EQ(out.bytes().size(), c.kept);
    // The count ends with the refused write, so WriteDotX must not call the writer again after an
    // error.
    EXPECT_EQ(out.writes(), c.writes);
  }
}

// ---- Checksum ----

Block MakeBlock(Bytes bytes, uint32_t start = 0x1000) {
  DotXFile image;
  image.AddBlock(start, std::move(bytes));
  // Returned as a copy, so the block outlives the local image.
  return image.Blocks[0];
}

// The sum takes big-endian 32-bit words from the start of the block up to its last 12 bytes. The
// first 4 of those 12 hold the checksum; the other 8 are neither summed nor changed.
TEST(ChecksumTest, HandComputedVectors) {
  {
    SCOPED_TRACE("two words");
    Bytes b = Range(20, 0x40);
    std::copy_n(Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}.begin(), 8, b.begin());
    Block block = MakeBlock(b);
    // 20 - 12 = 8 bytes, which is two words: 0x12345678 + 0x9ABCDEF0 = 0xACF13568.
    EXPECT_EQ(block.CalculateChecksum(), 0xACF13568u);
    ASSERT_TRUE(block.UpdateChecksum().has_value());
    Bytes want = b;
    want[8] = 0xAC, want[9] = 0xF1, want[10] = 0x35, want[11] = 0x68;
    EXPECT_EQ(block.Bytes, want);
    // The word is stored outside the bytes it sums, so storing it does not change the next result.
    ASSERT_TRUE(block.UpdateChecksum().has_value());  // idempotent
    EXPECT_EQ(block.Bytes, want);
  }
  {
    SCOPED_TRACE("carry out of bit 31 is dropped");
    Bytes b(20, 0x77);
    std::copy_n(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x02}.begin(), 8, b.begin());
    EXPECT_EQ(MakeBlock(b).CalculateChecksum(), 0x00000001u);
  }
  {
    SCOPED_TRACE("22 bytes: bytes 8 and 9 count towards nothing");
    Bytes b(22, 0);
    // 22 - 12 = 10 bytes give two whole words, 1 and 2, with two bytes over. The checksum still
    // goes 12 bytes before the end, at offset 10, which is not a multiple of 4.
    b[3] = 0x01, b[7] = 0x02, b[8] = 0xFF, b[9] = 0xFF;
    Block block = MakeBlock(b);
    EXPECT_EQ(block.CalculateChecksum(), 3u);
    ASSERT_TRUE(block.UpdateChecksum().has_value());
    Bytes want = b;
    want[10] = 0, want[11] = 0, want[12] = 0, want[13] = 3;
    EXPECT_EQ(block.Bytes, want);
  }
}

// Long blocks: an odd number of words and more than 256 word pairs, where no
// byte sum may overflow.
TEST(ChecksumTest, LongBlocks) {
  // 1001 words of FFFFFFFF sum to -1001 modulo 2^32.
  EXPECT_EQ(MakeBlock(Bytes(4 * 1001 + 12, 0xFF)).CalculateChecksum(), 0xFFFFFC17u);

  // 70001 - 12 = 69989 bytes, so 17497 words, an odd number, and one byte over. The fixed start
  // value gives the same data on each run.
  Bytes b(70001);
  uint32_t x = 1;
  for (uint8_t& v : b) {
    x = x * 1664525 + 1013904223;
    v = static_cast<uint8_t>(x >> 24);
  }
  uint32_t want = 0;
  // Sums one word at a time as the result to compare with. The bound takes a word only when at
  // least 12 bytes follow it.
  for (size_t k = 0; k + 12 + 4 <= b.size(); k += 4) {
    want += uint32_t{b[k]} << 24 | uint32_t{b[k + 1]} << 16 | uint32_t{b[k + 2]} << 8 | b[k + 3];
  }
  EXPECT_EQ(MakeBlock(b).CalculateChecksum(), want);
}

TEST(ChecksumTest, SmallBlocksSumNoWords) {
  // These sizes leave 0 to 3 bytes before the last 12, less than one word, so the sum is 0 and the
  // update writes four zero bytes at n - 12.
  for (size_t n = 12; n <= 15; ++n) {
    SCOPED_TRACE(n);
    Bytes b(n, 0xEE);
    Block block = MakeBlock(b);
    EXPECT_TRUE(block.Checksummable());
    EXPECT_EQ(block.CalculateChecksum(), 0u);
    ASSERT_TRUE(block.UpdateChecksum().has_value());
    size_t at = n - 12;
    std::fill_n(b.begin() + static_cast<std::ptrdiff_t>(at), 4, 0);
    EXPECT_EQ(block.Bytes, b);
  }
}

TEST(ChecksumTest, TooSmallBlockFailsAndStaysUnchanged) {
  for (Bytes b : {Range(11), Bytes{}}) {
    Block block = MakeBlock(b);
    EXPECT_FALSE(block.Checksummable());
    EXPECT_EQ(block.CalculateChecksum(), Fail(Error::Plain("block too small for checksum")));
    EXPECT_EQ(block.UpdateChecksum(), Fail(Error::Plain("block too small for checksum")));
    EXPECT_EQ(block.Bytes, b);
  }
  // Writing an 11-byte block leaves it alone; a 12-byte one gets a zero word.
  DotXFile image = NewDotX();
  image.AddBlock(0, Range(11, 1));
  image.AddBlock(0x100, Range(12, 1));
  Bytes file = Write(image);
  // The first block's data starts at 28 + 8 = 36. The next record header takes bytes 47 to 54, and
  // the 12-byte block runs from 55 to the end.
  EXPECT_EQ(Bytes(file.begin() + 36, file.begin() + 47), Range(11, 1));
  Bytes want12 = Range(12, 1);
  std::fill_n(want12.begin(), 4, 0);
  EXPECT_EQ(Bytes(file.begin() + 55, file.end()), want12);
}

TEST(ChecksumTest, StoredChecksumIsTheWordTwelveBytesBeforeTheEnd) {
  Bytes b = Range(21);
  // 21 - 12 = 9, so the word is bytes 9 to 12, read big-endian though the offset is not aligned.
  EXPECT_EQ(MakeBlock(b).StoredChecksum(), 0x090A0B0Cu);
  EXPECT_EQ(MakeBlock(Range(11)).StoredChecksum(),
            Fail(Error::Plain("block too small for checksum")));
}

TEST(DotXFileTest, AddressZeroAsProgrammingCutsIt) {
  using Z = AddressZero;
  // A block counts as the 244-byte records it is cut into from its start, and what matters is a
  // record that starts at address 0. One with fewer than 8 bytes gives kShort, even after an
  // earlier long one, and the first short one sets the size: 4, not 2.
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> blocks;  // address, size
    Z::State state;
    size_t short_bytes;
  } cases[] = {
      {"no data at 0", {{0x100, 20}}, Z::kNone, 0},
      {"empty block at 0", {{0, 0}}, Z::kNone, 0},
      {"7 bytes at 0", {{0, 7}}, Z::kShort, 7},
      {"8 bytes at 0", {{0, 8}}, Z::kOk, 0},
      {"a later short block at 0", {{0, 300}, {0, 4}, {0, 2}}, Z::kShort, 4},
      {"wraps onto 0 at a record cut", {{0u - 244u, 260}}, Z::kOk, 0},
      {"wraps onto 0 with 5 bytes at the cut", {{0u - 488u, 493}}, Z::kShort, 5},
      {"wraps onto 0 inside a record", {{0u - 100u, 300}}, Z::kNone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DotXFile image = NewDotX();
    // 260 bytes from 0 - 244 put their second record at 0 with 16 bytes, which is enough. 300
    // bytes from 0 - 100 run over address 0 inside the first record, and the second starts at 144,
    // so the state is kNone.
    for (auto [addr, n] : c.blocks) image.AddBlock(addr, Bytes(n, 1));
    AddressZero z = CheckAddressZero(image);
    EXPECT_EQ(z.state, c.state);
    EXPECT_EQ(z.short_bytes, c.short_bytes);
  }
}

// The one verdict and the two policies: the command line writes stale
// checksum words as they are, the page refuses them; both refuse bytes past
// the receiver's 24-bit memory and a short address 0.
TEST(DotXFileTest, VerdictAndEachFrontEndsRefusal) {
  using Words = BlockChecksum::Words;
  const std::optional<Words> good = Words{0x1234, 0x1234};
  const std::optional<Words> stale = Words{0x1234, 0x4321};
  const std::optional<Words> none;  // a block under 12 bytes has no word
  const std::string past0 =
      "block 0 (01000008-0100000B) holds bytes past the receiver's memory, which ends at 00FFFFFF";
  const std::string short0 = "image has only 5 bytes at address 0; programming needs at least 8";
  // Local to this test, where it hides the library's Block.
  struct Block {
    uint32_t start;
    uint64_t size;
    std::optional<Words> words;
  };
  struct Case {
    const char* name;
    std::vector<Block> blocks;
    // Set by hand and not worked out from blocks: the short case pairs kShort with a 16-byte block
    // at 0.
    AddressZero::State zero;
    int stale_checksums;
    std::string command_line;  // RefuseImage's error under each policy; "" none
    std::string page;
  } cases[] = {
      {"every word right", {{0, 16, good}, {0x100, 16, good}, {0x200, 8, none}}, AddressZero::kOk, 0, "", ""},
      {"no data at 0", {{0x100, 16, good}}, AddressZero::kNone, 0, "", ""},
      {"one stale word", {{0, 16, good}, {0x100, 16, stale}, {0x200, 8, none}}, AddressZero::kOk, 1, "",
       "1 block has a stale checksum word (MISMATCH in dotx info)"},
      {"two stale words", {{0x100, 16, stale}, {0x200, 16, stale}}, AddressZero::kNone, 2, "",
       "2 blocks have a stale checksum word (MISMATCH in dotx info)"},
      {"a short address 0", {{0, 16, good}}, AddressZero::kShort, 0, short0, short0},
      {"the last byte of memory", {{0xFFFFF0, 16, good}}, AddressZero::kNone, 0, "", ""},
      {"bytes at 01000008", {{0x01000008, 4, none}}, AddressZero::kNone, 0, past0, past0},
      {"a block running past 00FFFFFF, then one above it",
       {{0x100, 16, good}, {0xFFFFF0, 32, good}, {0x01000008, 4, none}}, AddressZero::kNone, 0,
       "block 1 (00FFFFF0-0100000F) holds bytes past the receiver's memory, which ends at 00FFFFFF",
       "block 1 (00FFFFF0-0100000F) holds bytes past the receiver's memory, which ends at 00FFFFFF"},
      {"an empty block above the memory holds nothing", {{0x01000000, 0, none}}, AddressZero::kNone, 0,
       "", ""},
      {"past the memory comes before a stale word", {{0, 16, stale}, {0x01000008, 4, none}},
       AddressZero::kOk, 1, "block 1 (01000008-0100000B) holds bytes past the receiver's memory, which ends at 00FFFFFF",
       "block 1 (01000008-0100000B) holds bytes past the receiver's memory, which ends at 00FFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DotXSummary summary;
    for (const Block& b : c.blocks) {
      // The end is cut to 32 bits. The empty block at 0x01000000 gets 0x00FFFFFF, one less than
      // its start, and must not count as past the memory.
      summary.Blocks.push_back(
          BlockSummary{b.start, static_cast<uint32_t>(b.start + b.size - 1), b.size, b.words});
    }
    summary.AddressZero.state = c.zero;
    if (c.zero == AddressZero::kShort) summary.AddressZero.short_bytes = 5;
    const ImageVerdict verdict = JudgeImage(summary);
    EXPECT_EQ(verdict.stale_checksums, c.stale_checksums);
    EXPECT_EQ(verdict.address_zero.state, c.zero);
    // One verdict is tried under both policies, which part ways here only over stale words. Bytes
    // past the memory are reported ahead of those, and the first such block is the one named.
    for (auto [policy, want] : {std::pair{kCommandLineStaleChecksums, c.command_line},
                                std::pair{kPageStaleChecksums, c.page}}) {
      const Status refused = RefuseImage(verdict, policy);
      EXPECT_EQ(refused.has_value() ? "" : refused.error().text(), want);
      if (!refused) {
        EXPECT_TRUE(refused.error().IsFormat());
      }
    }
  }
}

// An image in memory is judged as the file it came from.
TEST(DotXFileTest, SummaryOfAnImageInMemoryIsTheFilesSummary) {
  DotXFile image = NewDotX();
  image.HeaderText = "fw";
  image.TransferAddress = 0x400;
  image.AddBlock(0, Range(300));
  image.AddBlock(0x2000, Range(11));
  image.AddBlock(0x01000008, Range(4));
  image.AddBlock(0x3000, Range(40));
  Bytes file = Write(image);
  // The flipped byte is data and not the word itself. The last block's 40 bytes end the file, so
  // this is its byte 20, one of the 28 that are summed, and the word stored at byte 28 no longer
  // matches.
  file[file.size() - 20] ^= 0xFF;  // the last block's checksum word is now stale
  MemoryReader summary_reader(file), image_reader(file);
  auto from_file = SummarizeDotX(summary_reader);
  ASSERT_TRUE(from_file) << from_file.error().text();
  auto read = ReadDotX(image_reader);
  ASSERT_TRUE(read) << read.error().text();
  // ReadDotX must keep the stored words as they are in the file; if it recomputed them, the stale
  // one would be gone before the image is summarised.
  const DotXSummary from_image = SummarizeImage(*read);
  EXPECT_EQ(from_image.Header.HeaderText, "fw");
  EXPECT_EQ(from_image.Header.TransferAddress, 0x400u);
  // Header takes the image's fields but not its blocks, which the summary describes in its own
  // Blocks.
  EXPECT_TRUE(from_image.Header.Blocks.empty());
  EXPECT_EQ(from_image.TotalBytes, from_file->TotalBytes);
  EXPECT_EQ(from_image.AddressZero.state, from_file->AddressZero.state);
  ASSERT_EQ(from_image.Blocks.size(), from_file->Blocks.size());
  for (size_t i = 0; i < from_image.Blocks.size(); ++i) {
    SCOPED_TRACE(i);
    const BlockSummary& a = from_image.Blocks[i];
    const BlockSummary& b = from_file->Blocks[i];
    EXPECT_EQ(a.StartAddr, b.StartAddr);
    EXPECT_EQ(a.EndAddr, b.EndAddr);
    EXPECT_EQ(a.Size, b.Size);
    // The 11-byte and 4-byte blocks are too small for a checksum, so both sides must be without
    // one before the values can be compared.
    ASSERT_EQ(a.Checksum.has_value(), b.Checksum.has_value());
    if (a.Checksum) {
      EXPECT_EQ(a.Checksum->stored, b.Checksum->stored);
      EXPECT_EQ(a.Checksum->calculated, b.Checksum->calculated);
    }
  }
  const ImageVerdict verdict = JudgeImage(from_image);
  EXPECT_EQ(verdict.stale_checksums, 1);
  ASSERT_TRUE(verdict.past_memory);
  // Block 2 is the one at 0x01000008, above the last address 0x00FFFFFF.
  EXPECT_EQ(verdict.past_memory->block, 2u);
}

TEST(DotXFileTest, TotalBytesAndAddBlock) {
  DotXFile image = NewDotX();
  EXPECT_EQ(image.TotalBytes(), 0u);
  image.AddBlock(0xFFFFFFFE, Range(4));
  image.AddBlock(0x10, {});
  image.AddBlock(0x20, Range(7));
  EXPECT_EQ(image.TotalBytes(), 11u);
  // The four bytes lie at FFFFFFFE, FFFFFFFF, 0 and 1, so the end wraps to 1 while Len() still
  // gives 4.
  EXPECT_EQ(image.Blocks[0].EndAddr, 1u);
  EXPECT_EQ(image.Blocks[0].Len(), 4u);
}

}  // namespace
}  // namespace quern

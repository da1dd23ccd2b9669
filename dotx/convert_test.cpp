#include "dotx/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/strings.h"

#include "dotx/ihex.h"
#include "dotx/memory_view.h"
#include "dotx/srec.h"

namespace quern {
namespace {

using Bytes = std::vector<uint8_t>;

// Values wrap modulo 256, so long blocks repeat: Iota(1000, 7) reaches 255 at index 248 and goes
// on with 0.
Bytes Iota(size_t n, uint8_t first = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

// The input is named "in", which is why the expected error texts in the tests begin with "in:".
// `base` matters to raw binary alone.
Result<DotXFile> Read(ImageFormat format, const std::string& text, uint32_t base = 0) {
  MemoryReader in(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ConvertOptions options;
  options.base = base;
  return ReadImage(format, in, "in", options);
}

// Takes the image by value because writing .X can update checksum words; the caller's copy keeps
// its bytes. A failed write marks the test as failed but does not stop it, so the string returned
// may then be partial. With default options a .X image needs right checksum words to get through.
std::string Write(DotXFile image, ImageFormat format, const ConvertOptions& options = {}) {
  VectorWriter out;
  EXPECT_TRUE(WriteImage(image, format, options, out).has_value());
  return std::string(out.bytes().begin(), out.bytes().end());
}

// Holds what two images must agree on block by block. The defaulted comparison lets whole vectors
// of blocks be compared in one expectation, order included.
struct BlockSummary {
  uint32_t start;
  Bytes bytes;
  friend bool operator==(const BlockSummary&, const BlockSummary&) = default;
};

std::vector<BlockSummary> Blocks(const DotXFile& image) {
  std::vector<BlockSummary> out;
  for (const Block& b : image.Blocks) {
    // EndAddr is inclusive: three bytes at 1000 end at 1002 (hex). Checking it here covers it for
    // every image a test summarizes, so BlockSummary can leave it out.
    EXPECT_EQ(b.EndAddr, b.StartAddr + b.Bytes.size() - 1);
    out.push_back({b.StartAddr, b.Bytes});
  }
  return out;
}

// The table mixes upper and lower case extensions, and has names where the dot belongs to a
// directory, is missing, or comes first. Those last three must give no format rather than a guess.
TEST(FormatTest, FromFileNameAndWord) {
  struct Case {
    const char* name;
    std::optional<ImageFormat> format;
  } cases[] = {
      {"fw.X", ImageFormat::kDotX},       {"dir.d/fw.x", ImageFormat::kDotX},
      {"fw.bin", ImageFormat::kBinary},   {"a.HEX", ImageFormat::kIntelHex},
      {"a.ihex", ImageFormat::kIntelHex}, {"a.ihx", ImageFormat::kIntelHex},
      {"a.srec", ImageFormat::kSRecord},  {"a.s19", ImageFormat::kSRecord},
      {"a.S28", ImageFormat::kSRecord},   {"a.s37", ImageFormat::kSRecord},
      {"a.mot", ImageFormat::kSRecord},   {"a.txt", std::nullopt},
      {"hex", std::nullopt},              {".hex", std::nullopt},
      {"d.hex/fw", std::nullopt},         {"-", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFromFileName(c.name), c.format) << c.name;
  EXPECT_EQ(FormatFromWord("ihex"), ImageFormat::kIntelHex);
  // Format words are matched exactly, unlike extensions: "X" is no word although "fw.X" is a .X
  // file.
  EXPECT_EQ(FormatFromWord("X"), std::nullopt);
}

TEST(IntelHexTest, ReadsRecordTypesCasesAndLineEnds) {
  // A known-good record, then the same data as lower case with CRLF.
  auto image = Read(ImageFormat::kIntelHex,
                    ":10010000214601360121470136007EFE09D2190140\n"
                    ":0400000512345678E3\r\n"
                    ":020000040001F9\n"
                    ":04fffe00aabbccddf1\r\n"
                    ":020000021000EC\n"
                    ":010005007783\n"
                    ":00000001FF\n"
                    "\n");
  ASSERT_TRUE(image.has_value()) << image.error().text();
  // The start record stands second in the input, before more data; its place among the records
  // does not matter.
  EXPECT_EQ(image->TransferAddress, 0x12345678u);
  // Blocks come out by address, not by record: the byte at 10005 is last in the input but second
  // here. Its type 02 record also replaces the upper half set by the type 04 record before it; had
  // that stayed in force, the base would be a sum of both.
  EXPECT_EQ(Blocks(*image),
            (std::vector<BlockSummary>{
                {0x100, {0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01, 0x36, 0x00, 0x7E, 0xFE,
                         0x09, 0xD2, 0x19, 0x01}},
                {0x10005, {0x77}},                    // segment 0x1000: base 0x10000
                {0x1FFFE, {0xAA, 0xBB, 0xCC, 0xDD}},  // runs on past 64 KiB
            }));
  EXPECT_EQ(image->HeaderText, "");
  // Intel HEX carries neither header text nor bus width, so these are the values of NewDotX.
  EXPECT_EQ(image->DataBusWidth, 16);

  auto segment_start = Read(ImageFormat::kIntelHex, ":0400000312340010A3\n:00000001FF\n");
  ASSERT_TRUE(segment_start.has_value()) << segment_start.error().text();
  EXPECT_EQ(segment_start->TransferAddress, 0x12350u);  // CS * 16 + IP
}

// Each text breaks one rule, and the error must name the line where it shows, or just the file
// when the fault belongs to the whole input. Some cases also fix the order of the checks: in
// "count" the checksum FF is wrong for those bytes too, but the count is what gets reported. Start
// addresses are compared after conversion, so a type 03 record for 1234:0010 conflicts, as
// 00012350, with a type 05 record for 00001010.
TEST(IntelHexTest, BadInputNamesFileAndLine) {
  // 16 data bytes at 0100-010F. Its first 41 characters are all but the checksum 40 and the
  // newline, which lets the first case put a wrong checksum on an otherwise good record.
  const std::string good = ":10010000214601360121470136007EFE09D2190140\n";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"bad checksum", good + good.substr(0, 41) + "00\n:00000001FF\n",
       "in:2: bad checksum: stored 00, computed 40"},
      {"no colon", "10010000\n", "in:1: record does not start with ':'"},
      {"odd digits", ":0000000\n", "in:1: odd number of hex digits"},
      {"too short", ":00000001\n", "in:1: record too short"},
      {"bad digit", ":0000G001FF\n", "in:1: bad hex digit \"G\""},
      {"count", ":0200000001FF\n", "in:1: byte count 2 does not match the record's 1 data bytes"},
      {"type", ":00000006FA\n", "in:1: unknown record type 06"},
      {"end with data", ":0100000100FE\n", "in:1: end-of-file record with 1 data bytes, not 0"},
      {"short linear address", ":0100000400FB\n",
       "in:1: extended linear address record with 1 data bytes, not 2"},
      {"after the end", ":00000001FF\n" + good, "in:2: data after the end-of-file record"},
      {"no end", good, "in: no end-of-file record"},
      {"empty", "", "in: empty file, no Intel HEX records"},
      {"blank lines only", "\n\r\n", "in: no Intel HEX records"},
      {"conflicting start records", ":0400000312340010A3\n:0400000500001010D7\n:00000001FF\n",
       "in:2: start address 00001010 conflicts with 00012350 from line 1"},
      {"conflicting linear starts", ":0400000500001010D7\n:0400000500001011D6\n:00000001FF\n",
       "in:2: start address 00001011 conflicts with 00001010 from line 1"},
      {"overlap", good + ":010105007782\n:00000001FF\n",
       "in:2: data at 00000105-00000105 overlaps data from line 1"},
      {"overlap across runs",
       ":020000000102FB\n:02000200030AEF\n:02001000AABB89\n:03000100556677CA\n:00000001FF\n",
       "in:4: data at 00000001-00000003 overlaps data from lines 1-2"},
      {"past the top", ":02000004FFFFFC\n:02FFFF00AABB9B\n:00000001FF\n",
       "in:2: data runs past address FFFFFFFF"},
      {"line too long", std::string(5000, ':'), "in:1: line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = Read(ImageFormat::kIntelHex, c.text);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), Error::Format(c.error));
  }
}

// Covers the three places where output must be cut or switched: a 64 KiB boundary, the 32-byte
// record limit, and a return to a lower address.
TEST(IntelHexTest, WritesLinearAddressesStartAndEnd) {
  DotXFile image = NewDotX();
  image.TransferAddress = 0x12345678;
  // Three bytes from 1FFFE cross into 20000, so they take two data records, each behind its own
  // type 04 record (0001, then 0002).
  image.AddBlock(0x1FFFE, {0xAA, 0xBB, 0xCC});
  // One byte more than a record holds: 32 bytes at 0100 and one at 0120. As this block is written
  // second, a type 04 record must set the upper half back to 0000 first.
  image.AddBlock(0x100, Iota(33));
  EXPECT_EQ(Write(image, ImageFormat::kIntelHex),
            ":020000040001F9\n"
            ":02FFFE00AABB9C\n"
            ":020000040002F8\n"
            ":01000000CC33\n"
            ":020000040000FA\n"
            ":20010000000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1FEF\n"
            ":0101200020BE\n"
            ":0400000512345678E3\n"
            ":00000001FF\n");
}

// Reads S1 data with a header, a count and a start record, with mixed line ends and letter case,
// then S3 data with an S7 start and neither header nor count.
TEST(SRecordTest, ReadsAKnownFile) {
  auto image = Read(ImageFormat::kSRecord,
                    "S00F000068656C6C6F202020202000003C\n"
                    "S11F00007C0802A6900100049421FFF07C6C1B787C8C23783C6000003863000026\r\n"
                    "s11f001c4bffffe5398000007d83637880010014382100107c0803a64e800020e9\n"
                    "S111003848656C6C6F20776F726C642E0A0042\n"
                    "S5030003F9\n"
                    "S9030000FC\n\n");
  ASSERT_TRUE(image.has_value()) << image.error().text();
  ASSERT_EQ(image->Blocks.size(), 1u);
  EXPECT_EQ(image->Blocks[0].StartAddr, 0u);
  // The count byte covers address, data and checksum: 1F is 31, less 2 and 1 gives 28 data bytes.
  // The three records hold 28 + 28 + 14 = 70 and follow on at 00, 1C and 38, so they make one
  // block.
  EXPECT_EQ(image->Blocks[0].Bytes.size(), 70u);
  EXPECT_EQ(image->Blocks[0].Bytes[69], 0x00);
  // Index 56 is 38 hex, the first byte of the third record; a record placed wrongly would show
  // here.
  EXPECT_EQ(image->Blocks[0].Bytes[56], 'H');
  EXPECT_EQ(image->TransferAddress, 0u);

  auto wide = Read(ImageFormat::kSRecord, "S30900123456ABCD0000E2\nS70512345678E6\n");
  ASSERT_TRUE(wide.has_value()) << wide.error().text();
  // Count 09 less four address bytes and one checksum byte leaves four data bytes.
  EXPECT_EQ(Blocks(*wide), (std::vector<BlockSummary>{{0x123456, {0xAB, 0xCD, 0, 0}}}));
  EXPECT_EQ(wide->TransferAddress, 0x12345678u);
}

// The checksum is the ones' complement of the byte sum: 05 + 00 + 00 + AA + BB = 16A, low byte 6A,
// complement 95. In "count" the five bytes found are address, data and checksum together. "Too
// short" has a count that does not match either, yet the shortness is reported.
TEST(SRecordTest, BadInputNamesFileAndLine) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"bad checksum", "S1050000AABB00\nS9030000FC\n", "in:1: bad checksum: stored 00, computed 95"},
      {"no S", "X1050000AABB94\n", "in:1: record does not start with 'S'"},
      {"S4", "S4030000FC\n", "in:1: unknown record type S4"},
      {"no type", "S\n", "in:1: unknown record type \"S\""},
      {"count", "S1060000AABB95\n", "in:1: byte count 6 does not match the record's 5 bytes"},
      {"too short", "S30500\n", "in:1: record too short"},
      {"wrong count record", "S1050000AABB95\nS5030002FA\nS9030000FC\n",
       "in:2: record count 2, but 1 data records come before it"},
      {"after the end", "S9030000FC\nS1050000AABB95\n", "in:2: data after the start-address record"},
      {"no records", "\n\n", "in: no S-records"},
      {"empty", "", "in: empty file, no S-records"},
      {"overlap", "S1050000AABB95\nS1040001CC2E\nS9030000FC\n",
       "in:2: data at 00000001-00000001 overlaps data from line 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = Read(ImageFormat::kSRecord, c.text);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), Error::Format(c.error));
  }
}

// One address width serves the whole file, and it must hold both the last data byte and the start
// address. Two bytes at FFFE end at FFFF and fit S1, but a start of 10000 moves the same data to
// S2 and S8. Two bytes at FFFF end at 10000, which also needs S2 although the record's own address
// would fit 16 bits. The S5 record counts one data record in each case.
TEST(SRecordTest, AddressWidthFollowsTheImage) {
  struct Case {
    uint32_t addr;  // of two bytes AA BB
    uint32_t start;
    std::string want;
  } cases[] = {
      {0xFFFE, 0, "S0030000FC\nS105FFFEAABB98\nS5030001FB\nS9030000FC\n"},
      {0xFFFE, 0x10000, "S0030000FC\nS20600FFFEAABB97\nS5030001FB\nS804010000FA\n"},
      {0xFFFF, 0, "S0030000FC\nS20600FFFFAABB96\nS5030001FB\nS804000000FB\n"},
      {0xFFFFFF, 0, "S0030000FC\nS30700FFFFFFAABB96\nS5030001FB\nS70500000000FA\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    DotXFile image = NewDotX();
    image.TransferAddress = c.start;
    image.AddBlock(c.addr, {0xAA, 0xBB});
    EXPECT_EQ(Write(image, ImageFormat::kSRecord), c.want);
  }
}

TEST(BinaryTest, ReadsAtBaseAndWritesWithFillAndRange) {
  auto image = Read(ImageFormat::kBinary, "ABC", 0x1000);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(Blocks(*image), (std::vector<BlockSummary>{{0x1000, {'A', 'B', 'C'}}}));
  EXPECT_TRUE(Read(ImageFormat::kBinary, "")->Blocks.empty());
  EXPECT_EQ(Read(ImageFormat::kBinary, "AB", 0xFFFFFF).error(),
            Error::Format("in: data runs past address 00FFFFFF, the end of the receiver's memory"));
  EXPECT_EQ(Read(ImageFormat::kBinary, "AB", 0xFFFFFE)->Blocks.size(), 1u);

  DotXFile two = NewDotX();
  two.AddBlock(0x10, {'a', 'b', 'c', 'd'});
  two.AddBlock(0x16, {'x'});
  two.AddBlock(0x11, {'B'});  // the later block wins
  EXPECT_EQ(Write(two, ImageFormat::kBinary), std::string("aBcd\xFF\xFFx", 7));
  EXPECT_EQ(Write(two, ImageFormat::kBinary, {.base = 0, .range = AddressRange{0x0E, 0x12}, .fill = 0}),
            std::string("\0\0aBc", 5));
  EXPECT_EQ(Write(two, ImageFormat::kBinary, {.base = 0, .range = AddressRange{0x20, 0x21}, .fill = '-'}),
            "--");
  EXPECT_EQ(Write(NewDotX(), ImageFormat::kBinary), "");
}

// Blocks out of address order, one of them wrapping a 64 KiB boundary and one
// larger than a record, keep their bytes through each text format, and come
// back in address order (a .X image keeps its order too).
TEST(ConvertTest, DotXThroughTextFormatsGivesTheSameBlocks) {
  DotXFile image = NewDotX();
  image.TransferAddress = 0x00FF0010;
  image.AddBlock(0xFFFA54, {0x70, 0x07, 0x78, 0x71});
  image.AddBlock(0xFFFA46, {0x03, 0xF5});
  image.AddBlock(0, Iota(1000, 7));
  image.AddBlock(0x1FFF0, Iota(100));
  // As the .X writer leaves them.
  for (Block& b : image.Blocks) {
    // Write uses default options, so a wrong word would make the .X round refuse the image. The
    // blocks of 4 and 2 bytes are too short to have a word.
    if (b.Checksummable()) {
      ASSERT_TRUE(b.UpdateChecksum().has_value());
    }
  }
  for (ImageFormat f : {ImageFormat::kIntelHex, ImageFormat::kSRecord, ImageFormat::kDotX}) {
    SCOPED_TRACE(static_cast<int>(f));
    auto back = Read(f, Write(image, f));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    // Taken after the checksum words were set, so the expected bytes include them.
    std::vector<BlockSummary> want = Blocks(image);
    if (f != ImageFormat::kDotX) {
      // The text formats return blocks by address: 0, 1FFF0, FFFA46, FFFA54. No two of these
      // blocks touch, so none are merged and the count stays at four.
      std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.start < b.start; });
    }
    EXPECT_EQ(Blocks(*back), want);
    EXPECT_EQ(back->TransferAddress, image.TransferAddress);
  }
}

// One Intel HEX line: count, address, type, data, checksum.
std::string HexLine(uint16_t addr, uint8_t type, const Bytes& data) {
  // The cast drops all but the low byte, so adding the whole address adds just its low half; the
  // high half is added separately. Data must stay under 256 bytes to fit the two-digit count.
  uint8_t sum = static_cast<uint8_t>(data.size() + (addr >> 8) + addr + type);
  std::string line = Sprintf(":%02zX%04X%02X", data.size(), addr, type);
  for (uint8_t b : data) {
    line += Sprintf("%02X", b);
    sum = static_cast<uint8_t>(sum + b);
  }
  // The negated sum makes all bytes of the record add up to 0 modulo 256. For type 04 with data 00
  // 01: 02 + 04 + 01 = 07, so the checksum is F9.
  return line + Sprintf("%02X\n", static_cast<uint8_t>(-sum));
}

// The .X file that convert makes of `text` in `format`, or its error.
Result<std::string> ToDotX(ImageFormat format, const std::string& text, bool set = false) {
  // Errors of either step are returned rather than expected away as in Write, because the refusal
  // is often what a test looks for.
  auto image = Read(format, text);
  if (!image) return Fail(image.error());
  VectorWriter out;
  ConvertOptions options;
  options.set_checksums = set;
  if (auto s = WriteImage(*image, ImageFormat::kDotX, options, out); !s) return Fail(s.error());
  return std::string(out.bytes().begin(), out.bytes().end());
}

// A .X file from raw pieces: header, processor record, then records of
// (address, data), as another tool may have written them.
std::string DotXOf(const std::vector<std::pair<uint32_t, Bytes>>& records) {
  // 18 bytes of header and 10 of processor record put the first data record at offset 28. The
  // explicit lengths are needed because the literals contain NUL bytes, where a plain conversion
  // would stop.
  std::string x = std::string("\x82\x04\x38", 3) + std::string(15, '\0') +
                  std::string("\0\x07\0\x10\0\x08\0\0\0\0", 10);
  for (const auto& [addr, data] : records) {
    const size_t n = data.size();
    // Big-endian fields: Length, data count, then the low half of the address before the high
    // half. Length is n + 5, one less than the bytes after it. Four bytes at 0100 give 00 09 00 04
    // 01 00 00 00. An empty record is allowed.
    const uint8_t head[8] = {static_cast<uint8_t>((n + 5) >> 8), static_cast<uint8_t>(n + 5),
                             static_cast<uint8_t>(n >> 8),       static_cast<uint8_t>(n),
                             static_cast<uint8_t>(addr >> 8),    static_cast<uint8_t>(addr),
                             static_cast<uint8_t>(addr >> 24),   static_cast<uint8_t>(addr >> 16)};
    x.append(reinterpret_cast<const char*>(head), 8);
    x.append(data.begin(), data.end());
  }
  return x;
}

// 16 bytes whose checksum word (bytes 4-7) is right: the sum of word 0.
Bytes Checked16(uint8_t first) {
  // The word sits 12 bytes before the end and holds the sum of the words before it; in 16 bytes
  // that is word 0 alone, so a copy of it is right.
  Bytes b = Iota(16, first);
  b[4] = b[0], b[5] = b[1], b[6] = b[2], b[7] = b[3];
  return b;
}

// The same memory in any record order and with any cuts gives the same .X
// file, byte for byte: blocks follow memory, not records.
TEST(ConvertTest, SameMemoryAnyRecordOrderGivesTheSameDotX) {
  // 0x00-0x3F contiguous in 4 records (one 32-byte run cut differently),
  // a gap, 0x100-0x10F, and 16 bytes across 64 KiB in linear mode.
  std::vector<std::string> records = {
      HexLine(0x00, 0, Iota(16)),       HexLine(0x10, 0, Iota(8, 16)),
      HexLine(0x18, 0, Iota(8, 24)),    HexLine(0x20, 0, Iota(32, 32)),
      HexLine(0x100, 0, Checked16(9)),
  };
  // Kept out of the shuffle and placed last: the type 04 record governs the data records after it,
  // so a low record following it would land 64 KiB higher.
  const std::string high = HexLine(0, 4, {0x00, 0x01}) + HexLine(0xFFF8, 0, Checked16(0x50));
  auto text = [&](const std::vector<std::string>& order) {
    std::string t;
    for (const auto& r : order) t += r;
    return t + high + ":00000001FF\n";
  };
  // Checksums are set because the first 64 bytes merge into one block whose word, at 34 (hex),
  // holds plain counting data and would be refused.
  auto want = ToDotX(ImageFormat::kIntelHex, text(records), true);
  ASSERT_TRUE(want.has_value()) << want.error().text();
  auto blocks = Read(ImageFormat::kDotX, *want);
  ASSERT_TRUE(blocks.has_value());
  // Four records below 40 became one block; the gaps before 100 and 1FFF8 keep the other two
  // apart.
  ASSERT_EQ(blocks->Blocks.size(), 3u);
  EXPECT_EQ(blocks->Blocks[0].EndAddr, 0x3Fu);
  EXPECT_EQ(blocks->Blocks[1].StartAddr, 0x100u);
  EXPECT_EQ(blocks->Blocks[2].StartAddr, 0x1FFF8u);

  // A constant seed lets a failing run be repeated; the failure message also prints the shuffled
  // records.
  std::mt19937 random(20);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(records.begin(), records.end(), random);
    auto got = ToDotX(ImageFormat::kIntelHex, text(records), true);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, *want) << text(records);
  }
}

// Where the checksum word of a block would change data, .X output is refused
// (one line naming the block, the address and both values) unless asked for.
TEST(ConvertTest, ChecksumWordThatWouldChangeDataIsRefusedUnlessAsked) {
  // Case by case: the error, or "" when the .X is written as it is.
  struct Case {
    // `error` is the full expected text and also selects the branch below: when empty, the
    // conversion must succeed without asking. The word for 32 counting bytes is the sum of the
    // five words before offset 14 (hex): 00 + 04 + 08 + 0C + 10 = 28 in the top byte, and so on to
    // 282D3237. For 12 bytes the word comes first, so the sum is 0; 11 bytes have no word.
    const char* what;
    ImageFormat format;
    std::string text;
    std::string error;
  } cases[] = {
      {"two records ascending", ImageFormat::kIntelHex,
       HexLine(0, 0, Iota(16)) + HexLine(0x10, 0, Iota(16, 16)) + ":00000001FF\n",
       "block 0 (00000000-0000001F): checksum word at 00000014 would change data 14151617 to "
       "282D3237; use -set-checksums to set it"},
      {"two records descending", ImageFormat::kIntelHex,
       HexLine(0x10, 0, Iota(16, 16)) + HexLine(0, 0, Iota(16)) + ":00000001FF\n",
       "block 0 (00000000-0000001F): checksum word at 00000014 would change data 14151617 to "
       "282D3237; use -set-checksums to set it"},
      {"a dump with a gap", ImageFormat::kSRecord, "S1130000000102030405060708090A0B0C0D0E0F74\n"
       "S1130020000102030405060708090A0B0C0D0E0F54\nS9030000FC\n",
       "block 0 (00000000-0000000F): checksum word at 00000004 would change data 04050607 to "
       "00010203; use -set-checksums to set it"},
      {"right words", ImageFormat::kIntelHex,
       HexLine(0, 0, Checked16(0)) + HexLine(0x20, 0, Checked16(7)) + ":00000001FF\n", ""},
      {"binary", ImageFormat::kBinary, std::string(12, 'A'),
       "block 0 (00000000-0000000B): checksum word at 00000000 would change data 41414141 to "
       "00000000; use -set-checksums to set it"},
      {"short blocks have no word", ImageFormat::kBinary, std::string(11, 'A'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = ToDotX(c.format, c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(refused.has_value()) << refused.error().text();
      auto back = Read(ImageFormat::kDotX, *refused);
      ASSERT_TRUE(back.has_value());
      // Compares memory through raw binary, so it holds however the data is split into blocks.
      EXPECT_EQ(Write(*back, ImageFormat::kBinary), Write(*Read(c.format, c.text), ImageFormat::kBinary));
      continue;
    }
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), c.error);
    EXPECT_TRUE(refused.error().IsFormat());
    // Asked for, the words are set and nothing else changes.
    auto set = ToDotX(c.format, c.text, true);
    ASSERT_TRUE(set.has_value()) << set.error().text();
    auto back = Read(ImageFormat::kDotX, *set);
    ASSERT_TRUE(back.has_value());
    // Every case that gets here has blocks of 12 bytes or more, so a word exists on both sides of
    // the comparison.
    for (const Block& b : back->Blocks) EXPECT_EQ(b.StoredChecksum(), b.CalculateChecksum());
  }
}

// A .X image keeps its blocks through .X, and through HEX and S-records
// where they neither overlap nor touch.
TEST(ConvertTest, DotXKeepsItsBlocks) {
  // A segment 0x00-0xFF with a patch block at 0x40 inside it, each with its
  // own right word.
  DotXFile patched = NewDotX();
  // Its word covers its own bytes at 40-4F, not the patch that hides them in memory. That is why
  // both words can be right in the .X file and wrong once the blocks are flattened.
  patched.AddBlock(0, Iota(256));
  patched.AddBlock(0x40, Bytes(16, 0xEE));
  VectorWriter patched_x;
  // Writing stores each block's word, which is what lets the unforced conversion below succeed.
  ASSERT_TRUE(patched.WriteDotX(patched_x).has_value());
  const std::string patched_file(patched_x.bytes().begin(), patched_x.bytes().end());
  auto same = ToDotX(ImageFormat::kDotX, patched_file);
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(*same, patched_file);
  // Through HEX it is one block of memory, whose word is not the old one:
  // refused rather than changed.
  for (ImageFormat f : {ImageFormat::kIntelHex, ImageFormat::kSRecord}) {
    // The merged block runs 00-FF, so its word is at 100 - C = F4 (hex): still the old value,
    // while the sum now takes in the EE bytes.
    auto through = ToDotX(f, Write(*Read(ImageFormat::kDotX, patched_file), f));
    ASSERT_FALSE(through.has_value());
    EXPECT_TRUE(through.error().text().starts_with(
        "block 0 (00000000-000000FF): checksum word at 000000F4 would change data"))
        << through.error().text();
  }

  // Two adjacent blocks that a record without data keeps apart: written
  // back with that record, they read as the same blocks and words.
  const std::string adjacent =
      DotXOf({{0x00, Checked16(0)}, {0x300, {}}, {0x10, Checked16(0x10)}});
  auto kept = ToDotX(ImageFormat::kDotX, adjacent);
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(*kept, adjacent);
  auto back = Read(ImageFormat::kDotX, *kept);
  ASSERT_TRUE(back.has_value());
  // The record without data counts as a block of its own, and having no checksum word it is
  // skipped in the loop below.
  ASSERT_EQ(back->Blocks.size(), 3u);
  for (const Block& b : back->Blocks) {
    if (b.Checksummable()) {
      EXPECT_EQ(b.StoredChecksum(), b.CalculateChecksum());
    }
  }
}

// Type 02 addresses wrap inside their 64 KiB segment; type 04 run on.
TEST(IntelHexTest, SegmentRecordsWrapInsideTheirSegment) {
  // Segment 1000 has base 10000. The first 16 bytes fill 1FFF0-1FFFF; the next would be at offset
  // 10000, which wraps to 0, so values 16-31 land at 10000 and sort first.
  auto segment = Read(ImageFormat::kIntelHex,
                      HexLine(0, 2, {0x10, 0x00}) + HexLine(0xFFF0, 0, Iota(32)) + ":00000001FF\n");
  ASSERT_TRUE(segment.has_value()) << segment.error().text();
  EXPECT_EQ(Blocks(*segment), (std::vector<BlockSummary>{{0x10000, Iota(16, 16)},
                                                          {0x1FFF0, Iota(16)}}));
  auto linear = Read(ImageFormat::kIntelHex,
                     HexLine(0, 4, {0x00, 0x01}) + HexLine(0xFFF0, 0, Iota(32)) + ":00000001FF\n");
  ASSERT_TRUE(linear.has_value()) << linear.error().text();
  // The same data record under a type 04 base stays in one piece, from 1FFF0 to 2000F.
  EXPECT_EQ(Blocks(*linear), (std::vector<BlockSummary>{{0x1FFF0, Iota(32)}}));
  // Identical start records are fine.
  auto twice = Read(ImageFormat::kIntelHex, ":0400000500001010D7\n:0400000500001010D7\n:00000001FF\n");
  ASSERT_TRUE(twice.has_value()) << twice.error().text();
  EXPECT_EQ(twice->TransferAddress, 0x1010u);
}

// Convert and info read .X files strictly; programming reads them as before.
TEST(ConvertTest, DotXRecordsThatDisagreeAreRefusedWithTheirOffset) {
  std::string past = DotXOf({{0x100, Iota(4)}, {0xFFFFFFFC, Iota(8)}});
  // Two records that each end by FFFFFFFF but would make one block
  // running on to address 0.
  std::string wrap = DotXOf({{0xFFFFFFFC, Iota(4)}, {0, Iota(4)}});
  std::string length = DotXOf({{0x100, Iota(4)}, {0x200, Iota(16)}});
  length[28 + 12 + 1] = 20;  // the second record's Length
  std::string processor = DotXOf({});
  processor[19] = 9;
  struct Case {
    std::string file, error;
  } cases[] = {
      {past, "in: record at offset 40: 8 bytes at FFFFFFFC run past address FFFFFFFF"},
      {wrap, "in: record at offset 40: 4 bytes at 00000000 go on from the block at FFFFFFFC past "
             "address FFFFFFFF"},
      {length, "in: record at offset 40: Length 20, not 21 for its 16 data bytes"},
      {processor, "in: processor record at offset 18: Length 9, not 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto strict = Read(ImageFormat::kDotX, c.file);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), Error::Format(c.error));
    MemoryReader in(std::span(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size()));
    EXPECT_TRUE(ReadDotX(in).has_value());
  }
}

}  // namespace
}  // namespace quern

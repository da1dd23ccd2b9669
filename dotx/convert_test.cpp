#include "dotx/convert.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "dotx/ihex.h"
#include "dotx/memory_view.h"
#include "dotx/srec.h"

namespace quern {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Iota(size_t n, uint8_t first = 0) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), first);
  return b;
}

Result<DotXFile> Read(ImageFormat format, const std::string& text, uint32_t base = 0) {
  MemoryReader in(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  ConvertOptions options;
  options.base = base;
  return ReadImage(format, in, "in", options);
}

std::string Write(DotXFile image, ImageFormat format, const ConvertOptions& options = {}) {
  VectorWriter out;
  EXPECT_TRUE(WriteImage(image, format, options, out).has_value());
  return std::string(out.bytes().begin(), out.bytes().end());
}

struct BlockSummary {
  uint32_t start;
  Bytes bytes;
  friend bool operator==(const BlockSummary&, const BlockSummary&) = default;
};

std::vector<BlockSummary> Blocks(const DotXFile& image) {
  std::vector<BlockSummary> out;
  for (const Block& b : image.Blocks) {
    EXPECT_EQ(b.EndAddr, b.StartAddr + b.Bytes.size() - 1);
    out.push_back({b.StartAddr, b.Bytes});
  }
  return out;
}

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
  EXPECT_EQ(image->TransferAddress, 0x12345678u);
  EXPECT_EQ(Blocks(*image),
            (std::vector<BlockSummary>{
                {0x100, {0x21, 0x46, 0x01, 0x36, 0x01, 0x21, 0x47, 0x01, 0x36, 0x00, 0x7E, 0xFE,
                         0x09, 0xD2, 0x19, 0x01}},
                {0x1FFFE, {0xAA, 0xBB, 0xCC, 0xDD}},  // runs on past 64 KiB
                {0x10005, {0x77}},                    // segment 0x1000: base 0x10000
            }));
  EXPECT_EQ(image->HeaderText, "");
  EXPECT_EQ(image->DataBusWidth, 16);

  auto segment_start = Read(ImageFormat::kIntelHex, ":0400000312340010A3\n:00000001FF\n");
  ASSERT_TRUE(segment_start.has_value()) << segment_start.error().text();
  EXPECT_EQ(segment_start->TransferAddress, 0x12350u);  // CS * 16 + IP
}

TEST(IntelHexTest, BadInputNamesFileAndLine) {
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
      {"empty", "", "in: no end-of-file record"},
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

TEST(IntelHexTest, WritesLinearAddressesStartAndEnd) {
  DotXFile image = NewDotX();
  image.TransferAddress = 0x12345678;
  image.AddBlock(0x1FFFE, {0xAA, 0xBB, 0xCC});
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
  EXPECT_EQ(image->Blocks[0].Bytes.size(), 70u);
  EXPECT_EQ(image->Blocks[0].Bytes[69], 0x00);
  EXPECT_EQ(image->Blocks[0].Bytes[56], 'H');
  EXPECT_EQ(image->TransferAddress, 0u);

  auto wide = Read(ImageFormat::kSRecord, "S30900123456ABCD0000E2\nS70512345678E6\n");
  ASSERT_TRUE(wide.has_value()) << wide.error().text();
  EXPECT_EQ(Blocks(*wide), (std::vector<BlockSummary>{{0x123456, {0xAB, 0xCD, 0, 0}}}));
  EXPECT_EQ(wide->TransferAddress, 0x12345678u);
}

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
  EXPECT_EQ(Read(ImageFormat::kBinary, "AB", 0xFFFFFFFF).error(),
            Error::Format("in: data runs past address FFFFFFFF"));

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
// larger than a record, keep their order and bytes through each text format.
TEST(ConvertTest, DotXThroughTextFormatsGivesTheSameBlocks) {
  DotXFile image = NewDotX();
  image.TransferAddress = 0x00FF0010;
  image.AddBlock(0xFFFA54, {0x70, 0x07, 0x78, 0x71});
  image.AddBlock(0xFFFA46, {0x03, 0xF5});
  image.AddBlock(0, Iota(1000, 7));
  image.AddBlock(0x1FFF0, Iota(100));
  // As the .X writer leaves them.
  for (Block& b : image.Blocks) {
    if (b.Checksummable()) {
      ASSERT_TRUE(b.UpdateChecksum().has_value());
    }
  }
  for (ImageFormat f : {ImageFormat::kIntelHex, ImageFormat::kSRecord, ImageFormat::kDotX}) {
    SCOPED_TRACE(static_cast<int>(f));
    auto back = Read(f, Write(image, f));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(Blocks(*back), Blocks(image));
    EXPECT_EQ(back->TransferAddress, image.TransferAddress);
  }
}

}  // namespace
}  // namespace quern

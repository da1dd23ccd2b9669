#include "monitor/transfer.h"

#include <gtest/gtest.h>

#include "monitor/monitor_test_util.h"

namespace quern {
namespace {

using testing_util::Be32;
using testing_util::Bytes;
using testing_util::MonitorFixture;
using testing_util::ReadRequest;
using testing_util::TinyMonitor;
using MemWrite = TinyMonitor::MemWrite;

// The full block takes three bytes in UTF-8, so a run of them needs Repeat() instead of the
// std::string(n, char) that serves for the dashes.
const std::string kFull = "\u2588";

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// The bytes step by 3 modulo 256, so they repeat only after 256 positions. Neighbouring 244-byte
// records therefore differ, and a record sent from the wrong offset shows up in a comparison.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 3);
  return b;
}

Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}

// Works on a copy, so the caller's data stays usable for the write-back expectation. The argument
// must be at least as long as the pattern, since std::copy does not check the space.
Bytes WithHalt(Bytes b) {
  std::copy(kHaltPattern.begin(), kHaltPattern.end(), b.begin());
  return b;
}

TEST(ProgressLineTest, BarOfFiftyCellsWithEighths) {
  struct Case {
    uint64_t sent;
    std::string text;
  };
  // With 1000 bytes in all, one cell stands for 20 bytes. 244 bytes make 12.2 cells: 12 full ones,
  // then 0.2 * 8 = 1.6, cut to 1, which picks the second partial glyph (two eighths). A remainder
  // of zero still picks the first glyph, so 500 gives 25 full cells, a thin one and 24 dashes, and
  // 1000 gives a thin cell after the 50 full ones.
  const Case cases[] = {
      {244, "$00010000  (24.40%) " + Repeat(kFull, 12) + "\u258E" + std::string(37, '-') + "\r"},
      {500, "$00010000  (50.00%) " + Repeat(kFull, 25) + "\u258F" + std::string(24, '-') + "\r"},
      {999, "$00010000  (99.90%) " + Repeat(kFull, 49) + "\u2588" + "\r"},
      {1000, "$00010000  (100.00%) " + Repeat(kFull, 50) + "\u258F" + "\r"},
      {1, "$00010000  (0.10%) " + std::string("\u258F") + std::string(49, '-') + "\r"},
      {20, "$00010000  (2.00%) " + kFull + "\u258F" + std::string(48, '-') + "\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    EXPECT_EQ(ProgressLine(0x10000, c.sent, 1000), c.text);
  }
}

class ProgramTest : public MonitorFixture {
 protected:
  void SetUp() override {
    MonitorFixture::SetUp();
    tiny.Attach(line);
  }
  // Spaces that wipe the progress line, with a carriage return so that the next text starts at the
  // left edge. The widest line expected above is 21 characters and 51 cells, which 80 columns
  // cover.
  std::string Blank() const { return std::string(80, ' ') + "\r"; }
  TinyMonitor tiny;
};

TEST_F(ProgramTest, OneBlockAtZeroIsProtectedByTheHaltPattern) {
  DotXFile fw = NewDotX();
  const Bytes data = Pattern(500, 0x40);
  fw.AddBlock(0, data);
  ASSERT_TRUE(ProgramReceiver(*mon, fw).has_value());
  // 500 bytes split into records of 244, 244 and 12, at offsets 0, 0x0F4 (244) and 0x1E8 (488).
  // The fourth write restores the 8 bytes that the halt pattern replaced.
  EXPECT_EQ(tiny.writes, (std::vector<MemWrite>{
                             {0x000, WithHalt(Slice(data, 0, 244))},
                             {0x0F4, Slice(data, 244, 488)},
                             {0x1E8, Slice(data, 488, 500)},
                             {0x000, Slice(data, 0, 8)},
                         }));
  EXPECT_EQ(tiny.resets, 1);
  EXPECT_FALSE(mon->inMonitor);
  EXPECT_EQ(sleeper.total_ms(), 2000);
  EXPECT_EQ(out.text(), "Writing receiver program...\n"
                        "Writing block 0 ($00000000 - $000001F3)...\n" +
                            ProgressLine(0x000, 244, 500) + ProgressLine(0x0F4, 488, 500) +
                            ProgressLine(0x1E8, 500, 500) + Blank() +
                            "\rDone. 500 bytes written.\n"
                            "Rebooting receiver.\n"
                            "Reconfiguring port to user baud rate: 38400 none-8-1\n");
  // The image itself is left as it was.
  EXPECT_EQ(fw.Blocks[0].Bytes, data);
}

TEST_F(ProgramTest, TwoBlocksAtZeroRestoreTheLaterOne) {
  DotXFile fw = NewDotX();
  const Bytes a = Pattern(300, 0x11);
  const Bytes b = Pattern(10, 0x77);
  fw.AddBlock(0, a);
  fw.AddBlock(0, b);
  ASSERT_TRUE(ProgramReceiver(*mon, fw).has_value());
  // Both blocks start at 0, so the first record of each carries the halt pattern. There is a
  // single write-back, and it takes its bytes from b, because b is what memory should hold after
  // the last block.
  EXPECT_EQ(tiny.writes, (std::vector<MemWrite>{
                             {0x000, WithHalt(Slice(a, 0, 244))},
                             {0x0F4, Slice(a, 244, 300)},
                             {0x000, WithHalt(b)},
                             {0x000, Slice(b, 0, 8)},
                         }));
  EXPECT_EQ(tiny.resets, 1);
}

TEST_F(ProgramTest, EmptyBlocksPrintNoProgress) {
  DotXFile fw = NewDotX();
  fw.AddBlock(0x1000, {});
  fw.AddBlock(0, {});  // an empty block at 0 gives no record: nothing to protect
  ASSERT_TRUE(ProgramReceiver(*mon, fw).has_value());
  EXPECT_TRUE(tiny.writes.empty());
  EXPECT_EQ(tiny.resets, 1);
  // The printed end address is start + size - 1 in 32 bits. With size 0 it falls one below the
  // start: $00000FFF for 0x1000, and a wrap to $FFFFFFFF for 0.
  EXPECT_EQ(out.text(), "Writing receiver program...\n"
                        "Writing block 0 ($00001000 - $00000FFF)...\n" +
                            Blank() + "Writing block 1 ($00000000 - $FFFFFFFF)...\n" + Blank() +
                            "\rDone. 0 bytes written.\n"
                            "Rebooting receiver.\n"
                            "Reconfiguring port to user baud rate: 38400 none-8-1\n");
}

TEST_F(ProgramTest, ImageWithoutDataAtZeroHasNoWriteBack) {
  DotXFile fw = NewDotX();
  const Bytes data = Pattern(10, 1);
  fw.AddBlock(0x2000, data);
  ASSERT_TRUE(ProgramReceiver(*mon, fw).has_value());
  EXPECT_EQ(tiny.writes, (std::vector<MemWrite>{{0x2000, data}}));
  EXPECT_EQ(tiny.resets, 1);
}

// The check must look at the whole image before the first write. The valid block at 0x1000 comes
// first in each image, so a check made block by block would already have sent it and the Sent()
// expectation after the loop would fail.
TEST_F(ProgramTest, ShortDataAtZeroIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::vector<size_t> blocksAtZero;
    size_t shortest;
  };
  const Case cases[] = {
      {"one byte", {1}, 1},
      {"seven bytes", {7}, 7},
      {"short after a long one", {100, 5}, 5},
      {"short before a long one", {5, 100}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DotXFile fw = NewDotX();
    fw.AddBlock(0x1000, Pattern(20, 0));
    for (size_t n : c.blocksAtZero) fw.AddBlock(0, Pattern(n, 9));
    auto ok = ProgramReceiver(*mon, fw);
    ASSERT_FALSE(ok.has_value());
    EXPECT_TRUE(ok.error().IsFormat());
    EXPECT_EQ(ok.error().text(), "image has only " + std::to_string(c.shortest) +
                                     " bytes at address 0; programming needs at least 8");
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(out.text(), "");
}

TEST_F(ProgramTest, FailedWriteStopsEverything) {
  DotXFile fw = NewDotX();
  fw.AddBlock(0, Pattern(16, 5));
  fw.AddBlock(0x1000, Pattern(600, 7));
  // failFrom counts writes from zero: write 0 is the 16-byte block, write 1 the record at 0x1000,
  // and write 2, at 0x10F4, is the first to fail.
  tiny.failFrom = 2;  // the second record of the second block
  auto ok = ProgramReceiver(*mon, fw);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error(), Error::Protocol("ack not received"));
  ASSERT_EQ(tiny.writes.size(), 2u);
  EXPECT_EQ(tiny.writes[0].bytes, WithHalt(Pattern(16, 5)));  // address 0 keeps the halt
  EXPECT_EQ(tiny.resets, 0);
  EXPECT_TRUE(mon->inMonitor);
  const std::string retry = "CmdWriteMemory: write failed: ack not received. Retrying.\n";
  // Progress is printed before its record is sent and counts that record in: 16 + 244 + 244 = 504
  // of 616 bytes. The failing record thus has its line, followed by one retry message for each of
  // two failed tries.
  EXPECT_TRUE(out.text().ends_with(ProgressLine(0x10F4, 16 + 488, 616) + retry + retry))
      << out.text();
  EXPECT_EQ(out.text().find("Done."), std::string::npos);
}

TEST_F(ProgramTest, FailedWriteBackDoesNotReboot) {
  DotXFile fw = NewDotX();
  fw.AddBlock(0, Pattern(8, 5));
  // The 8-byte block fits in write 0, so write 1 is the write-back. Memory then still holds the
  // halt pattern, which is why no reset may follow, although "Done." has already been printed.
  tiny.failFrom = 1;
  auto ok = ProgramReceiver(*mon, fw);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error(), Error::Protocol("ack not received"));
  EXPECT_EQ(tiny.writes, (std::vector<MemWrite>{{0, Bytes(kHaltPattern.begin(), kHaltPattern.end())}}));
  EXPECT_EQ(tiny.resets, 0);
  EXPECT_NE(out.text().find("\rDone. 8 bytes written.\n"), std::string::npos);
  EXPECT_EQ(out.text().find("Rebooting"), std::string::npos);
}

TEST_F(ProgramTest, NotInMonitorFailsAtTheFirstWrite) {
  mon->inMonitor = false;
  DotXFile fw = NewDotX();
  fw.AddBlock(0x100, Pattern(10, 0));
  auto ok = ProgramReceiver(*mon, fw);
  ASSERT_FALSE(ok.has_value());
  EXPECT_EQ(ok.error(), Error::Plain("receiver not in monitor"));
  // The progress line appears although nothing reaches the line, since it is printed before the
  // write finds that the receiver is not in the monitor.
  EXPECT_EQ(out.text(), "Writing receiver program...\n"
                        "Writing block 0 ($00000100 - $00000109)...\n" +
                            ProgressLine(0x100, 10, 10));
  EXPECT_TRUE(Sent().empty());
}

TEST(ProgramDummyTest, PausesOneMillisecondPerRecord) {
  StringOutput out;
  FakeSleeper sleeper;
  Monitor mon(Receiver::NewDummy(out), out, sleeper);
  mon.Dummy = true;
  ASSERT_TRUE(mon.StartMonitor().has_value());
  DotXFile fw = NewDotX();
  // An exact multiple of the 244-byte record size, so there are 100 full records and no short one
  // at the end.
  fw.AddBlock(0, Bytes(100 * 244, 0xA5));
  ASSERT_TRUE(ProgramReceiver(mon, fw).has_value());
  EXPECT_EQ(sleeper.calls(), 101);  // 100 records and the reset's wait
  EXPECT_EQ(sleeper.total_ms(), 100 + 2000);
}

// ---- Capture ----

class CaptureTest : public MonitorFixture {
 protected:
  void SetUp() override {
    MonitorFixture::SetUp();
    tiny.Attach(line);
    SetSegments(0x010000, 0x010400, 0x100000, 0x100100);
    tiny.Store(0x010000, Pattern(0x400, 3));
    tiny.Store(0x100000, Pattern(0x100, 200));
  }
  // Writes the segment table at 0x1F0: start and end of segment 1, then of segment 2, as
  // big-endian 32-bit values. These 16 bytes are padded with zeros to 58. The ends are exclusive,
  // so an end of 0x010400 makes 0x0103FF the last byte captured.
  void SetSegments(uint32_t s1, uint32_t e1, uint32_t s2, uint32_t e2) {
    Bytes config;
    for (uint32_t v : {s1, e1, s2, e2}) {
      Bytes b = Be32(v);
      config.insert(config.end(), b.begin(), b.end());
    }
    config.resize(58, 0);
    tiny.Store(0x1F0, config);
  }
  TinyMonitor tiny;
};

TEST_F(CaptureTest, RegisterBlocksThenBothSegments) {
  // Both receiver types must give the same four blocks in the same order: two small register
  // blocks, then the segments. Block end addresses are inclusive, unlike the ends in the segment
  // table.
  for (ReceiverType family : {ReceiverType4000, ReceiverType4400}) {
    SCOPED_TRACE(family);
    mon->receiverType = family;
    auto fw = CaptureReceiverFirmware(*mon);
    ASSERT_TRUE(fw.has_value()) << fw.error().text();
    EXPECT_EQ(fw->DataBusWidth, 16);
    EXPECT_EQ(fw->DataWidthBase, 8);
    EXPECT_EQ(fw->ProductionFlag, 0);
    EXPECT_EQ(fw->HeaderText, "");
    EXPECT_EQ(fw->TransferAddress, 0u);
    ASSERT_EQ(fw->Blocks.size(), 4u);
    const Block& b = fw->Blocks[0];
    EXPECT_EQ(std::tuple(b.StartAddr, b.EndAddr, b.Bytes),
              std::tuple(0xFFFA54u, 0xFFFA57u, Bytes{0x70, 0x07, 0x78, 0x71}));
    const Block& c = fw->Blocks[1];
    EXPECT_EQ(std::tuple(c.StartAddr, c.EndAddr, c.Bytes),
              std::tuple(0xFFFA46u, 0xFFFA47u, Bytes{0x03, 0xF5}));
    const Block& s1 = fw->Blocks[2];
    EXPECT_EQ(std::tuple(s1.StartAddr, s1.EndAddr, s1.Bytes),
              std::tuple(0x010000u, 0x0103FFu, Pattern(0x400, 3)));
    const Block& s2 = fw->Blocks[3];
    EXPECT_EQ(std::tuple(s2.StartAddr, s2.EndAddr, s2.Bytes),
              std::tuple(0x100000u, 0x1000FFu, Pattern(0x100, 200)));
  }
  EXPECT_EQ(out.text(), "");
}

// Equal start and end is a valid range. The block is kept with no bytes and an end one below its
// start, so segment 2 stays at index 3.
TEST_F(CaptureTest, EmptySegmentGivesAnEmptyBlock) {
  SetSegments(0x2000, 0x2000, 0x100000, 0x100010);
  auto fw = CaptureReceiverFirmware(*mon);
  ASSERT_TRUE(fw.has_value()) << fw.error().text();
  EXPECT_EQ(fw->Blocks[2].StartAddr, 0x2000u);
  EXPECT_EQ(fw->Blocks[2].EndAddr, 0x1FFFu);
  EXPECT_TRUE(fw->Blocks[2].Bytes.empty());
}

TEST_F(CaptureTest, BadSegmentRangesAreRefusedBeforeReading) {
  struct Case {
    uint32_t s1, e1, s2, e2;
    const char* error;
  };
  // The cases are an end before the start, an end one past the limit of 0x1000000, and a range
  // that lies wholly above that limit.
  const Case cases[] = {
      {0x400, 0x100, 0x100000, 0x100100,
       "code segment 1 has a bad range: start 0x000400, end 0x000100"},
      {0, 0x400, 0xFFFF00, 0x1000001,
       "code segment 2 has a bad range: start 0xFFFF00, end 0x1000001"},
      {0, 0x400, 0xFFFFFFF0, 0xFFFFFFFF,
       "code segment 2 has a bad range: start 0xFFFFFFF0, end 0xFFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SetSegments(c.s1, c.e1, c.s2, c.e2);
    // Sent() keeps growing over the cases, so only the difference shows what this capture sent.
    const size_t before = Sent().size();
    auto fw = CaptureReceiverFirmware(*mon);
    ASSERT_FALSE(fw.has_value());
    EXPECT_EQ(fw.error().text(), c.error);
    EXPECT_EQ(Sent().size() - before, 4u);  // only the identification reads
  }
  // A segment that ends exactly at the top of the address space is fine.
  SetSegments(0, 0x10, 0xFFFFF0, 0x1000000);
  EXPECT_TRUE(CaptureReceiverFirmware(*mon).has_value());
}

TEST_F(CaptureTest, SegmentReadOfTheWrongSizeIsAnError) {
  // Segment 2 has 256 bytes and is read as 244 + 12. The override answers the second read with 5
  // bytes, which makes 244 + 5 = 249.
  tiny.readOverrides[0x100000 + 244] = Bytes(5, 0);
  auto fw = CaptureReceiverFirmware(*mon);
  ASSERT_FALSE(fw.has_value());
  EXPECT_EQ(fw.error().text(), "read of code segment 2 returned 249 of 256 bytes");
}

// The progress hook sees the segments' bytes grow to their total and
// changes nothing on the line: the same requests as a capture without it.
TEST_F(CaptureTest, ProgressHookLeavesTheExchangesAlone) {
  SetSegments(0x010000, 0x010000 + 10000, 0x100000, 0x100100);
  tiny.Store(0x010000, Pattern(10000, 7));
  auto plain = CaptureReceiverFirmware(*mon);
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  const std::vector<Bytes> sent_plain = Sent();
  std::vector<std::pair<uint64_t, uint64_t>> heard;
  auto hooked = CaptureReceiverFirmware(
      *mon, [&](uint64_t done, uint64_t total) { heard.emplace_back(done, total); });
  ASSERT_TRUE(hooked.has_value()) << hooked.error().text();
  const std::vector<Bytes> sent_all = Sent();
  EXPECT_EQ(std::vector<Bytes>(sent_all.begin() + static_cast<long>(sent_plain.size()), sent_all.end()),
            sent_plain);
  EXPECT_EQ(hooked->Blocks[2].Bytes, plain->Blocks[2].Bytes);
  ASSERT_GE(heard.size(), 3u);
  EXPECT_EQ(heard.front(), (std::pair<uint64_t, uint64_t>(0, 10256)));
  EXPECT_EQ(heard.back(), (std::pair<uint64_t, uint64_t>(10256, 10256)));
  for (size_t i = 1; i < heard.size(); ++i) EXPECT_GT(heard[i].first, heard[i - 1].first);
  EXPECT_EQ(out.text(), "");
}

TEST_F(CaptureTest, FailsOutsideMonitorMode) {
  mon->inMonitor = false;
  EXPECT_EQ(CaptureReceiverFirmware(*mon).error(), Error::Plain("receiver not in monitor"));
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace quern

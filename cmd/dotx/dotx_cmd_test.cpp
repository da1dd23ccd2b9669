// Transcripts of the dotx program on image files written into a scratch
// folder, on every system.
#include "cmd/dotx/dotx_cmd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/strings.h"
#include "dotx/convert.h"
#include "dotx/dotx.h"
#include "tests/kit/files.h"
#include "tests/kit/firmware.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Fill(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

class DotxCmdTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // Writes the image (which recomputes its checksum words) to dir/name.
  std::string Save(const std::string& name, DotXFile image) {
    VectorWriter out;
    EXPECT_TRUE(image.WriteDotX(out).has_value());
    return SaveBytes(name, out.bytes());
  }
  std::string SaveBytes(const std::string& name, const Bytes& bytes) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(kit::WriteFileBytes(path, bytes).has_value());
    return path;
  }

  int Run(std::vector<std::string> args, const std::string& in = "") {
    out_.Clear();
    err_.Clear();
    MemoryReader stdin_reader(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
    return RunDotx(args, stdin_reader, out_, err_);
  }
  std::string Text(const std::string& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error().text() + ">";
  }
  // The names in the folder, sorted.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  kit::ScratchDir scratch_{"dotx"};
  std::string dir_ = scratch_.path();
  StringOutput out_;
  StringOutput err_;
};

TEST_F(DotxCmdTest, InfoTranscript) {
  DotXFile image = NewDotX();
  image.HeaderText = "FW\t1";
  image.ProductionFlag = 1;
  image.TransferAddress = 0x00FF0010;
  image.AddBlock(0, Fill(500, 0));
  image.AddBlock(0x40000, Fill(11, 0));
  image.AddBlock(0x50000, {});
  std::string path = Save("a.X", image);
  // Make block 0's stored checksum word stale after writing.
  Bytes file = *ReadWholeFile(path);
  file[28 + 3 * 8 + 500 - 12] ^= 0xFF;  // third record's first byte
  SaveBytes("a.X", file);

  ASSERT_EQ(Run({"info", path}), 0);
  EXPECT_EQ(err_.text(), "");
  uint32_t sum = *image.Blocks[0].CalculateChecksum();
  EXPECT_EQ(out_.text(),
            path + "\n" +
                "  header text       \"FW\\t1\"\n"
                "  production flag   1\n"
                "  transfer address  00FF0010\n"
                "  bus width         16 (width base 8)\n"
                "  blocks            2\n"
                "\n"
                "  block  start     end            bytes  stored    computed\n" +
                Sprintf("      0  00000000  000001F3         500  %08X  %08X  MISMATCH\n",
                        sum ^ 0xFF000000, sum) +
                "      1  00040000  0004000A          11  -         -         (under 12 bytes, "
                "no checksum word)\n"
                "\n"
                "  total             511 bytes\n"
                "  checksum words    1 MISMATCH\n"
                "  address 0         ok (8 bytes or more, as programming needs)\n"
                "  receiver memory   ok (every byte within 00000000-00FFFFFF)\n");
}

constexpr const char* kOk = "  address 0         ok (8 bytes or more, as programming needs)\n";
constexpr const char* kNone =
    "  address 0         none (written without the halt-pattern protection)\n";
constexpr const char* kShort =
    "  address 0         SHORT (under 8 bytes; programming refuses the image)\n";

constexpr const char* kInMemory = "  receiver memory   ok (every byte within 00000000-00FFFFFF)\n";

// What programming makes of address 0, and whether the receiver's 24-bit
// bus would put any byte over low memory.
TEST_F(DotxCmdTest, InfoAddressZeroAndReceiverMemory) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> blocks;  // address, size
    const char* zero;
    std::string memory;
  } cases[] = {
      {"no block at 0", {{0x100, 20}}, kNone, kInMemory},
      {"7 bytes at 0", {{0, 7}}, kShort, kInMemory},
      {"8 bytes at 0", {{0, 8}}, kOk, kInMemory},
      {"a later 4-byte block at 0", {{0, 300}, {0, 4}}, kShort, kInMemory},
      {"the last 8 bytes of memory", {{0xFFFFF8, 8}}, kNone, kInMemory},
      {"4 bytes at 01000008, after a block in memory", {{0, 16}, {0x01000008, 4}}, kOk,
       "  receiver memory   PAST THE END (block 1, 01000008-0100000B, reaches past 00FFFFFF; "
       "programming refuses the image)\n"},
      {"a block running past 00FFFFFF", {{0xFFFFF0, 32}, {0x02000000, 4}}, kNone,
       "  receiver memory   PAST THE END (block 0, 00FFFFF0-0100000F, reaches past 00FFFFFF; "
       "programming refuses the image)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DotXFile image = NewDotX();
    for (auto [addr, n] : c.blocks) image.AddBlock(addr, Fill(n, 1));
    ASSERT_EQ(Run({"info", Save("z.X", image)}), 0);
    EXPECT_TRUE(out_.text().ends_with(c.zero + c.memory)) << out_.text();
  }
}

TEST_F(DotxCmdTest, InfoOfAnImageWithoutBlocks) {
  ASSERT_EQ(Run({"info", Save("e.X", NewDotX())}), 0);
  EXPECT_EQ(out_.text(), dir_ + "/e.X\n" +
                             "  header text       \"\"\n"
                             "  production flag   0\n"
                             "  transfer address  00000000\n"
                             "  bus width         16 (width base 8)\n"
                             "  blocks            0\n"
                             "\n"
                             "  total             0 bytes\n" +
                             kNone + kInMemory);
}

TEST_F(DotxCmdTest, DiffSameMemoryWithDifferentCuts) {
  DotXFile a = NewDotX();
  a.AddBlock(0x1000, Fill(600, 7));
  ASSERT_TRUE(a.Blocks[0].UpdateChecksum().has_value());  // as writing the file will
  std::string pa = Save("a.X", a);
  const Bytes& mem = a.Blocks[0].Bytes;

  // The same memory in three blocks out of order, records cut at 100 bytes,
  // and a block that a later, overlapping block overwrites. It is written
  // record by record, since the writer would give each block its own
  // checksum word.
  DotXFile b = NewDotX();
  b.AddBlock(0x1100, Bytes(mem.begin() + 0x100, mem.end()));
  b.AddBlock(0x1000, Bytes(mem.begin(), mem.begin() + 0x100));
  b.AddBlock(0x1200, Bytes(88, 0xEE));
  b.AddBlock(0x1200, Bytes(mem.begin() + 0x200, mem.end()));
  VectorWriter w;
  ASSERT_TRUE(NewDotX().WriteDotX(w).has_value());
  for (const Block& blk : b.Blocks) {
    auto records = blk.ToRecords(100);
    ASSERT_TRUE(records.has_value());
    for (const DataRecord& rec : *records) ASSERT_TRUE(rec.Write(w).has_value());
  }
  std::string pb = SaveBytes("b.X", w.bytes());

  ASSERT_EQ(Run({"diff", pa, pb}), 0) << out_.text() << err_.text();
  EXPECT_EQ(out_.text(), pa + " and " + pb + " hold the same memory (600 bytes)\n");
  EXPECT_EQ(err_.text(), "");
}

TEST_F(DotxCmdTest, DiffReportsDifferencesAndOneSidedRanges) {
  DotXFile a = NewDotX();
  a.AddBlock(0x0, Fill(8, 0));       // 00000000-00000007, too small for a checksum
  a.AddBlock(0x100, Fill(10, 0x40));  // 00000100-00000109
  a.AddBlock(0xFFFFFFFC, Fill(6, 0x80));  // wraps: FFFFFFFC-FFFFFFFF and 0-1
  DotXFile b = NewDotX();
  b.AddBlock(0x0, Fill(4, 0));
  Bytes mid = Fill(10, 0x40);
  mid[2] = 0, mid[3] = 0, mid[7] = 0;
  b.AddBlock(0x104, Bytes(mid.begin() + 4, mid.end()));
  b.AddBlock(0x100, Bytes(mid.begin(), mid.begin() + 4));
  b.AddBlock(0x200, Fill(3, 0));
  std::string pa = Save("a.X", a), pb = Save("b.X", b);

  ASSERT_EQ(Run({"diff", pa, pb}), 1);
  EXPECT_EQ(err_.text(), "");
  // Bytes 0-1 come from a's wrapping block, so they differ from b's 00 01.
  EXPECT_EQ(out_.text(),
            "00000000-00000001           2 bytes  differ\n"
            "00000004-00000007           4 bytes  only in " + pa + "\n" +
            "00000102-00000103           2 bytes  differ\n"
            "00000107-00000107           1 byte   differ\n"
            "00000200-00000202           3 bytes  only in " + pb + "\n" +
            "FFFFFFFC-FFFFFFFF           4 bytes  only in " + pa + "\n" +
            pa + " and " + pb + " differ: 5 bytes differ, 8 only in " + pa + ", 3 only in " +
            pb + "\n");
}

TEST_F(DotxCmdTest, ErrorsAndExitStatuses) {
  std::string good = Save("good.X", NewDotX());
  std::string bad_magic = SaveBytes("magic.X", Bytes{0x82, 0x05, 0x38});
  std::string truncated = SaveBytes("short.X", Bytes(20, 0x04));
  std::string empty = SaveBytes("empty.X", {});
  std::string missing = dir_ + "/missing.X";
  std::string hex = SaveBytes("fw.hex", Bytes{':', '0', '0', '0', '0', '0', '0', '0', '1', 'F', 'F'});
  // A record past 0xFFFFFFFF: 8 bytes at FFFFFFFC (Length 13, DataBytes 8).
  Bytes past_top(28, 0);
  past_top[1] = 0x04;
  past_top[19] = 7;
  for (uint8_t b : {0, 13, 0, 8, 0xFF, 0xFC, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}) past_top.push_back(b);
  std::string past = SaveBytes("past.X", past_top);
  // Two records, 4 bytes at FFFFFFFC and 4 at 0, that would make one block
  // wrapping round to address 0.
  Bytes wrap_top(28, 0);
  wrap_top[1] = 0x04;
  wrap_top[19] = 7;
  for (uint8_t b : {0, 9, 0, 4, 0xFF, 0xFC, 0xFF, 0xFF, 1, 2, 3, 4, 0, 9, 0, 4, 0, 0, 0, 0, 5, 6, 7, 8}) {
    wrap_top.push_back(b);
  }
  std::string wrap = SaveBytes("wrap.X", wrap_top);
  // The same as a .X writer cuts a block of 260 bytes at FFFFFF0C: 244
  // bytes to FFFFFFFF, then 16 at 0.
  DotXFile cut_image = NewDotX();
  cut_image.AddBlock(0u - 244u, Bytes(260, 1));
  std::string cut = Save("cut.X", cut_image);
  std::string srec = SaveBytes("fw.dump", Bytes{'S', '9', '0', '3', '0', '0', '0', '0', 'F', 'C'});
  // The system's reasons come from the file seam, whose own tests pin them.
  const std::string missing_error = ReadWholeFile(missing).error().text();
  const std::string folder_error = ReadWholeFile(dir_).error().text();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_first_line;
    bool usage;  // the pointer to the help follows the error line
  } cases[] = {
      {{"info", bad_magic}, 1, "dotx: " + bad_magic + ": not a .X image (bad header magic)", false},
      {{"info", truncated}, 1, "dotx: " + truncated + ": not a whole .X image (unexpected EOF)",
       false},
      {{"info", empty}, 1, "dotx: " + empty + ": not a whole .X image (EOF)", false},
      {{"info", missing}, 1, "dotx: " + missing_error, false},
      {{"info", dir_}, 1, "dotx: " + folder_error, false},
      {{"diff", good, missing}, 2, "dotx: " + missing_error, false},
      {{"diff", bad_magic, good}, 2, "dotx: " + bad_magic + ": not a .X image (bad header magic)",
       false},
      {{"info", hex}, 1, "dotx: " + hex + ": not a .X image; convert it first with dotx convert",
       false},
      {{"info", past}, 1,
       "dotx: " + past + ": record at offset 28: 8 bytes at FFFFFFFC run past address FFFFFFFF",
       false},
      {{"info", wrap}, 1,
       "dotx: " + wrap + ": record at offset 40: 4 bytes at 00000000 go on from the block at "
                         "FFFFFFFC past address FFFFFFFF",
       false},
      {{"info", cut}, 1,
       "dotx: " + cut + ": record at offset 280: 16 bytes at 00000000 go on from the block at "
                        "FFFFFF0C past address FFFFFFFF",
       false},
      {{"diff", good, srec}, 2,
       "dotx: " + srec + ": not a .X image; convert it first with dotx convert", false},
      {{}, 2, "dotx: no command given", true},
      {{"info"}, 2, "dotx: info takes one file", true},
      {{"diff", good}, 2, "dotx: diff takes two files", true},
      {{"show", good}, 2, "dotx: unknown command \"show\"", true},
      {{"info", "-x", good}, 2, "dotx: unknown option -x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err_first_line);
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_EQ(out_.text(), "");
    size_t nl = err_.text().find('\n');
    EXPECT_EQ(err_.text().substr(0, nl), c.err_first_line);
    EXPECT_EQ(err_.text().substr(nl + 1), c.usage ? "run 'dotx -h' for help\n" : "");
  }
}

TEST_F(DotxCmdTest, HelpInEveryDashStyle) {
  for (std::string h : {"-h", "--h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(Run({h}), 0);
    EXPECT_TRUE(out_.text().starts_with("Usage: dotx info FILE\n"));
    EXPECT_NE(out_.text().find("checksum word"), std::string::npos);
    EXPECT_EQ(err_.text(), "");
  }
  // "--" ends the options, so a file may be named like one.
  Save("-h", NewDotX());
  std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_);
  EXPECT_EQ(Run({"info", "--", "-h"}), 0);
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(out_.text().starts_with("-h\n")) << err_.text();
}

// A 16-byte image at 0x1000 with transfer address 0x1010, as Intel HEX.
constexpr char kHex[] =
    ":10100000000102030405060708090A0B0C0D0E0F68\n"
    ":0400000500001010D7\n"
    ":00000001FF\n";

TEST_F(DotxCmdTest, ConvertPicksFormatsByNameOrFlag) {
  std::string hex = SaveBytes("in.hex", Bytes(kHex, kHex + sizeof kHex - 1));
  ASSERT_EQ(Run({"convert", hex, dir_ + "/out.s19"}), 0) << err_.text();
  EXPECT_EQ(out_.text() + err_.text(), "");
  EXPECT_EQ(Text(dir_ + "/out.s19"),
            "S0030000FC\n"
            "S1131000000102030405060708090A0B0C0D0E0F64\n"
            "S5030001FB\n"
            "S9031010DC\n");

  // Flags name formats that the names do not; - is standard input or output.
  ASSERT_EQ(Run({"convert", "-from", "ihex", "-to=bin", "-range", "0x0FFE-4098", "-fill", "0",
                 "-", "-"},
                kHex),
            0)
      << err_.text();
  EXPECT_EQ(out_.text(), std::string("\0\0\0\1\2", 5));

  // Into .X and out again: the block and the transfer address survive, and
  // the block's checksum word (0x00010203 over the 16 bytes) is set when
  // asked, not otherwise.
  ASSERT_EQ(Run({"convert", hex, dir_ + "/fw.X"}), 1);
  EXPECT_EQ(err_.text(), "dotx: block 0 (00001000-0000100F): checksum word at 00001004 would change "
                         "data 04050607 to 00010203; use -set-checksums to set it\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/fw.X"));
  ASSERT_EQ(Run({"convert", "-set-checksums", hex, dir_ + "/fw.X"}), 0) << err_.text();
  ASSERT_EQ(Run({"convert", "-to", "ihex", dir_ + "/fw.X", "-"}), 0) << err_.text();
  EXPECT_EQ(out_.text(),
            ":10100000000102030001020308090A0B0C0D0E0F78\n"
            ":0400000500001010D7\n"
            ":00000001FF\n");
}

TEST_F(DotxCmdTest, ConvertErrors) {
  std::string hex = SaveBytes("in.hex", Bytes(kHex, kHex + sizeof kHex - 1));
  std::string bad = SaveBytes("bad.hex", Bytes{':', '0', '0', '0', '0', '0', '0', '0', '1', '0',
                                               '0', '\n'});
  std::string txt = SaveBytes("in.txt", {});
  std::string out = dir_ + "/out.bin";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_first_line;
  } cases[] = {
      {{"convert", hex}, 2, "dotx: convert takes two files, IN and OUT"},
      {{"convert", txt, out}, 2, "dotx: cannot tell the format of " + txt + " from its name; give -from"},
      {{"convert", hex, dir_ + "/out"}, 2,
       "dotx: cannot tell the format of " + dir_ + "/out from its name; give -to"},
      {{"convert", "-", out}, 2, "dotx: give -from when IN is -"},
      {{"convert", "-from", "hex", hex, out}, 2,
       "dotx: invalid value \"hex\" for flag -from: want x, bin, ihex or srec"},
      {{"convert", "-fill", "256", hex, out}, 2,
       "dotx: invalid value \"256\" for flag -fill: above 0xFF"},
      {{"convert", "-range", "9-8", hex, out}, 2,
       "dotx: invalid value \"9-8\" for flag -range: END is below START"},
      {{"convert", "-base", "0x10", hex, out}, 2, "dotx: -base applies to bin input, not ihex"},
      {{"convert", "-fill", "0", hex, dir_ + "/o.X"}, 2, "dotx: -fill applies to bin output, not x"},
      {{"convert", "-set-checksums", hex, out}, 2, "dotx: -set-checksums applies to x output, not bin"},
      {{"info", "-set-checksums", hex}, 2, "dotx: -set-checksums applies to convert only"},
      {{"convert", SaveBytes("empty.hex", {}), out}, 1, "dotx: " + dir_ + "/empty.hex: empty file, no Intel HEX records"},
      {{"info", "-to", "x", hex}, 2, "dotx: -to applies to convert only"},
      {{"convert", hex, hex}, 2, "dotx: " + hex + " and " + hex + " are the same file"},
      {{"convert", bad, out}, 1, "dotx: " + bad + ":1: bad checksum: stored 00, computed FF"},
      {{"convert", "-from", "srec", "-", out}, 1, "dotx: standard input: empty file, no S-records"},
      {{"convert", dir_ + "/none.hex", out}, 1,
       "dotx: " + ReadWholeFile(dir_ + "/none.hex").error().text()},
      {{"convert", hex, dir_ + "/no/dir/out.bin"}, 1, ""},  // the seam's error, checked below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err_first_line);
    EXPECT_EQ(Run(c.args), c.status);
    EXPECT_EQ(out_.text(), "");
    const std::string first = err_.text().substr(0, err_.text().find('\n'));
    if (c.err_first_line.empty()) {
      EXPECT_TRUE(first.starts_with("dotx: create " + dir_ + "/no/dir/out.bin: ")) << first;
    } else {
      EXPECT_EQ(first, c.err_first_line);
    }
    EXPECT_EQ(err_.text().find("\nrun 'dotx -h' for help\n") != std::string::npos, c.status == 2);
    EXPECT_EQ(err_.text().find("Usage:"), std::string::npos);
  }
  // Nothing was written: no output file, no temporary file.
  EXPECT_EQ(Names(), (std::vector<std::string>{"bad.hex", "empty.hex", "in.hex", "in.txt"}));
}

// An endless stream of zeros, as /dev/zero reads: its size is never known.
class EndlessZeros : public ByteReader {
 public:
  Result<size_t> Read(std::span<uint8_t> buffer) override {
    std::fill(buffer.begin(), buffer.end(), 0);
    read_ += buffer.size();
    return buffer.size();
  }
  std::optional<uint64_t> Remaining() const override { return std::nullopt; }
  uint64_t read_ = 0;
};

// A small input never makes a huge output: raw binary output spans at most
// the receiver's 16 MiB (refused before OUT is opened), and raw binary input
// is refused as soon as it runs past that memory from its load address.
TEST_F(DotxCmdTest, RawBinaryNeverSpansMoreThanTheReceiversMemory) {
  // 56 bytes of Intel HEX: two bytes at 0 and two at FFFFFFF0.
  const std::string far = SaveBytes("far.hex", [] {
    const std::string t = ":02000000AABB99\n:02000004FFFFFC\n:02FFF000CCDD66\n:00000001FF\n";
    return Bytes(t.begin(), t.end());
  }());
  DotXFile two = NewDotX();
  two.AddBlock(0, Fill(16, 0));
  two.AddBlock(0x01000000, Fill(4, 0));
  const std::string x = Save("two.X", two);
  const std::string out = dir_ + "/out.bin";
  const std::string advice = "more than the receiver's memory of 16777216 bytes; give the addresses to "
                             "write with -range START-END\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"convert", far, out}, "dotx: raw binary output would span 00000000-FFFFFFF1 (4294967282 bytes), " + advice},
      {{"convert", x, out}, "dotx: raw binary output would span 00000000-01000003 (16777220 bytes), " + advice},
      {{"convert", "-range", "0-0x1000000", x, out},
       "dotx: raw binary output would span 00000000-01000000 (16777217 bytes), " + advice},
      {{"convert", "-to", "bin", x, "-"},
       "dotx: raw binary output would span 00000000-01000003 (16777220 bytes), " + advice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_EQ(err_.text(), c.err);
    EXPECT_EQ(out_.text(), "");
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"far.hex", "two.X"}));
  // Within the memory, it is written.
  ASSERT_EQ(Run({"convert", "-range", "0xFFFFFFF0-0xFFFFFFFF", far, out}), 0) << err_.text();
  EXPECT_EQ(Text(out), "\xCC\xDD" + std::string(14, '\xFF'));
  ASSERT_EQ(Run({"convert", "-range", "0-0xFFFFFF", x, out}), 0) << err_.text();

  // Raw binary input: a file is judged by its size, before it is read; a
  // stream as soon as it runs past the memory.
  const std::string full = SaveBytes("full.bin", Bytes(kReceiverMemorySize, 0x5A));
  ASSERT_EQ(Run({"convert", "-set-checksums", full, dir_ + "/full.X"}), 0) << err_.text();
  EXPECT_EQ(Run({"convert", "-base", "1", full, dir_ + "/one.X"}), 1);
  EXPECT_EQ(err_.text(), "dotx: " + full + ": data runs past address 00FFFFFF, the end of the receiver's memory\n");
  EXPECT_EQ(Run({"convert", "-base", "0x1000000", SaveBytes("a.bin", {1}), dir_ + "/a.X"}), 1);
  EXPECT_EQ(err_.text(), "dotx: " + dir_ + "/a.bin: data runs past address 00FFFFFF, the end of the receiver's memory\n");
  EndlessZeros zeros;
  StringOutput out_text, err_text;
  EXPECT_EQ(RunDotx(std::vector<std::string>{"convert", "-from", "bin", "-", dir_ + "/zero.X"}, zeros,
                    out_text, err_text),
            1);
  EXPECT_EQ(err_text.text(), "dotx: standard input: data runs past address 00FFFFFF, the end of the receiver's memory\n");
  EXPECT_LE(zeros.read_, kReceiverMemorySize + 64 * 1024);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.bin", "far.hex", "full.X", "full.bin", "out.bin", "two.X"}));
}

// The patch workflow: a code segment out as binary, a byte patched, back
// into .X only when the checksum word is asked for.
TEST_F(DotxCmdTest, PatchedBinaryBackIntoDotXWithSetChecksums) {
  DotXFile image = NewDotX();
  image.AddBlock(0, Fill(64, 1));
  std::string saved = Save("saved.X", image);
  const std::string bin = dir_ + "/code1.bin", x = dir_ + "/code1.X";
  ASSERT_EQ(Run({"convert", "-range", "0-63", saved, bin}), 0) << err_.text();
  // Unchanged, it goes back as it was, word and all.
  ASSERT_EQ(Run({"convert", bin, x}), 0) << err_.text();
  EXPECT_EQ(Text(x), Text(saved));
  const std::string unpatched = Text(bin);
  Bytes patched(unpatched.begin(), unpatched.end());
  patched[3] ^= 0xFF;
  SaveBytes("code1.bin", patched);
  EXPECT_EQ(Run({"convert", bin, x}), 1);
  EXPECT_TRUE(err_.text().starts_with("dotx: block 0 (00000000-0000003F): checksum word at 00000034 "
                                      "would change data "))
      << err_.text();
  ASSERT_EQ(Run({"convert", "--set-checksums", bin, x}), 0) << err_.text();
  ASSERT_EQ(Run({"info", x}), 0);
  EXPECT_NE(out_.text().find("  ok\n"), std::string::npos) << out_.text();
  EXPECT_EQ(out_.text().find("MISMATCH"), std::string::npos) << out_.text();
}

// A conversion that fails leaves an existing OUT as it was, and no temporary
// file beside it.
TEST_F(DotxCmdTest, FailedConversionLeavesTheOldOutput) {
  std::string truncated = SaveBytes("in.hex", Bytes(kHex, kHex + 44));  // no end record
  std::string out = SaveBytes("out.X", Bytes{1, 2, 3});
  EXPECT_EQ(Run({"convert", truncated, out}), 1);
  EXPECT_EQ(err_.text(), "dotx: " + truncated + ": no end-of-file record\n");
  EXPECT_EQ(Text(out), "\1\2\3");
  EXPECT_EQ(Names(), (std::vector<std::string>{"in.hex", "out.X"}));
}

// dotx info > /dev/full once printed nothing and exited 0.
TEST_F(DotxCmdTest, FailedWriteOfStandardOutputIsAnError) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
  FileOutput out(full, "standard output");
  std::string x = Save("a.X", NewDotX());
  MemoryReader no_input({});
  for (auto [args, status] : {std::pair{std::vector<std::string>{"info", x}, 1},
                              std::pair{std::vector<std::string>{"diff", x, x}, 2},
                              std::pair{std::vector<std::string>{"convert", "-to", "bin", x, "-"}, 1}}) {
    err_.Clear();
    EXPECT_EQ(DotxMain(args, no_input, out, err_), status) << args[0];
    EXPECT_EQ(err_.text(), "dotx: write standard output: No space left on device\n") << args[0];
  }
  std::fclose(full);
}

}  // namespace
}  // namespace quern

namespace quern {
namespace {

// -base, -range and -fill take quern -b's numbers; a bad one names the
// reason as quern's parser does, one too large the option's limit.
TEST_F(DotxCmdTest, NumbersTakeTheSyntaxOfQuernsRate) {
  std::string bin = SaveBytes("in.bin", Bytes{0xAB});
  ASSERT_EQ(Run({"convert", "-base", "0b10000", "-to", "ihex", bin, "-"}), 0) << err_.text();
  EXPECT_TRUE(out_.text().starts_with(":01001000AB44\n")) << out_.text();  // 0xAB at 0x10
  const std::string hex = SaveBytes("in.hex", Bytes(kHex, kHex + sizeof kHex - 1));
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"convert", "-fill", "0x", hex, "-"}, "dotx: invalid value \"0x\" for flag -fill: parse error"},
      {{"convert", "-fill", "0o400", hex, "-"}, "dotx: invalid value \"0o400\" for flag -fill: above 0xFF"},
      {{"convert", "-fill", "-1", hex, "-"},
       "dotx: invalid value \"-1\" for flag -fill: value out of range"},
      {{"convert", "-range", "0x10-09", hex, "-"},
       "dotx: invalid value \"0x10-09\" for flag -range: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    out_.Clear();
    err_.Clear();
    EXPECT_EQ(Run(c.args), 2);
    EXPECT_EQ(err_.text(), c.err + "\nrun 'dotx -h' for help\n");
  }
}

}  // namespace
}  // namespace quern

// Replays hand-made malformed Intel HEX and S-record files through the
// fuzzers' body, so that the ordinary test run covers what the fuzzers check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "dotx/text_fuzz_body.h"

namespace quern {
namespace {

// Builds a file that exercises the address handling. The 70 bytes at 0x1FFE0 cross the 64 KiB
// boundary at 0x20000, the second block lies below the first, and the transfer address needs 24
// bits.
std::string Written(ImageFormat format) {
  DotXFile image = NewDotX();
  image.TransferAddress = 0x00FF0010;
  std::vector<uint8_t> a(70), b(5, 0xEE);
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
  image.AddBlock(0x1FFE0, a);
  image.AddBlock(0x100, b);
  VectorWriter out;
  EXPECT_TRUE(WriteImage(image, format, {}, out).has_value());
  return std::string(out.bytes().begin(), out.bytes().end());
}

bool Fuzz(ImageFormat format, const std::string& text) {
  return FuzzReadTextImage(format, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

TEST(TextFuzzBodyTest, EveryTruncationOfAValidFile) {
  for (ImageFormat format : {ImageFormat::kIntelHex, ImageFormat::kSRecord}) {
    const std::string full = Written(format);
    // Runs up to the full length, so the uncut file is tested as well.
    for (size_t len = 0; len <= full.size(); ++len) {
      // Intel HEX reads only whole, S-records whenever the cut falls at the
      // end of a line (its line end cut or not).
      const bool at_line_end =
          len > 0 && (full[len - 1] == '\n' || (len < full.size() && full[len] == '\n'));
      // The end-of-file record is the last line of the Intel HEX text, so the only cut it survives
      // is the loss of the final line feed.
      const bool reads = format == ImageFormat::kSRecord ? at_line_end : len + 1 >= full.size();
      EXPECT_EQ(Fuzz(format, full.substr(0, len)), reads) << static_cast<int>(format) << " " << len;
    }
  }
}

// Apart from the flaw or limit a case is named for, its records should be well formed, or it would
// be rejected for another reason. "S3 past the top" has a correct checksum (the sum's low byte 68
// gives 97), so its second data byte, which has no address left, is what makes it fail. The text
// with a NUL is built with an explicit length of 13, since a plain C string would end at the NUL.
TEST(TextFuzzBodyTest, MalformedFiles) {
  struct Case {
    const char* name;
    ImageFormat format;
    std::string text;
    bool reads;
  } cases[] = {
      {"hex: empty", ImageFormat::kIntelHex, "", false},
      {"hex: only blank lines", ImageFormat::kIntelHex, "\n\r\n\n", false},
      {"hex: CR alone", ImageFormat::kIntelHex, ":00000001FF\r", true},
      {"hex: NUL in a line", ImageFormat::kIntelHex, std::string(":00000001FF\0\n", 13), false},
      {"hex: 255 data bytes", ImageFormat::kIntelHex,
       ":FF000000" + std::string(510, '0') + "01\n:00000001FF\n", true},
      {"hex: count says more than the line holds", ImageFormat::kIntelHex, ":FF00000000\n", false},
      {"hex: data ending at FFFFFFFF", ImageFormat::kIntelHex,
       ":02000004FFFFFC\n:01FFFF00AA57\n:00000001FF\n", true},
      {"hex: a long line", ImageFormat::kIntelHex, ":" + std::string(70000, 'F') + "\n", false},
      {"srec: start record only", ImageFormat::kSRecord, "S9030000FC\n", true},
      {"srec: S3 at the top", ImageFormat::kSRecord, "S306FFFFFFFFAA53\nS70500000000FA\n", true},
      {"srec: S3 past the top", ImageFormat::kSRecord, "S307FFFFFFFFAABB97\nS70500000000FA\n",
       false},
      {"srec: count of 0 before data", ImageFormat::kSRecord, "S5030000FC\nS9030000FC\n", true},
      {"srec: S0 with text", ImageFormat::kSRecord, "S00600004844521B\nS9030000FC\n", true},
      {"srec: type digit only", ImageFormat::kSRecord, "S1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The body aborts on a broken rule, so a mismatch here means only that the input was accepted
    // or rejected unexpectedly.
    EXPECT_EQ(Fuzz(c.format, c.text), c.reads);
  }
}

}  // namespace
}  // namespace quern

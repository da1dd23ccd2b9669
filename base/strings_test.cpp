#include "base/strings.h"

#include <gtest/gtest.h>

#include <vector>

namespace quern {
namespace {

TEST(HexBytesTest, SpacedUpperCasePairs) {
  // 0x02 and 0x00 show that leading zeros are kept.
  std::vector<uint8_t> bytes = {0x02, 0x00, 0x88, 0xab, 0xFF};
  EXPECT_EQ(HexBytes(bytes), "02 00 88 AB FF");
  EXPECT_EQ(HexBytes({}), "");
}

TEST(QuoteTest, EscapesLikeAGoQuotedString) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"none", "\"none\""},
      {"/dev/tty.usbserial-AB0JS0VU", "\"/dev/tty.usbserial-AB0JS0VU\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(VisibleTextTest, ShowsControlCharactersAndKeepsEveryPrintableByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"4000SSi GPS Receiver", "4000SSi GPS Receiver"},
      {"a\\b \"q\" ~", "a\\b \"q\" ~"},
      // A name that would erase the line and draw its own verdict in green.
      {"\x1b[2K\r\x1b[32mFirmware OK", "\\x1b[2K\\x0d\\x1b[32mFirmware OK"},
      // A terminal link (OSC 8) ended by BEL.
      {"\x1b]8;;http://x/\x07go", "\\x1b]8;;http://x/\\x07go"},
      {std::string("\x01\x1f\x7f\n\t", 5), "\\x01\\x1f\\x7f\\x0a\\x09"},
      // C1 controls: a lone byte, and the UTF-8 form of CSI (U+009B).
      {"\x9b" "2J", "\\x9b2J"},
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      // Latin-1 and UTF-8 text stay as they are; a lone byte 0x80-0x9F of a
      // broken sequence is a C1 control to a Latin-1 terminal.
      {"Z\xfcrich \xe9t\xe9", "Z\xfcrich \xe9t\xe9"},
      {"Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x93\xa1", "Z\xc3\xbcrich \xe2\x82\xac \xf0\x9f\x93\xa1"},
      {"\xc2\xa0nbsp \xe2\x82", "\xc2\xa0nbsp \xe2\\x82"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(VisibleText(c.in), c.want) << Quote(c.in);
}

TEST(SprintfTest, FormatsLongTexts) {
  std::string long_text(500, 'x');
  // 500 characters plus "-7" make 502, which a small fixed buffer would cut short.
  EXPECT_EQ(Sprintf("%s-%d", long_text.c_str(), 7), long_text + "-7");
  // 80 padded columns plus the bar.
  EXPECT_EQ(Sprintf("%80s|", "").size(), 81u);
}

}  // namespace
}  // namespace quern

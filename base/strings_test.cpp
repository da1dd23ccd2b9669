/*
 * Checks the exact text that the helpers return, from empty input to a result of several hundred
 * characters.
 */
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

TEST(SprintfTest, FormatsLongTexts) {
  std::string long_text(500, 'x');
  // 500 characters plus "-7" make 502, which a small fixed buffer would cut short.
  EXPECT_EQ(Sprintf("%s-%d", long_text.c_str(), 7), long_text + "-7");
  // 80 padded columns plus the bar.
  EXPECT_EQ(Sprintf("%80s|", "").size(), 81u);
}

}  // namespace
}  // namespace quern

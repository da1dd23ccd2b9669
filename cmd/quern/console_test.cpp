// Console transcripts over a Monitor talking to the simulated receiver on a
// scripted line.
#include "cmd/quern/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "base/output.h"
#include "base/strings.h"
#include "base/sleeper.h"
#include "serial/fake_serial_port.h"
#include "sim/fake_line_adapter.h"
#include "sim/sim_receiver.h"

namespace quern {
namespace {

// The exact reply expected to "?". The tests compare it whole, so a changed word or space in the
// console's help must be changed here too, including the line that holds a single space.
constexpr const char* kHelp =
    "Manual help mode:\n"
    "  Q or X       : Exit program.\n"
    "  R            : Reset target and exit program.\n"
    "  U addr count : hex/ascii dump of count bytes starting at addr\n"
    "                 (UD command works with doubles)\n"
    "                 (UW command works with words)\n"
    "                 (UL command works with longs)\n"
    "  D addr count data... : download data bytes to target address\n"
    "                 (DD command works with doubles)\n"
    "                 (DW command works with words)\n"
    "                 (DL command works with longs)\n"
    "  F addr count byte : fill target memory block\n"
    "  V            : Display firmware versions and code segment ranges.\n"
    "  O            : Display options data.\n"
    "  J addr       : Jump to address.\n"
    " \n"
    "  Addresses and data default to hex.  Counts default to decimal.\n"
    "  $xxxx or !dddd force hex or decimal.\n"
    "  CoMmAnDs ArE CaSe InSeNsITiVe.\n";

// What one round prints around a command's own output.
std::string Round(const std::string& output) { return "\nenter command: \n" + output; }
// The last round of a session whose input runs out: one more prompt, then "bye". Expected texts
// append it unless the session ends through "q" or an error, which print no "bye".
const std::string kBye = Round("bye\n");

// Runs whole console sessions against the simulated receiver and keeps what they print and return.
// Members are destroyed in reverse order of declaration, so mon_ goes before the output, sleeper,
// opener and line that it was built over.
class ConsoleTest : public ::testing::Test {
 protected:
  // Initialisation follows the order of the member declarations, so line_ and sim_ already exist
  // when attached_ is joined to both of them. Moving attached_ above either would hand it an
  // object not yet constructed.
  ConsoleTest() : sim_(sim::SimConfig{}), attached_(sim_, line_), opener_(line_) {}

  void SetUp() override {
    // The opener hands out line_, on which attached_ already has the simulator answering, so
    // connecting needs no real device.
    auto rx = Receiver::Connect("/dev/sim", 38400, 8, 1, "none", false, opener_, out_);
    ASSERT_TRUE(rx.has_value()) << rx.error().text();
    mon_ = NewMonitor(std::move(*rx), out_, sleeper_);
    // The session tests need a monitor that has been started: outside monitor mode the receiver
    // commands are refused, as the test after a reset shows.
    auto started = mon_->StartMonitor();
    ASSERT_TRUE(started.has_value()) << started.error().text() << "\n" << out_.text();
    // Drops what connecting and starting printed, so that a session's text begins at its first
    // prompt and can be compared whole.
    out_.Clear();
  }

  // Runs a session over the lines (then end of input) and returns its output.
  std::string Session(std::deque<std::string> lines) {
    // The reader shares out_ with the console, so prompts and command output land in one text in
    // the order they were produced.
    ScriptedLineReader reader(std::move(lines), out_, kConsolePrompt);
    // Kept for the caller, because a session can end with an error that is not printed. The next
    // Session overwrites it.
    status_ = runMonitor(*mon_, reader, out_);
    // Copied before Clear, so that a following Session in the same test starts from empty output.
    std::string text = out_.text();
    out_.Clear();
    return text;
  }

  // Goes straight into the simulator's memory, not through the console or the line, so dump tests
  // do not depend on the download commands. Peek does the same for reading.
  void Poke(uint32_t addr, std::vector<uint8_t> bytes) { sim_.WriteMemory(addr, bytes); }
  std::vector<uint8_t> Peek(uint32_t addr, size_t n) { return sim_.ReadMemory(addr, n); }

  FakeLine line_;
  sim::SimReceiver sim_;
  sim::FakeLineSim attached_;
  FakeOpener opener_;
  StringOutput out_;
  FakeSleeper sleeper_;
  std::unique_ptr<Monitor> mon_;
  Status status_;
};

// Six lines give only five rounds: "q" ends the session whatever follows it on the line, so the
// last "?" is not answered and no "bye" appears. Empty and whitespace-only lines just prompt
// again, and the unknown command is echoed in lower case without its arguments.
TEST_F(ConsoleTest, LoopHelpUnknownBlankAndQuit) {
  EXPECT_EQ(Session({"?", "", "   \t ", "FOO bar", "q now", "?"}),
            Round(kHelp) + Round("") + Round("") + Round("unrecognized command: foo\n") +
                Round(""));
  EXPECT_TRUE(status_.has_value());
}

TEST_F(ConsoleTest, EndOfInputAndInterruptSayBye) {
  EXPECT_EQ(Session({}), kBye);
  // Built by hand because Session always uses a reader that ends with plain end of input. An
  // interrupt must give the same "bye" and the same success.
  ScriptedLineReader interrupted({}, out_, kConsolePrompt);
  interrupted.EndWithInterrupt();
  ASSERT_TRUE(runMonitor(*mon_, interrupted, out_).has_value());
  EXPECT_EQ(out_.text(), kBye);
}

TEST_F(ConsoleTest, UsageAndInvalidArgumentMessages) {
  struct Case {
    const char* line;
    const char* output;
  };
  // Usage texts repeat the command as typed, except that the doubles commands print a fixed "u" or
  // "dd". The count limit is 16777216 bytes whatever the element size: 8388608 words or 2097152
  // doubles, so 8388609 and 2097153 are the first counts refused. Integer downloads print their
  // header before the values are parsed and stop at the first bad one; "dd" prints no header.
  const Case cases[] = {
      {"u", "u address count\n"},
      {"U 80000", "U address count\n"},
      {"Uw 1", "Uw address count\n"},
      {"UL", "UL address count\n"},
      {"ud 1", "u address count\n"},
      {"UD", "u address count\n"},
      {"u zz 1", "invalid address: 'zz'\n"},
      {"ul $!1 1", "invalid address: '$!1'\n"},
      {"u 80000 ff", "invalid count: 'ff'\n"},
      {"ud 80000 -1", "invalid count: '-1'\n"},
      {"u 0 16777217", "count too large: '16777217'\n"},
      {"uw 0 !8388609", "count too large: '!8388609'\n"},
      {"ul 0 4294967295", "count too large: '4294967295'\n"},
      {"ud 0 2097153", "count too large: '2097153'\n"},
      {"f 0 16777217 0", "count too large: '16777217'\n"},
      {"d", "d address v1 v2 v3 vn...\n"},
      {"DW 1", "DW address v1 v2 v3 vn...\n"},
      {"dl 1", "dl address v1 v2 v3 vn...\n"},
      {"Dd 1", "dd address d1 d2 d3 dn...\n"},
      {"d 0x10 1", "invalid address: '0x10'\n"},
      {"dd g 1", "invalid address: 'g'\n"},
      {"d 80000 12 zz",
       "download byte data to target memory\nstart address: 00080000 number of bytes: 2\n"
       "invalid value: zz\n"},
      {"dw 80000 $ -1",
       "download word data to target memory\nstart address: 00080000 number of words: 2\n"
       "invalid value: $\n"},
      {"dd 80000 -2.5 1e400", "invalid float: 1e400\n"},
      {"dd 80000 nan(1)", "invalid float: nan(1)\n"},
      {"f 1 2", "f address count byte\n"},
      {"f zz 1 1", "invalid address: 'zz'\n"},
      {"f 1 x 1", "invalid count: 'x'\n"},
      {"f 1 1 1g", "invalid byte: '1g'\n"},
      {"j", "j address\n"},
      {"J zz", "invalid address: 'zz'\n"},
      {"j 400", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Session({c.line}), Round(c.output) + kBye) << c.line;
  }
  // None of them changed target memory.
  EXPECT_EQ(Peek(0x80000, 16), std::vector<uint8_t>(16, 0));
}

// A field is echoed with every byte typed, a 0 byte too (a C string would
// stop there and hide the rest).
TEST_F(ConsoleTest, AFieldWithANulByteIsEchoedWhole) {
  // Built by length, since a std::string made from the literal "\0" would be empty. Joining it as
  // a separate piece also keeps a following digit, as in "1" + nul + "2", from being read as part
  // of an octal escape.
  const std::string nul(1, '\0');
  const std::pair<std::string, std::string> cases[] = {
      {"zz" + nul + "q", "unrecognized command: zz" + nul + "q\n"},
      {"u 8" + nul + "zz 1", "invalid address: '8" + nul + "zz'\n"},
      {"u 80000 1" + nul + "x", "invalid count: '1" + nul + "x'\n"},
      {"f 1 1 7" + nul + "g", "invalid byte: '7" + nul + "g'\n"},
      {"d 80000 1" + nul + "2",
       "download byte data to target memory\nstart address: 00080000 number of bytes: 1\n"
       "invalid value: 1" + nul + "2\n"},
      {"dd 80000 1" + nul + "5", "invalid float: 1" + nul + "5\n"},
      {"j 4" + nul + "0", "invalid address: '4" + nul + "0'\n"},
  };
  for (const auto& [line, output] : cases) {
    EXPECT_EQ(Session({line}), Round(output) + kBye) << VisibleText(line);
  }
  EXPECT_EQ(Peek(0x80000, 16), std::vector<uint8_t>(16, 0));
}

TEST_F(ConsoleTest, ByteDumpLinesAndCharacterColumn) {
  // The values sit on both sides of the printable range: 0x20 and 0x7e show as themselves, while
  // 0x1f, 0x7f, 0x80 and 0xff become dots. Twenty bytes make one full line of 16 and a padded line
  // of 4, whose final dot is a real 0x2e.
  Poke(0x80000, {0x1f, 0x20, 0x7e, 0x7f, 'A', 'b', '0', 0x00, 0x80, 0xff, 0x41, 0x42, 0x43,
                 0x44, 0x45, 0x46, 0x01, 0x7a, 0x5b, 0x2e});
  EXPECT_EQ(
      Session({"u 80000 20", "U $80000 !0"}),
      Round("upload byte data from target memory\n"
            "start address: 00080000 number of bytes: 20\n"
            "00080000  1f 20 7e 7f 41 62 30 00 80 ff 41 42 43 44 45 46   . ~.Ab0...ABCDEF\n"
            "00080010  01 7a 5b 2e                                       .z[.\n") +
          Round("upload byte data from target memory\n"
                "start address: 00080000 number of bytes: 0\n") +
          kBye);
}

TEST_F(ConsoleTest, WordAndLongDumpsAreBigEndian) {
  // Ten bytes are stored but three words cover six and two longs eight, so 0x41 and 0x42 must not
  // show. The character column follows memory order, byte by byte, whatever the element size.
  Poke(0x80000, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x41, 0x42});
  EXPECT_EQ(Session({"uw 80000 3", "ul 80000 !2"}),
            Round("upload word data from target memory\n"
                  "start address: 00080000 number of words: 3\n"
                  "00080000  1234 5678 9abc                                    .4Vx..\n") +
                Round("upload long data from target memory\n"
                      "start address: 00080000 number of longs: 2\n"
                      "00080000  12345678 9abcdef0                                 .4Vx....\n") +
                kBye);
}

TEST_F(ConsoleTest, DumpAddressWrapsPastTheTop) {
  // The simulated receiver decodes 24 address bits: 0xFFFFFFF8 is 0xFFFFF8.
  Poke(0xFFFFF8, {1, 2, 3, 4, 5, 6, 7, 8});
  // Six longs are 24 bytes. The first line's 16 bytes run from fffffff8 across the top to
  // 00000007, so the second line must be labelled 00000008.
  std::string text = Session({"ul fffffff8 6"});
  EXPECT_NE(text.find("\nfffffff8  01020304 05060708 "), std::string::npos) << text;
  EXPECT_NE(text.find("\n00000008  "), std::string::npos) << text;
}

TEST_F(ConsoleTest, DoublesDumpWithSpecialsAndSignedAddresses) {
  // Big-endian, as the target stores doubles: 1.0, minus infinity, a NaN, and the negative normal
  // number of smallest magnitude.
  const uint8_t one[8] = {0x3f, 0xf0, 0, 0, 0, 0, 0, 0};
  const uint8_t neg_inf[8] = {0xff, 0xf0, 0, 0, 0, 0, 0, 0};
  const uint8_t nan[8] = {0x7f, 0xf8, 0, 0, 0, 0, 0, 1};
  const uint8_t small[8] = {0x80, 0x10, 0, 0, 0, 0, 0, 0};
  // Reserved first: GCC 12 at -O3 takes growing an empty vector here for an
  // overflow (-Wstringop-overflow, a false positive).
  std::vector<uint8_t> mem;
  mem.reserve(32);
  for (const uint8_t* d : {one, neg_inf, nan, small}) mem.insert(mem.end(), d, d + 8);
  // Two doubles fit below the end of the 24-bit memory, and the other two wrap to addresses 0 and
  // 8. Reading from 7ffffff0 reaches the same four places, and its third address, 80000000, prints
  // as negative.
  Poke(0xFFFFF0, mem);
  EXPECT_EQ(Session({"ud 7ffffff0 4", "ud 80000 0"}),
            Round("upload doubles from target memory\n"
                  "start address: 7ffffff0 number of doubles: 4\n"
                  "7ffffff0      1.0000000000000e+00\n"
                  "7ffffff8                     -Inf\n"
                  "-80000000                      NaN\n"
                  "-7ffffff8    -2.2250738585072e-308\n") +
                Round("upload doubles from target memory\n"
                      "start address: 00080000 number of doubles: 0\n") +
                kBye);
  std::string wrapped = Session({"ud fffffff8 2"});
  // The last two doubles went round to address 0 of the 24-bit memory.
  EXPECT_NE(wrapped.find("\n-0000008                     -Inf\n"
                         "00000000                      NaN\n"),
            std::string::npos)
      << wrapped;
}

TEST_F(ConsoleTest, DownloadsAndFillLandInMemory) {
  struct Case {
    const char* line;
    const char* header;
    uint32_t addr;
    std::vector<uint8_t> bytes;
  };
  // Integers wider than the element keep their low bits: 1ff stores ff, 12345 as a word stores
  // 2345, and the fill byte 1ab stores ab. Data defaults to hex, so !16 is needed to store 0x10.
  // The fill of 300 would shrink to 44 bytes if its count were cut to eight bits.
  const Case cases[] = {
      {"d 80000 1ff", "download byte data to target memory\n"
                      "start address: 00080000 number of bytes: 1\n", 0x80000, {0xff}},
      {"D 80010 3 1 2 !16", "download byte data to target memory\n"
                            "start address: 00080010 number of bytes: 4\n",
       0x80010, {0x03, 0x01, 0x02, 0x10}},
      {"dw 80020 12345 7", "download word data to target memory\n"
                           "start address: 00080020 number of words: 2\n",
       0x80020, {0x23, 0x45, 0x00, 0x07}},
      {"dl 80030 12345678 !1", "download long data to target memory\n"
                               "start address: 00080030 number of longs: 2\n",
       0x80030, {0x12, 0x34, 0x56, 0x78, 0, 0, 0, 1}},
      {"dd 80040 1 nan", "", 0x80040,
       {0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0x7f, 0xf8, 0, 0, 0, 0, 0, 1}},
      {"dd 80050 -0x1.8p1", "", 0x80050, {0xc0, 0x08, 0, 0, 0, 0, 0, 0}},
      {"f 80060 4 1ab", "", 0x80060, {0xab, 0xab, 0xab, 0xab}},
      {"F 80070 !300 $5", "", 0x80070, std::vector<uint8_t>(300, 5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Session({c.line}), Round(c.header) + kBye) << c.line;
    EXPECT_EQ(Peek(c.addr, c.bytes.size()), c.bytes) << c.line;
    // The byte just past the data must still be zero, which catches a write that runs too long.
    // This makes the order of the cases matter: the NaN case ends at 0x80050, where the next case
    // starts writing, so swapping the two would fail here.
    EXPECT_EQ(Peek(c.addr + static_cast<uint32_t>(c.bytes.size()), 1)[0], 0) << c.line;
  }
  // A fill of no bytes writes nothing and reports nothing.
  EXPECT_EQ(Session({"f 80060 0 ff"}), Round("") + kBye);
  // Still the ab from the earlier fill case, so the ff of the empty fill did not reach memory.
  EXPECT_EQ(Peek(0x80060, 1)[0], 0xab);
}

TEST_F(ConsoleTest, VersionsAndOptionsFromTheReceiver) {
  std::string text = Session({"v", "O"});
  // rfind with position 0 can match only at the very start, so this checks how the text begins
  // without fixing the rest of it.
  EXPECT_EQ(text.rfind(Round("  Code Version: 7.30     Date: 12-Mar-98\n"), 0), 0u) << text;
  EXPECT_NE(text.find("   name1:GEODETIC SURVEYOR\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Options 00-11  Options 12-23"), std::string::npos) << text;
}

TEST_F(ConsoleTest, AfterResetCommandsAreRefused) {
  std::string text = Session({"r", "v", "o", "j 0", "d 80000 1", "f 80000 0 ff", "dd 80000 1",
                              "ud 80000 1", "UW 80000 1", "?"});
  const std::string refused = "receiver not in monitor";
  // The search starts at 1 to skip the prompt at position 0, so it finds the second prompt and
  // cuts out the round of "r". What the reset itself prints is left open apart from its start.
  std::string reset_round = text.substr(0, text.find("\nenter command: ", 1));
  EXPECT_EQ(reset_round.rfind("\nenter command: \n", 0), 0u);
  // The jump is refused without a word, and the byte download prints its header before it fails.
  // The closing "?" gets no round and there is no "bye", because the word dump before it has ended
  // the session.
  EXPECT_EQ(text.substr(reset_round.size()),
            Round("GetReceiverInfo failed: " + refused + "\n") +
                Round("GetReceiverInfo failed: " + refused + "\n") + Round("") +
                Round("download byte data to target memory\n"
                      "start address: 00080000 number of bytes: 1\n"
                      "failed: " + refused + "\n") +
                Round("failed: " + refused + "\n") + Round("failed: " + refused + "\n") +
                Round("read failed: " + refused + "\n") + Round(""));
  // The word dump's failed read ends the console with the error, unprinted.
  ASSERT_FALSE(status_.has_value());
  EXPECT_EQ(status_.error().text(), refused);
  // The total runs from SetUp on, so it includes any waits of starting the monitor as well as
  // those of the reset.
  EXPECT_GE(sleeper_.total_ms(), 2000);
}

// A receiver whose read replies carry fewer bytes than asked.
class ShortReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stands in for the simulator with two answers: ACK to a lone ENQ, and a read reply to a read
    // request. reply_bytes_ is looked up when a request arrives, so a test can change it between
    // sessions.
    line_.SetResponder([this](std::span<const uint8_t> w, FakeLine& line) {
      if (w.size() == 1 && w[0] == ENQ) line.Inject({ACK});
      // Framed like the reply below, with six bytes around the data, an 11-byte request carries
      // five data bytes, the first four being the address. The reply repeats that address but
      // ignores how much was asked for.
      if (w.size() == 11 && w[2] == MonCmdReadMem) {
        std::vector<uint8_t> data(w.begin() + 4, w.begin() + 8);  // the address
        for (uint8_t i = 0; i < reply_bytes_; ++i) data.push_back(static_cast<uint8_t>(0x41 + i));
        // The length counts the four address bytes too, so 19 data bytes give 23. It is a single
        // byte, so reply_bytes_ may not exceed 251.
        std::vector<uint8_t> packet = {STX, 0, MonCmdReadMemAck, static_cast<uint8_t>(data.size())};
        packet.insert(packet.end(), data.begin(), data.end());
        uint8_t sum = 0;
        // The sum starts at index 1, leaving out STX, and wraps modulo 256. It has to be taken
        // before the sum byte and ETX are appended.
        for (size_t i = 1; i < packet.size(); ++i) sum = static_cast<uint8_t>(sum + packet[i]);
        packet.push_back(sum);
        packet.push_back(ETX);
        line.Inject(packet);
      }
    });
    auto rx = Receiver::Connect("/dev/x", 38400, 8, 1, "none", false, opener_, out_);
    ASSERT_TRUE(rx.has_value()) << rx.error().text();
    mon_ = NewMonitor(std::move(*rx), out_, sleeper_);
    // Set by hand because the responder above knows only ENQ and memory reads. Without it the
    // dumps would be refused before any short reply was seen.
    mon_->inMonitor = true;
    out_.Clear();
  }

  std::string Session(const std::string& command) {
    ScriptedLineReader reader({command}, out_, kConsolePrompt);
    EXPECT_TRUE(runMonitor(*mon_, reader, out_).has_value());
    std::string text = out_.text();
    out_.Clear();
    return text;
  }

  FakeLine line_;
  FakeOpener opener_{line_};
  StringOutput out_;
  FakeSleeper sleeper_;
  std::unique_ptr<Monitor> mon_;
  uint8_t reply_bytes_ = 0;
};

TEST_F(ShortReadTest, ShowsOnlyWholeElementsThatCame) {
  // One byte short of the 20 asked for: a full line of 16 and a line of 3. The header still gives
  // the count that was typed.
  reply_bytes_ = 19;
  EXPECT_EQ(Session("u 80000 20"),
            Round("upload byte data from target memory\n"
                  "start address: 00080000 number of bytes: 20\n"
                  "00080000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50   ABCDEFGHIJKLMNOP\n"
                  "00080010  51 52 53                                          QRS\n") +
                kBye);
  // Two longs need eight bytes. The first four make 41424344, and the fifth, 0x45, is dropped from
  // the character column as well as from the numbers.
  reply_bytes_ = 5;
  EXPECT_EQ(Session("ul 80000 2"),
            Round("upload long data from target memory\n"
                  "start address: 00080000 number of longs: 2\n"
                  "00080000  41424344                                          ABCD\n") +
                kBye);
  // Seven bytes do not make one double, so only the header appears, and the session still ends
  // normally with "bye".
  reply_bytes_ = 7;
  EXPECT_EQ(Session("ud 80000 1"), Round("upload doubles from target memory\n"
                                         "start address: 00080000 number of doubles: 1\n") +
                                       kBye);
}

}  // namespace
}  // namespace quern

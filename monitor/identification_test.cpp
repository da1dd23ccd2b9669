#include <gtest/gtest.h>

#include <cstring>

#include "monitor/monitor.h"
#include "monitor/monitor_test_util.h"

namespace quern {
namespace {

using testing_util::Be32;
using testing_util::Bytes;
using testing_util::MonitorFixture;
using testing_util::ReadRequest;
using testing_util::TinyMonitor;

TEST(FirmwareDateTest, DateNumbersAndCarries) {
  struct Case {
    int32_t mmddyy;
    CalendarDate date;
    const char* text;
  };
  // The month has no leading zero, which would turn the number into an octal literal; 31298 stands
  // for 03-12-98. The pair 123179 and 123180 sits on the century boundary: 79 is 2079 and 80 is
  // 1980.
  const Case cases[] = {
      {31298, {1998, 3, 12}, "12-Mar-98"},
      {10105, {2005, 1, 1}, "01-Jan-05"},
      {123179, {2079, 12, 31}, "31-Dec-79"},
      {123180, {1980, 12, 31}, "31-Dec-80"},
      {0, {1999, 11, 30}, "30-Nov-99"},      // month 0 and day 0 both carry back
      {130198, {1999, 1, 1}, "01-Jan-99"},   // month 13 is January of the next year
      {23000, {2000, 3, 1}, "01-Mar-00"},    // 30 February 2000
      {22999, {1999, 3, 1}, "01-Mar-99"},    // 29 February 1999
      {22900, {2000, 2, 29}, "29-Feb-00"},
      {13200, {2000, 2, 1}, "01-Feb-00"},
      {-10101, {1998, 10, 30}, "30-Oct-98"},  // month -1 of 1999 is November 1998
  };
  for (const Case& c : cases) {
    // Puts the input number into any failure message, since all the cases share the same
    // assertions.
    SCOPED_TRACE(c.mmddyy);
    CalendarDate d = FirmwareDateFromNumber(c.mmddyy);
    EXPECT_EQ(d, c.date) << d.year << "-" << d.month << "-" << d.day;
    EXPECT_EQ(FormatShortDate(d), c.text);
  }
  // m0 is -13, which rounds down to -2 years and leaves month 12 of 1998.
  EXPECT_EQ(MakeDate(2000, -12, 1), (CalendarDate{1998, 12, 1}));
  EXPECT_EQ(MakeDate(2000, 25, 1), (CalendarDate{2002, 1, 1}));
  // 2000 is a leap year, so its day 366 is still 31 December.
  EXPECT_EQ(MakeDate(2000, 1, 366), (CalendarDate{2000, 12, 31}));
  // 1900 is divisible by 100 but not by 400 and has no 29 February, so day 0 of March is the 28th.
  EXPECT_EQ(MakeDate(1900, 3, 0), (CalendarDate{1900, 2, 28}));
}

// One fixed receiver: names, serials, options, two segments and checksums.
class IdentificationTest : public MonitorFixture {
 protected:
  void SetUp() override {
    // The override hides the base version, which therefore has to be called by hand.
    MonitorFixture::SetUp();
    tiny.Attach(line);
    // The 151 bytes are 60 options, two names of 36, a serial text of 15 and a binary serial
    // number of 4.
    Bytes ident(151, 0);
    // Options 5 and 11 belong to the first printed column, 12 heads the second and 59 is the last
    // cell, so a table filled along the rows would not match the expected text.
    ident[5] = 0xAB;
    ident[11] = 2;
    ident[12] = 1;
    ident[59] = 0xFF;
    Put(ident, 60, "4000SSi GPS Receiver");
    Put(ident, 96, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");  // fills the field, no zero
    Put(ident, 132, "3825A12345");
    Put(ident, 147, Be32(12345));
    tiny.Store(0x80600, ident);

    // Bytes not set below stay 0xEE, so a field read from a wrong offset does not pass as zero.
    Bytes config(58, 0xEE);
    Put(config, 0, Be32(0x000000));
    Put(config, 4, Be32(0x040000));
    Put(config, 8, Be32(0x100000));
    Put(config, 12, Be32(0x120000));
    // 730 is 0x02DA, stored high byte first, and reads back as version 7.30.
    config[20] = 730 >> 8;
    config[21] = 730 & 0xFF;
    Put(config, 50, Be32(31298));
    tiny.Store(0x1F0, config);
    // A checksum word starts 12 bytes before its segment's exclusive end, here at 0x03FFF4.
    tiny.Store(0x040000 - 12, Be32(0x12345678));
    tiny.Store(0x120000 - 12, Be32(0x00ABCDEF));
  }

  // Copies the characters without a terminating zero and does not grow the buffer, so the target
  // must already be large enough.
  static void Put(Bytes& b, size_t at, const std::string& s) {
    std::memcpy(b.data() + at, s.data(), s.size());
  }
  static void Put(Bytes& b, size_t at, const Bytes& v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  }

  TinyMonitor tiny;
};

TEST_F(IdentificationTest, ReadsTheAreasAndChecksums) {
  // Set by hand because this test does not run StartMonitor; GetReceiverInfo copies the value into
  // its result.
  mon->receiverType = ReceiverType4400;
  auto info = mon->GetReceiverInfo();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  // The full list fixes both the order and the sizes: each area goes out as one request, and the
  // checksum reads follow from the segment ends in the configuration area.
  EXPECT_EQ(Sent(), (std::vector<Bytes>{ReadRequest(0x80600, 151), ReadRequest(0x1F0, 58),
                                        ReadRequest(0x03FFF4, 4), ReadRequest(0x11FFF4, 4)}));
  EXPECT_EQ(info->Name1, "4000SSi GPS Receiver");
  EXPECT_EQ(info->Name2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789");
  EXPECT_EQ(info->SerialNumberString, "3825A12345");
  EXPECT_EQ(info->SerialNumber, 12345);
  EXPECT_EQ(info->OptionMemory.size(), 60u);
  EXPECT_EQ(info->ConfigMemory.size(), 58u);
  EXPECT_EQ(info->FirmwareVersionMajor, 7);
  EXPECT_EQ(info->FirmwareVersionMinor, 30);
  EXPECT_DOUBLE_EQ(info->FirmwareVersion, 7.3);
  EXPECT_EQ(info->FirmwareDate, (CalendarDate{1998, 3, 12}));
  EXPECT_EQ(info->receiverType, ReceiverType4400);
  EXPECT_EQ(info->Code1Checksum, 0x12345678u);
  EXPECT_EQ(info->Code2Checksum, 0x00ABCDEFu);
  // CmdReadMemory reports each retry on this output, so empty text means that every read succeeded
  // the first time.
  EXPECT_EQ(out.text(), "");
}

TEST_F(IdentificationTest, PrintVersionsAndOptions) {
  auto info = mon->GetReceiverInfo();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  StringOutput printed;
  info->PrintVersions(printed);
  // The first checksum shows all eight digits and the second only six, because the format sets a
  // minimum width.
  EXPECT_EQ(printed.text(),
            "  Code Version: 7.30     Date: 12-Mar-98\n"
            "    Code1: 000000-03FFFF   Code2: 100000-11FFFF\n"
            "Checksums:    12345678               ABCDEF\n");

  printed.Clear();
  info->PrintOptions(printed);
  EXPECT_EQ(printed.text(),
            "   name1:4000SSi GPS Receiver\n"
            "   name2:ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n"
            "ASCII serial #:    3825A12345\n"
            "  int serial #:         12345\n"
            "Options 00-11  Options 12-23  Options 24-35  Options 36-47  Options 48-59  \n"
            "$00-opt #00    $01-Caltrans   $00-EventMrk   $00-Kinematc   $00-opt #48    \n"
            "$00-opt #01    $00-MxL1only   $00-1PPS       $00-Config'd   $00-opt #49    \n"
            "$00-Locator    $00-RmtDnlod   $00-opt #26    $00-MemLimit   $00-opt #50    \n"
            "$00-opt #03    $00-Demo       $00-opt #27    $00-RTK-L1     $00-opt #51    \n"
            "$00-RTCMAsci   $00-opt #16    $00-RTCM in    $00-RTK-OTF    $00-opt #52    \n"
            "$ab-CyclPrnt   $00-RT17dsab   $00-RTCM out   $00-IONOFREE   $00-opt #53    \n"
            "$00-PosStats   $00-LclDatum   $00-SyncLimt   $00-opt #42    $00-opt #54    \n"
            "$00-TailBuoy   $00-opt #19    $00-NMEA out   $00-opt #43    $00-opt #55    \n"
            "$00-PFinder    $00-DualFreq   $00-NGS        $00-opt #44    $00-opt #56    \n"
            "$00-LandSeis   $00-SerPorts   $00-opt #33    $00-opt #45    $00-opt #57    \n"
            "$00-RTCMnetw   $00-MulDatum   $00-MultWYPT   $00-opt #46    $00-opt #58    \n"
            "$02-CarPhDis   $00-ExtFreq    $00-LctrCrPh   $00-opt #47    $ff-opt #59    \n");
}

TEST(PrintOptionsTest, ReceiverTextsCannotCommandTheTerminal) {
  ReceiverInfo info;
  info.OptionMemory.assign(60, 0);
  info.Name1 = "\x1b[2J\x1b[H\x1b[32mFirmware OK\x1b[0m";
  info.Name2 = "\x1b]8;;http://example.invalid/\x07here\x1b]8;;\x07 Z\xfcrich";
  info.SerialNumberString = "\r\x7f" "12";
  StringOutput out;
  info.PrintOptions(out);
  const std::string text = out.text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.substr(0, text.find("  int serial")),
            "   name1:\\x1b[2J\\x1b[H\\x1b[32mFirmware OK\\x1b[0m\n"
            "   name2:\\x1b]8;;http://example.invalid/\\x07here\\x1b]8;;\\x07 Z\xfcrich\n"
            "ASCII serial #:    \\x0d\\x7f12\n");
}

TEST(PrintVersionsTest, SmallVersionAndEmptyName) {
  // Code1Start, the checksums and the option bytes are not assigned here; the expected zeros come
  // from the defaults of ReceiverInfo.
  ReceiverInfo info;
  info.FirmwareVersionMajor = 0;
  info.FirmwareVersionMinor = 5;
  info.FirmwareDate = FirmwareDateFromNumber(0);
  info.Code1End = 0x1000;
  info.Code2Start = 0xABCDEF01;
  info.Code2End = 0xABCDEF10;
  StringOutput out;
  info.PrintVersions(out);
  EXPECT_EQ(out.text(),
            "  Code Version: 0.05     Date: 30-Nov-99\n"
            "    Code1: 000000-000FFF   Code2: ABCDEF01-ABCDEF0F\n"
            "Checksums:    000000               000000\n");
  Bytes ident(151, 0);
  // The zero in the first byte ends the name at once, so the X behind it must not appear.
  ident[60] = 0;
  ident[61] = 'X';
  ASSERT_TRUE(ParseIdentificationArea(ident, info).has_value());
  EXPECT_EQ(info.Name1, "");
}

TEST_F(IdentificationTest, ShortReadsAreErrorsNotOverreads) {
  struct Case {
    uint32_t addr;
    size_t bytes;
    const char* error;
  };
  const Case cases[] = {
      {0x80600, 100, "short read of identification area: 100 of 151 bytes"},
      {0x1F0, 53, "short read of configuration area: 53 of 54 bytes"},
      {0x03FFF4, 3, "short read of code segment 1 checksum: 3 of 4 bytes"},
      {0x11FFF4, 0, "short read of code segment 2 checksum: 0 of 4 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    tiny.readOverrides.clear();
    // Only the reply at this address changes; the other reads still find the data from SetUp, so
    // each case gets as far as its own step and fails there.
    tiny.readOverrides[c.addr] = Bytes(c.bytes, 0x11);
    auto info = mon->GetReceiverInfo();
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().text(), c.error);
  }
  // 54 of the 58 bytes are enough.
  tiny.readOverrides.clear();
  Bytes config(54, 0);
  // Byte 7 is the low byte of Code1End, so the segment ends at 0x20 and its checksum is read from
  // 0x14.
  config[7] = 0x20;
  tiny.readOverrides[0x1F0] = config;
  auto info = mon->GetReceiverInfo();
  ASSERT_TRUE(info.has_value()) << info.error().text();
  EXPECT_EQ(info->ConfigMemory.size(), 54u);
  EXPECT_EQ(info->Code1End, 0x20u);
}

TEST_F(IdentificationTest, FailedReadReturnsItsError) {
  // Every attempt meets silence, so the first area read uses up its retries and its last error
  // must come back unchanged.
  line.SetResponder([](std::span<const uint8_t>, FakeLine& l) { l.InjectSilence(); });
  auto info = mon->GetReceiverInfo();
  ASSERT_FALSE(info.has_value());
  EXPECT_EQ(info.error(), Error::Eof());
}

}  // namespace
}  // namespace quern

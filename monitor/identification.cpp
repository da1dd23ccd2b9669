// Receiver identification read out of target memory, and its displays.
#include <cstdint>

#include "base/bytes.h"
#include "base/strings.h"
#include "monitor/monitor.h"

namespace quern {

// Indexed by option number, like the bytes of OptionMemory; PrintOptions reads all 60 entries, so
// the order and the count must both stay.
const char* const optNames[60] = {
    "opt #00",  "opt #01",  "Locator",  "opt #03",  "RTCMAsci", "CyclPrnt", "PosStats", "TailBuoy",
    "PFinder",  "LandSeis", "RTCMnetw", "CarPhDis", "Caltrans", "MxL1only", "RmtDnlod", "Demo",
    "opt #16",  "RT17dsab", "LclDatum", "opt #19",  "DualFreq", "SerPorts", "MulDatum", "ExtFreq",
    "EventMrk", "1PPS",     "opt #26",  "opt #27",  "RTCM in",  "RTCM out", "SyncLimt", "NMEA out",
    "NGS",      "opt #33",  "MultWYPT", "LctrCrPh", "Kinematc", "Config'd", "MemLimit", "RTK-L1",
    "RTK-OTF",  "IONOFREE", "opt #42",  "opt #43",  "opt #44",  "opt #45",  "opt #46",  "opt #47",
    "opt #48",  "opt #49",  "opt #50",  "opt #51",  "opt #52",  "opt #53",  "opt #54",  "opt #55",
    "opt #56",  "opt #57",  "opt #58",  "opt #59",
};

namespace {

constexpr int32_t kOptionCount = 60;
// Rows times columns must equal kOptionCount: PrintOptions computes its indexes from these two.
constexpr int kOptionRows = 12;
constexpr int kOptionColumns = 5;

// Days since 1970-01-01 of a proleptic Gregorian date with month 1..12 and
// any day; the day carries by plain addition.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so that a leap day comes last; January and February belong to
  // the year before.
  y -= m <= 2;
  // Division truncates toward zero; taking off 399 first makes it round down for negative years,
  // so yoe stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days since 1 March. The factor 153 / 5 yields the month lengths of 31 and 30: April is month
  // 1, and (153 + 2) / 5 = 31 days come before it.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil. For z = 0: era 4, doe 135080, yoe 369, doy 306, mp 10, which gives
// day 1, month 1 and year 369 + 1600 + 1 = 1970.
CalendarDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the right year up to the
  // era's last day.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  return CalendarDate{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

Status ShortRead(const char* what, size_t got, int32_t needed) {
  return Fail(Error::Plain(Sprintf("short read of %s: %zu of %d bytes", what, got, needed)));
}

}  // namespace

// Accepts months and days out of range and carries them, so the result is a real calendar date.
CalendarDate MakeDate(int year, int month, int day) {
  // Carry the month into the year first, then let the day run over months.
  int64_t m0 = int64_t{month} - 1;
  // Rounds down for months below 1: month 0 has m0 = -1, which gives the year before and month 12;
  // month 14 gives the next year and month 2.
  int64_t y = int64_t{year} + (m0 >= 0 ? m0 / 12 : (m0 - 11) / 12);
  int64_t m = m0 - (y - year) * 12 + 1;
  return CivilFromDays(DaysFromCivil(y, m, 1) + (int64_t{day} - 1));
}

// Splits the decimal digits: 31595 is month 3, day 15, year 95, so 15 March 1995. Years 80-99 fall
// in the 1900s, 00-79 in the 2000s. A zero number does not fail: MakeDate carries it back to 30
// November 1999.
CalendarDate FirmwareDateFromNumber(int32_t mmddyy) {
  int month = mmddyy / 10000;
  int day = (mmddyy / 100) % 100;
  int y = mmddyy % 100;
  int year = y >= 80 ? 1900 + y : 2000 + y;
  return MakeDate(year, month, day);
}

std::string FormatShortDate(const CalendarDate& date) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // A month out of range, as in a date never filled in, shows as Jan instead of indexing outside
  // the table.
  int month = (date.month >= 1 && date.month <= 12) ? date.month : 1;
  return Sprintf("%02d-%s-%02d", date.day, kMonths[month - 1], ((date.year % 100) + 100) % 100);
}

Status ParseIdentificationArea(std::span<const uint8_t> area, ReceiverInfo& info) {
  // The offsets below are fixed and reach byte 150, so the size is checked before `info` is
  // touched.
  if (area.size() < static_cast<size_t>(kIdentAreaSize)) {
    return ShortRead("identification area", area.size(), kIdentAreaSize);
  }
  info.OptionMemory.assign(area.begin(), area.begin() + kOptionCount);
  info.Name1 = cStrToString(area.subspan(60, 36));
  info.Name2 = cStrToString(area.subspan(96, 36));
  info.SerialNumberString = cStrToString(area.subspan(132, 15));
  info.SerialNumber = static_cast<int32_t>(LoadBE32(&area[147]));
  return {};
}

Status ParseConfigurationArea(std::span<const uint8_t> area, ReceiverInfo& info) {
  if (area.size() < static_cast<size_t>(kConfigAreaNeeded)) {
    return ShortRead("configuration area", area.size(), kConfigAreaNeeded);
  }
  // Keeps the whole area as read, which may be longer than the part decoded here.
  info.ConfigMemory.assign(area.begin(), area.end());
  info.FirmwareDate = FirmwareDateFromNumber(static_cast<int32_t>(LoadBE32(&area[50])));
  // A big-endian 16-bit number holding the version times 100: 732 gives major 7, minor 32 and
  // 7.32.
  const int32_t v = (area[20] << 8) | area[21];
  info.FirmwareVersionMajor = v / 100;
  info.FirmwareVersionMinor = v % 100;
  info.FirmwareVersion = v / 100.0;
  info.Code1Start = LoadBE32(&area[0]);
  info.Code1End = LoadBE32(&area[4]);
  info.Code2Start = LoadBE32(&area[8]);
  info.Code2End = LoadBE32(&area[12]);
  return {};
}

// Needs the receiver in its monitor. The first failed read or parse ends it with that error, so a
// caller never gets a half-filled result.
Result<ReceiverInfo> Monitor::GetReceiverInfo() {
  if (!inMonitor) return Fail(Error::Plain("receiver not in monitor"));
  ReceiverInfo info;
  auto ident = ReadMemory(kIdentAreaAddr, kIdentAreaSize);
  if (!ident) return Fail(ident.error());
  if (auto ok = ParseIdentificationArea(*ident, info); !ok) return Fail(ok.error());
  info.receiverType = receiverType;

  auto config = ReadMemory(configBase, kConfigAreaSize);
  if (!config) return Fail(config.error());
  if (auto ok = ParseConfigurationArea(*config, info); !ok) return Fail(ok.error());

  struct Segment {
    const char* what;
    uint32_t end;
    uint32_t* checksum;
  };
  // Built only after the configuration area is parsed: the segment ends are copied here and decide
  // where the checksums are read.
  for (const Segment& s : {Segment{"code segment 1 checksum", info.Code1End, &info.Code1Checksum},
                           Segment{"code segment 2 checksum", info.Code2End, &info.Code2Checksum}}) {
    auto word = ReadMemory(s.end - kChecksumOffsetFromEnd, 4);
    if (!word) return Fail(word.error());
    // A read can succeed with fewer bytes than asked; LoadBE32 needs all four.
    if (word->size() < 4) return Fail(ShortRead(s.what, word->size(), 4).error());
    *s.checksum = LoadBE32(word->data());
  }
  return info;
}

std::string ReceiverInfo::VersionText() const {
  // The minor number keeps two digits, so 705 shows as 7.05 and not 7.5.
  return Sprintf("%1d.%02d", FirmwareVersionMajor, FirmwareVersionMinor);
}

std::string ReceiverInfo::DateText() const { return FormatShortDate(FirmwareDate); }

std::string ReceiverInfo::SegmentText(uint32_t start, uint32_t end) {
  // `end` is one past the last address: 1000 to 2000 in hexadecimal shows as 001000-001FFF. Six
  // digits are a minimum; larger addresses print in full.
  return Sprintf("%06X-%06X", start, end - 1);
}

std::string ReceiverInfo::ChecksumText(uint32_t checksum) { return Sprintf("%06X", checksum); }

unsigned ReceiverInfo::OptionByte(size_t option) const {
  // Options without a byte read as 0, so printing works on an info whose OptionMemory is empty or
  // short.
  return option < OptionMemory.size() ? OptionMemory[option] : 0;
}

std::string ReceiverInfo::OptionByteText(size_t option) const {
  return Sprintf("$%02x", OptionByte(option));
}

void ReceiverInfo::PrintVersions(Output& out) const {
  out.Printf("  Code Version: %s %s    Date: %s\n", VersionText().c_str(), "", DateText().c_str());
  out.Printf("    Code1: %s   Code2: %s\n", SegmentText(Code1Start, Code1End).c_str(),
             SegmentText(Code2Start, Code2End).c_str());
  out.Printf("Checksums:    %s               %s\n", ChecksumText(Code1Checksum).c_str(),
             ChecksumText(Code2Checksum).c_str());
}

void ReceiverInfo::PrintOptions(Output& out) const {
  // The texts are the receiver's bytes: a control character among them is
  // shown, never sent to the terminal as a command.
  out.Printf("   name1:%s\n", VisibleText(Name1).c_str());
  out.Printf("   name2:%s\n", VisibleText(Name2).c_str());
  out.Printf("ASCII serial #:%14s\n", VisibleText(SerialNumberString).c_str());
  out.Printf("  int serial #:%14d\n", SerialNumber);
  std::string header;
  // Each heading is 15 characters wide, the same as a cell below ("$", two digits, "-" and a name
  // padded to 11), which keeps the columns aligned. The 11 is kOptionRows - 1.
  for (int i = 0; i < kOptionCount; i += kOptionRows) header += Sprintf("Options %02d-%02d  ", i, i + 11);
  out.Write(header + "\n");
  for (int r = 0; r < kOptionRows; ++r) {
    std::string row;
    for (int c = 0; c < kOptionColumns; ++c) {
      // Options run down the columns: row 1 shows 1, 13, 25, 37 and 49.
      const size_t j = static_cast<size_t>(r + kOptionRows * c);
      row += Sprintf("%s-%-11s", OptionByteText(j).c_str(), optNames[j]);
    }
    out.Write(row + "\n");
  }
}

}  // namespace quern

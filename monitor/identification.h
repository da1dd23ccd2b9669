// Receiver identification read out of target memory: the hardware family,
// names, serial number, options, firmware version and date and the code
// segments, with the texts the console shows for them. The reading itself is
// the Monitor's GetReceiverInfo (monitor.h), in monitor mode only.
#ifndef QUERN_MONITOR_IDENTIFICATION_H_
#define QUERN_MONITOR_IDENTIFICATION_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "dotx/dotx.h"

namespace quern {

// The hardware family, detected when monitor mode is entered.
enum ReceiverType : int32_t {
  ReceiverType4000 = 0,  // SE/SSE/SSi hardware
  ReceiverType4400 = 1,  // Cheetah/7400 MSi hardware
};

// A calendar date (UTC, midnight), already carried into range.
struct CalendarDate {
  int year = 0;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  friend bool operator==(const CalendarDate&, const CalendarDate&) = default;
};

// Normalises year/month/day with carries (month 13 is January of the next
// year, day 0 the last day of the month before).
CalendarDate MakeDate(int year, int month, int day);
// The firmware date from its MMDDYY number (years below 80 are 20YY).
CalendarDate FirmwareDateFromNumber(int32_t mmddyy);
// "12-Mar-98".
std::string FormatShortDate(const CalendarDate& date);

// The 60 option names, by option number.
extern const char* const optNames[60];

// Identification read out of target memory.
struct ReceiverInfo {
  std::string Name1;
  std::string Name2;
  int32_t SerialNumber = 0;
  std::string SerialNumberString;
  std::vector<uint8_t> OptionMemory;  // 60 bytes
  std::vector<uint8_t> ConfigMemory;  // the configuration area as read
  CalendarDate FirmwareDate;
  int32_t FirmwareVersionMajor = 0;
  int32_t FirmwareVersionMinor = 0;
  double FirmwareVersion = 0;
  ReceiverType receiverType = ReceiverType4000;  // the record's ReceiverType
  uint32_t Code1Start = 0;
  uint32_t Code1End = 0;  // first address after the segment
  uint32_t Code1Checksum = 0;
  uint32_t Code2Start = 0;
  uint32_t Code2End = 0;
  uint32_t Code2Checksum = 0;

  // The texts the console shows for the fields (the page shows the same):
  // "7.30" (major and two-digit minor), "12-Mar-98", a segment as its first
  // and last address "000000-03FFFF", a checksum word "%06X", an option byte
  // "$ab" (option number 0 to 59; a byte not read shows as $00).
  std::string VersionText() const;
  std::string DateText() const;
  static std::string SegmentText(uint32_t start, uint32_t end);
  static std::string ChecksumText(uint32_t checksum);
  std::string OptionByteText(size_t option) const;
  // The option byte itself (0 for a byte not read); not 0: installed.
  unsigned OptionByte(size_t option) const;

  // Three lines: version and date, code ranges, checksums.
  void PrintVersions(Output& out) const;
  // Names, serial numbers and the 12-row option table.
  void PrintOptions(Output& out) const;
};

// Target memory layout of the identification.
//   Identification area, kIdentAreaSize bytes at kIdentAreaAddr:
//     0 options[60], 60 name1[36], 96 name2[36], 132 serial text[15],
//     147 serial number (32-bit, big-endian)
//   Configuration area, kConfigAreaSize bytes at configBase:
//     0 code1 start, 4 code1 end, 8 code2 start, 12 code2 end (32-bit each,
//     ends are the first address after the segment), 20 version (16-bit,
//     major * 100 + minor), 50 date (32-bit, decimal MMDDYY); the rest is not
//     interpreted, so kConfigAreaNeeded bytes are enough.
//   Each segment's checksum: 32-bit, big-endian, 12 bytes before its end.
inline constexpr uint32_t kIdentAreaAddr = 0x80600;
inline constexpr int32_t kIdentAreaSize = 151;
inline constexpr uint32_t configBase = 0x1F0;
inline constexpr int32_t kConfigAreaSize = 58;
inline constexpr int32_t kConfigAreaNeeded = 54;
inline constexpr uint32_t kChecksumOffsetFromEnd = kChecksumWordFromEnd;

// Fill a ReceiverInfo from the areas as read. A read shorter than the layout
// needs is an error naming the area, e.g. "short read of identification
// area: 100 of 151 bytes"; no field is read past the data's end.
Status ParseIdentificationArea(std::span<const uint8_t> area, ReceiverInfo& info);
Status ParseConfigurationArea(std::span<const uint8_t> area, ReceiverInfo& info);

}  // namespace quern

#endif  // QUERN_MONITOR_IDENTIFICATION_H_

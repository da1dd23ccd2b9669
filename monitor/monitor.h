// The connected receiver as a Monitor, in normal mode or monitor mode.
//
// The Monitor owns its Receiver for the whole run. Memory moves in exchanges
// of at most readWriteBlockSize bytes, each given up to kChunkAttempts
// attempts. Guarded operations refuse to run outside monitor mode with the
// plain error "receiver not in monitor" and send nothing.
//
// Read-memory request data:  address (4 bytes, big-endian), count (1 byte).
// Read-memory reply (0x92):  address (4 bytes, big-endian), the bytes.
// Write-memory request data: address low 16 bits, then high 16 bits (each
//                            high byte first), then the bytes:
//                            0x00123456 goes out as 34 56 00 12.
// Jump request data:         address (4 bytes, big-endian).
#ifndef QUERN_MONITOR_MONITOR_H_
#define QUERN_MONITOR_MONITOR_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/output.h"
#include "base/sleeper.h"
#include "dotx/dotx.h"
#include "monitor/receiver.h"

namespace quern {

enum ReceiverType : int32_t {
  ReceiverType4000 = 0,  // SE/SSE/SSi hardware
  ReceiverType4400 = 1,  // Cheetah/7400 MSi hardware
};

inline constexpr int readWriteBlockSize = 244;
inline constexpr int kChunkAttempts = 3;
inline constexpr int64_t kResetWaitMs = 2000;

// Runtime configuration of the normal firmware (reply 0x07).
struct RuntimeConfig {
  std::string SerialNumber;
  std::string ReceiverType;
  double NavProcessVersion = 0;
  double SigProcessVersion = 0;
  double BootRomVersion = 0;
  std::string AntennaSerial;
  std::string AntennaType;
  std::string Channels;
  std::string ChannelsL1;
};

// Installed options of the normal firmware (reply 0x4B).
struct Options {
  int32_t ElevationMask = 0;
  double PDOPMask = 0;
  double SyncTime = 0;
  double FastestMeasRate = 0;
  int32_t CurrentPortID = 0;
  int32_t PortsAvailable = 0;
  int32_t L1L2Operation = 0;
  bool CarrierPhase = false;
  bool KinematicMode = false;
  bool LocatorMode = false;
  bool PowerUpOption = false;
  bool RTKOption = false;
  bool NMEA0183Outputs = false;
  bool RTCM1Input = false;
  bool RTCM2Input = false;
  bool RTCM1Output = false;
  bool RTCM2Output = false;
  bool NavOption = false;
  bool FirmwareUpdate = false;
  int32_t EventMarker = 0;
  int32_t PulsePerSec = 0;
  int32_t ExtTimeInput = 0;
  bool CoCOM = false;
  int32_t MemoryInstalled = 0;
  int32_t MemoryUsed = 0;
  bool RTCMNetwork = false;
  int32_t DataFormat = 0;
  int32_t DataOffset = 0;
  bool PositionStatistics = false;
  bool RemoteDownload = false;
  bool LocalDatums = false;
  bool RealTimeSurveyData = false;
  bool CalTrans = false;
  int32_t ReceiverType = 0;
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

// The field's bytes up to its first zero byte, or all of them.
std::string cStrToString(std::span<const uint8_t> field);

// Field conversions of the normal-mode query replies.
// A text field cut like cStrToString, then stripped of leading and trailing
// blanks, tabs, line feeds, vertical tabs, form feeds and carriage returns.
std::string TrimmedTextField(std::span<const uint8_t> field);
// A version field: cut like cStrToString, parsed as a decimal number
// ([sign] digits [. digits] [exponent]) and divided by 100. Text that is not
// such a number as a whole (empty, blanks inside) gives 0.
double VersionField(std::span<const uint8_t> field);

// The normal-mode replies carry at least this many data bytes.
inline constexpr size_t kQueryReplyMinSize = 45;

// Builds the records from a reply's data. Fewer than kQueryReplyMinSize
// bytes is a ProtocolError "short reply to runtime configuration query: N
// bytes" (or "... options query ...").
Result<RuntimeConfig> ParseRuntimeConfig(std::span<const uint8_t> data);
Result<Options> ParseOptions(std::span<const uint8_t> data);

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

class Monitor {
 public:
  // NewMonitor: receiverType 4000, not Dummy, not inMonitor. `out` and
  // `sleeper` must outlive the Monitor.
  Monitor(std::unique_ptr<Receiver> receiver, Output& out, Sleeper& sleeper);

  // Target memory. Guarded: outside monitor mode the plain error "receiver
  // not in monitor", and nothing is sent.
  //
  // ReadMemory asks for `length` bytes in exchanges of at most 244 bytes, at
  // addr, addr + 244, ...; the result is what the replies carried, in order
  // (its size is not compared with `length`). A length of 0 or less sends
  // nothing. The first failed exchange ends it with that exchange's error and
  // no data.
  Result<std::vector<uint8_t>> ReadMemory(uint32_t addr, int32_t length);
  // One read exchange of 1 to 244 bytes (no guard), up to kChunkAttempts
  // attempts; before each retry it prints "CmdReadMemory: read failed: %v.
  // Retrying.\n". An attempt fails with the link's error, or a ProtocolError:
  // "unexpected response from read memory" (command not 0x92 or status not
  // 0), "short read memory reply: N bytes" (fewer than the 4 address bytes),
  // "address mismatch in read reply. expected 0x%06X, received 0x%06X". After
  // the last attempt its error is returned. Gives the bytes after the address.
  Result<std::vector<uint8_t>> CmdReadMemory(uint32_t addr, uint8_t length);
  // Writes bytes, or 16-bit words laid out high byte first (0x1004 0x7B71
  // goes out as 10 04 7B 71), in exchanges of at most 244 bytes. The first
  // failed exchange ends it with its error; chunks before it stay written.
  // Empty data sends nothing.
  Status WriteMemory(uint32_t addr, std::span<const uint8_t> data);
  Status WriteMemory(uint32_t addr, std::span<const uint16_t> words);
  // One write exchange of at most 244 bytes (no guard; more is a plain error
  // and sends nothing), up to kChunkAttempts attempts, each answered by ACK;
  // before each retry it prints "CmdWriteMemory: write failed: %v.
  // Retrying.\n". Gives the last attempt's error.
  Status CmdWriteMemory(uint32_t addr, std::span<const uint8_t> data);
  // Guarded; one attempt; inMonitor does not change.
  Status CmdJump(uint32_t addr);
  // Guarded. Sends the reset (no answer is read); a failed send leaves
  // inMonitor true. Then leaves monitor mode, waits kResetWaitMs through the
  // Sleeper and returns the port to the user setting (whose error is
  // returned with inMonitor already false).
  Status CmdResetReceiver();
  Status Stop() { return CmdResetReceiver(); }
  // Closes the receiver's port; reports nothing. No guard.
  void Close();

  // Normal-mode queries, not retried; "receiver not in normal mode" in
  // monitor mode, and nothing is sent. A reply with another command or a
  // nonzero status is the ProtocolError "unexpected response to runtime
  // configuration query" / "unexpected response to options query"; a short
  // one, see ParseRuntimeConfig / ParseOptions.
  Result<RuntimeConfig> CmdGetRuntimeConfig();
  Result<Options> CmdGetOptions();

  // Brings the receiver, found in either mode, into its monitor at the fast
  // setting and sets the chip selects for the detected family, printing each
  // step. Over a dummy link (Receiver::NewDummy) it only marks monitor mode
  // (no output, no traffic).
  // Passed over: a failed options query (its result is not used, and
  // firmware without it must still enter the monitor) and a ProtocolError
  // answer to the line-speed request. Every other failure is returned;
  // inMonitor becomes true just before the chip selects are set, so it stays
  // true when setting them fails.
  Status StartMonitor();
  // Writes 0xFFFA58, writes 55 55 AA AA at 0x100000 and reads it back: the
  // same 4 bytes mean SE/SSE/SSi (ReceiverType4000), anything else
  // Cheetah/7400 MSi (ReceiverType4400); then that family's registers.
  Status setChipSelects();

  // Guarded. Reads the identification area, the configuration area and the
  // two checksum words, in that order. Errors: the reads' own, and a short
  // read (see ParseIdentificationArea), e.g. "short read of code segment 1
  // checksum: 2 of 4 bytes". Prints nothing.
  Result<ReceiverInfo> GetReceiverInfo();

  Receiver& receiver() { return *receiver_; }
  Output& out() { return out_; }
  Sleeper& sleeper() { return sleeper_; }

  ReceiverType receiverType = ReceiverType4000;
  bool Dummy = false;  // dummy mode, as data: the link itself behaves as one
  bool inMonitor = false;
  // Set by StartMonitor: the receiver was running its normal firmware (and
  // not already in its monitor) when it was found.
  bool foundInNormalMode = false;

 private:
  // StartMonitor's steps over a link with a receiver behind it.
  Status enterMonitorMode();

  std::unique_ptr<Receiver> receiver_;
  Output& out_;
  Sleeper& sleeper_;
};

inline std::unique_ptr<Monitor> NewMonitor(std::unique_ptr<Receiver> receiver, Output& out,
                                           Sleeper& sleeper) {
  return std::make_unique<Monitor>(std::move(receiver), out, sleeper);
}

}  // namespace quern

#endif  // QUERN_MONITOR_MONITOR_H_

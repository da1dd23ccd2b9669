// The two queries of the normal firmware, runtime configuration (0x06,
// answered by 0x07) and options (0x4A, answered by 0x4B): their records and
// the decoding of their replies. The queries themselves are the Monitor's
// CmdGetRuntimeConfig and CmdGetOptions (monitor.h), allowed in normal mode
// only.
#ifndef QUERN_MONITOR_QUERIES_H_
#define QUERN_MONITOR_QUERIES_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace quern {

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

}  // namespace quern

#endif  // QUERN_MONITOR_QUERIES_H_

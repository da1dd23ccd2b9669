// The two queries of the normal firmware: runtime configuration and options.
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/bytes.h"
#include "base/strings.h"
#include "monitor/monitor.h"

namespace quern {

namespace {

const char kNotInNormal[] = "receiver not in normal mode";

// Spells out the six blanks, so the test does not depend on the locale and takes bytes of 0x80 and
// up without the undefined behaviour isspace has for negative chars.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [sign] (digits [. digits] | . digits) [(e|E) [sign] digits], and nothing else.
bool IsDecimalNumber(const std::string& s) {
  size_t i = 0;
  const size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && IsDigit(s[i])) ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && IsDigit(s[i])) ++i, ++digits;
  }
  // At least one digit must stand before or after the point: "5." and ".5" pass, while "", "+" and
  // "." do not.
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < n && IsDigit(s[i])) ++i, ++expDigits;
    // An exponent letter needs digits behind it, so "1e" and "1e+" are refused.
    if (expDigits == 0) return false;
  }
  // Anything left over refuses the text, trailing blanks included: "410 " stops at i = 3 with n =
  // 4.
  return i == n;
}

// Just the value 1 counts as set; 2 or 0xFF reads as false. The index is not checked here, so the
// caller must have checked the reply's size.
bool Flag(std::span<const uint8_t> d, size_t at) { return d[at] == 1; }

}  // namespace

// Ends at the first zero byte or at the end of the field, so a field filled to its last byte needs
// no terminator.
std::string cStrToString(std::span<const uint8_t> field) {
  std::string s;
  for (uint8_t b : field) {
    if (b == 0) break;
    s.push_back(static_cast<char>(b));
  }
  return s;
}

// The cut at the zero byte comes first, so whatever follows it never reaches the text. A field of
// nothing but blanks gives an empty string.
std::string TrimmedTextField(std::span<const uint8_t> field) {
  std::string s = cStrToString(field);
  size_t begin = 0;
  size_t end = s.size();
  while (begin < end && IsBlank(s[begin])) ++begin;
  while (end > begin && IsBlank(s[end - 1])) --end;
  return s.substr(begin, end - begin);
}

// The text holds hundredths: "410" gives 4.1. The field is not trimmed, and text that is no plain
// number gives 0, which a caller cannot tell from a real version 0.
double VersionField(std::span<const uint8_t> field) {
  std::string s = cStrToString(field);
  if (!IsDecimalNumber(s)) return 0;
  // The text is plain decimal, so strtod cannot take more or less of it. A
  // value out of range ("9e999") does not parse either.
  double v = std::strtod(s.c_str(), nullptr);
  if (std::isinf(v)) return 0;
  return v / 100;
}

// The fixed offsets reach byte 44, so kQueryReplyMinSize must not drop below 45. A longer reply is
// accepted and its extra bytes are ignored.
Result<RuntimeConfig> ParseRuntimeConfig(std::span<const uint8_t> d) {
  if (d.size() < kQueryReplyMinSize) {
    return Fail(newProtocolError("short reply to runtime configuration query: %zu bytes", d.size()));
  }
  RuntimeConfig c;
  c.SerialNumber = TrimmedTextField(d.subspan(0, 8));
  c.ReceiverType = TrimmedTextField(d.subspan(8, 8));
  c.NavProcessVersion = VersionField(d.subspan(16, 5));
  c.SigProcessVersion = VersionField(d.subspan(21, 5));
  c.BootRomVersion = VersionField(d.subspan(26, 5));
  c.AntennaSerial = TrimmedTextField(d.subspan(31, 8));
  c.AntennaType = TrimmedTextField(d.subspan(39, 2));
  c.Channels = TrimmedTextField(d.subspan(41, 2));
  c.ChannelsL1 = TrimmedTextField(d.subspan(43, 2));
  return c;
}

// As above, the last byte used is 44, and the one size check covers the unchecked indexing below.
// Bytes 14 to 17, 33, 42 and 43 are skipped.
Result<Options> ParseOptions(std::span<const uint8_t> d) {
  if (d.size() < kQueryReplyMinSize) {
    return Fail(newProtocolError("short reply to options query: %zu bytes", d.size()));
  }
  Options o;
  o.ElevationMask = d[0];
  // Sent in tenths: a byte of 70 becomes 7.0.
  o.PDOPMask = d[1] * 0.1;
  o.SyncTime = LoadBE16(&d[2]);
  o.FastestMeasRate = LoadBE16(&d[4]) * 0.1;
  o.CurrentPortID = d[6];
  o.PortsAvailable = d[7];
  o.L1L2Operation = d[8];
  o.CarrierPhase = Flag(d, 9);
  o.KinematicMode = Flag(d, 10);
  o.LocatorMode = Flag(d, 11);
  o.PowerUpOption = Flag(d, 12);
  o.RTKOption = Flag(d, 13);
  o.NMEA0183Outputs = Flag(d, 18);
  o.RTCM1Input = Flag(d, 19);
  o.RTCM2Input = Flag(d, 20);
  o.RTCM1Output = Flag(d, 21);
  o.RTCM2Output = Flag(d, 22);
  o.NavOption = Flag(d, 23);
  o.FirmwareUpdate = Flag(d, 24);
  o.EventMarker = d[25];
  o.PulsePerSec = d[26];
  o.ExtTimeInput = d[27];
  o.CoCOM = Flag(d, 28);
  o.MemoryInstalled = LoadBE16(&d[29]);
  o.MemoryUsed = d[31];
  o.RTCMNetwork = Flag(d, 32);
  o.DataFormat = d[34];
  o.DataOffset = LoadBE16(&d[35]);
  o.PositionStatistics = Flag(d, 37);
  o.RemoteDownload = Flag(d, 38);
  o.LocalDatums = Flag(d, 39);
  o.RealTimeSurveyData = Flag(d, 40);
  o.CalTrans = Flag(d, 41);
  o.ReceiverType = d[44];
  return o;
}

// Refuses before anything is sent when inMonitor is set. Errors of the exchange itself pass
// through unchanged.
Result<RuntimeConfig> Monitor::CmdGetRuntimeConfig() {
  if (inMonitor) return Fail(Error::Plain(kNotInNormal));
  auto reply = receiver_->DoStxEtxCommand(NrmCmdGetSerial, {});
  if (!reply) return Fail(reply.error());
  if (reply->Command != NrmCmdRSerial || reply->Status != 0) {
    return Fail(newProtocolError("unexpected response to runtime configuration query"));
  }
  // Data points into the reply's buffer, so it is parsed while the reply is still alive.
  return ParseRuntimeConfig(reply->Data);
}

Result<Options> Monitor::CmdGetOptions() {
  if (inMonitor) return Fail(Error::Plain(kNotInNormal));
  auto reply = receiver_->DoStxEtxCommand(NrmCmdGetOpt, {});
  if (!reply) return Fail(reply.error());
  // A well-framed packet may still carry another command or a non-zero status; its data must not
  // be read as options.
  if (reply->Command != NrmCmdRetOpt || reply->Status != 0) {
    return Fail(newProtocolError("unexpected response to options query"));
  }
  return ParseOptions(reply->Data);
}

}  // namespace quern

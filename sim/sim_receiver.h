// The simulated receiver: a pure protocol engine.
//
// SimReceiver plays one receiver, normal firmware and boot monitor, without a
// port, a thread or a clock. It is fed the host's bytes together with the
// host's line setting at the moment they were sent and the current time in
// milliseconds (any monotonic origin), and gives back what the receiver sends
// in answer. Runners put it on a line: FakeLineSim (fake_line_adapter.h) for
// unit tests, PtyRunner (pty_runner.h) on a pseudo-terminal.
//
// Listening. The receiver understands bytes only while the host's rate and
// parity match the setting at which it listens; other bytes are line noise
// and get no answer:
//   normal firmware   the user setting (default 38400, no parity)
//   boot monitor      9600, no parity, after the mode change or a reset that
//                     fails to boot; 38400 odd after the line-speed command
// Parity: with an exact host setting (a FakeLine's PortConfig) rate and
// parity must both be equal. A pseudo-terminal shows only PARODD, so an
// inexact setting matches odd listening only with PARODD, and matches none or
// even listening whether PARODD is there or not (a host may leave a stale
// PARODD when it goes back to no parity; it means nothing without PARENB).
//
// Framing (both modes): STX status command length data[length] checksum ETX,
// checksum = sum of status, command, length and data mod 256. Bytes that are
// neither ENQ nor the STX of a packet are skipped (the host's 249 zero bytes).
// A packet with a bad checksum or without ETX gets no answer at all, so the
// host sees a one-second silence. A packet that stalls for
// kInterByteTimeoutMs is dropped.
//
// Normal firmware answers:
//   ENQ                  ACK
//   0x06 NrmCmdGetSerial reply 0x07: runtime configuration (45 bytes)
//   0x4A NrmCmdGetOpt    reply 0x4B: 45 option bytes
//   0x87 data 0x57       ACK, then the boot monitor listens at 9600 none
//   anything else        reply kNrmReplyUnknown, status 0, data = the request's
//                        command byte (so the mode probe reads normal mode)
// Boot monitor answers:
//   ENQ                  ACK
//   0x82 addr[4] n       reply 0x92, status 0, addr[4], n bytes (n <= 251;
//                        larger n: status 1 and the address only)
//   0x80 lo hi bytes     stored (address low half first), ACK
//   0x86 data 00 0E      ACK, then it listens at 38400 odd
//   0x89 addr[4]         ACK (the jump is not carried out)
//   0x88                 no answer; kRebootMs later the receiver boots: into
//                        the normal firmware at the user setting when address 0
//                        does not hold the halt pattern 4E 72 27 00 and both
//                        code segments' checksum words are consistent, else
//                        back into the boot monitor at 9600 none. Until then
//                        it hears nothing.
//   anything else        NAK (0x15), also for malformed data
//
// Memory: 24-bit addresses (higher bits are ignored), 16 MiB, all zero at
// power-up except the firmware and the identification area:
//   0x80600  identification area (151 bytes): options[60], name1[36],
//            name2[36], serial text[15], serial number (32-bit big-endian)
//   0x1F0    configuration area (58 bytes, inside code segment 1): code 1
//            start/end, code 2 start/end (32-bit big-endian, ends are the
//            first address after), version word at 20, MMDDYY date at 50
//   code segments: each ends in its checksum word (sum of its leading
//            big-endian words) 12 bytes before its end, then 8 more bytes.
//
// Family test: the host writes 55 55 AA AA at kFamilyTestAddr and reads it
// back. The second flash bank there is mapped by the chip-select registers at
// 0xFFFA46-0xFFFA57; until the host writes one of them after the monitor
// started, the 4 bytes at kFamilyTestAddr are a separate scratch cell and not
// the flash: on family 4000 it keeps what was written (starting as zeros), on
// family 4400 it ignores writes and reads as FF. Writing 1004 7B71 at
// 0xFFFA58, which the host does before every family test, maps the cell
// again. So the test never overwrites firmware held there, even when the
// monitor is entered twice without a reset, and code segment 2 can live at
// 0x100000.
#ifndef QUERN_SIM_SIM_RECEIVER_H_
#define QUERN_SIM_SIM_RECEIVER_H_

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "dotx/dotx.h"
#include "serial/serial_port.h"
#include "sim/faults.h"
#include "sim/line_engine.h"

namespace quern::sim {

enum class Family { k4000, k4400 };  // SE/SSE/SSi, Cheetah/7400 MSi

enum class Mode {
  kNormal,     // the normal firmware runs
  kMonitor,    // the boot monitor runs
  kResetting,  // between a reset and the reboot; hears nothing
};
const char* ModeName(Mode mode);  // "normal firmware", "boot monitor", "resetting"

// A line setting: rate in bits per second and parity (ParityMode).
struct LineSetting {
  uint32_t baud = 38400;
  int32_t parity = kParityNone;
  friend bool operator==(const LineSetting&, const LineSetting&) = default;
};
// "38400 odd".
std::string SettingName(const LineSetting& setting);

inline constexpr LineSetting kMonitorSlow{9600, kParityNone};
inline constexpr LineSetting kMonitorFast{38400, kParityOdd};

inline constexpr uint32_t kMemorySize = 1u << 24;
inline constexpr uint32_t kAddressMask = kMemorySize - 1;
inline constexpr uint32_t kFamilyTestAddr = 0x100000;
inline constexpr uint32_t kChipSelectFirst = 0xFFFA46;  // registers that map bank 2
inline constexpr uint32_t kChipSelectLast = 0xFFFA57;
// Writing the words 1004 7B71 here maps the test cell again.
inline constexpr uint32_t kTestMappingAddr = 0xFFFA58;
inline constexpr uint32_t kIdentAddr = 0x80600;
inline constexpr uint32_t kConfigAddr = 0x1F0;
inline constexpr std::array<uint8_t, 4> kHaltBytes = {0x4E, 0x72, 0x27, 0x00};
inline constexpr int64_t kRebootMs = 500;
inline constexpr int64_t kInterByteTimeoutMs = 500;
inline constexpr uint8_t kNrmReplyUnknown = 0x15;
inline constexpr size_t kMaxReadCount = 251;  // 4 + n must fit a packet

// The generated firmware, unless an image is loaded.
inline constexpr uint32_t kCode1Start = 0x000000;
inline constexpr uint32_t kCode2Start = 0x100000;
inline constexpr uint16_t kFirmwareVersion = 730;  // 7.30
inline constexpr int32_t kFirmwareDate = 31298;    // MMDDYY: 12 March 1998

// What the receiver says about itself.
struct Identity {
  std::string serial = "22012345";            // runtime config and ident area
  uint32_t serial_number = 22012345;
  std::string name1 = "GEODETIC SURVEYOR";
  std::string name2;                          // empty: from the family
  std::string nav_version = "00730";          // runtime config version fields
  std::string sig_version = "00410";
  std::string boot_version = "00150";         // "PPU Version = 1.50"
  std::array<uint8_t, 60> options{};          // empty: a fixed generated set
};

struct SimConfig {
  Family family = Family::k4000;
  bool start_in_monitor = false;          // else the normal firmware runs
  LineSetting user{38400, kParityNone};   // the normal firmware's setting
  uint32_t code1_size = 0x40000;          // generated firmware: 0x000000-0x040000
  uint32_t code2_size = 0x20000;          //                     0x100000-0x120000
  Identity identity;
  FaultPlan faults;
  uint64_t seed = 1;
};

// A request the receiver received (heard at its listening setting).
struct Request {
  enum class Kind { kEnq, kPacket, kBadPacket };
  Kind kind = Kind::kEnq;
  int64_t time_ms = 0;
  Mode mode = Mode::kNormal;       // the mode that received it
  uint8_t command = 0;             // packets
  std::vector<uint8_t> data;       // packets
  uint64_t exchange = 0;           // memory exchange number, 0 if none
  FaultKind fault = FaultKind::kNone;
};

// A code segment: [start, end), end the first address after it.
struct Segment {
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};

class SimReceiver : public LineEngine {
 public:
  // Powers up with the generated firmware (see the file comment) in the mode
  // the config names.
  explicit SimReceiver(SimConfig config);

  // Loads an image instead of the generated firmware: every block is stored
  // at its address. The code segments are the two largest blocks of at least
  // 12 bytes below 0xFF0000 (segment 1 the lower one; a single such block
  // gives an empty segment 2 at its end). When the configuration area does
  // not already name two ranges covered by the image, the chosen ranges are
  // written into it and both segments' checksum words are recomputed, so the
  // receiver stays bootable. Error: "firmware image has no code block".
  Status LoadFirmware(const DotXFile& image);

  // Feeds bytes that the host sent at `host` at time now_ms (never going
  // back), and returns what the receiver sends back, in order. Timed events
  // due by now_ms (a reboot) happen first.
  std::vector<Answer> Feed(std::span<const uint8_t> bytes, const HostSetting& host,
                           int64_t now_ms) override;
  // Lets timed events due by now_ms happen without any bytes.
  void AdvanceTo(int64_t now_ms) override;
  // Time of the next timed event, or -1.
  int64_t NextEventMs() const override;

  // Whether bytes sent at `host` now would be understood.
  bool Hears(const HostSetting& host) const override;
  // "resetting", or the mode and its listening setting.
  std::string State() const override;

  Mode mode() const { return mode_; }
  LineSetting listen() const { return listen_; }
  Family family() const { return config_.family; }
  const SimConfig& config() const { return config_; }

  // Raw memory, bypassing the family-test cell; addresses wrap at 24 bits.
  std::vector<uint8_t> ReadMemory(uint32_t addr, size_t length) const;
  void WriteMemory(uint32_t addr, std::span<const uint8_t> bytes);
  uint32_t ReadBE32(uint32_t addr) const;

  // The code segments named by the configuration area.
  Segment Code1() const;
  Segment Code2() const;
  // The checksum word a segment should hold (sum of its leading words).
  uint32_t ComputeChecksum(const Segment& seg) const;
  // Whether a reset would boot the normal firmware.
  bool Bootable() const;
  // The two code segments as an image (blocks in segment order).
  DotXFile SaveFirmware() const;

  // The answers of the normal firmware's queries (45 data bytes each).
  std::vector<uint8_t> RuntimeConfigData() const;
  std::vector<uint8_t> OptionsData() const;

  const std::vector<Request>& requests() const { return requests_; }
  uint64_t exchanges() const { return exchanges_; }
  // Bytes that got no hearing: sent at the wrong setting, while deaf or
  // resetting, or skipped while waiting for ENQ or STX.
  uint64_t noise_bytes() const { return noise_bytes_; }

 private:
  void GenerateFirmware();
  void WriteIdentity();
  void StoreChecksum(const Segment& seg);
  void EnterMonitor(const LineSetting& setting);
  void HandlePacket(int64_t now, std::vector<Answer>& out);
  void HandleNormal(Request& req, std::vector<Answer>& out);
  void HandleMonitor(Request& req, int64_t now, std::vector<Answer>& out);
  // One memory exchange with its fault.
  void MemoryExchange(Request& req, int64_t now, std::vector<Answer>& out);
  uint8_t BusRead(uint32_t addr) const;
  void BusWrite(uint32_t addr, uint8_t value);

  SimConfig config_;
  FaultDice dice_;
  struct FreeMemory {
    void operator()(uint8_t* p) const;
  };
  // Mapped anonymous pages: those the simulation never touches stay shared
  // zeros, so many simulators (tests in parallel, under ASan) cost little.
  static uint8_t* MapMemory();
  std::unique_ptr<uint8_t[], FreeMemory> memory_;
  Mode mode_ = Mode::kNormal;
  LineSetting listen_;
  bool chip_selects_set_ = false;
  std::array<uint8_t, 4> test_cell_{};
  int64_t reboot_at_ = -1;
  int64_t deaf_until_ = -1;
  int64_t now_ = 0;
  std::vector<uint8_t> partial_;  // a packet being received
  int64_t last_byte_ms_ = 0;
  std::vector<Request> requests_;
  uint64_t exchanges_ = 0;
  uint64_t noise_bytes_ = 0;
};

// Frames a packet: STX status command length data checksum ETX.
std::vector<uint8_t> FramePacket(uint8_t status, uint8_t command, std::span<const uint8_t> data);

}  // namespace quern::sim

#endif  // QUERN_SIM_SIM_RECEIVER_H_

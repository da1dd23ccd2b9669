#include "sim/sim_receiver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/bytes.h"
#include "base/strings.h"
#include "dotx/dotx.h"
#include "sim/line_model.h"

namespace quern::sim {
namespace {

constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;

// Command and reply codes, which stand in a packet's third byte. 0x06 is also kAck; the two don't
// clash because an ACK is a bare byte outside any packet.
constexpr uint8_t kGetSerial = 0x06;
constexpr uint8_t kRSerial = 0x07;
constexpr uint8_t kGetOpt = 0x4A;
constexpr uint8_t kRetOpt = 0x4B;
constexpr uint8_t kModeChange = 0x87;
constexpr uint8_t kModeChangeData = 0x57;
constexpr uint8_t kWriteMem = 0x80;
constexpr uint8_t kReadMem = 0x82;
constexpr uint8_t kReadMemAck = 0x92;
constexpr uint8_t kBaudRate = 0x86;
constexpr uint8_t kReset = 0x88;
constexpr uint8_t kJump = 0x89;

// Shared by both query answers; their highest index is therefore 44.
constexpr size_t kQueryReplySize = 45;
constexpr size_t kConfigAreaSize = 58;

// Where a code segment keeps its checksum word: as an image block does.
uint32_t ChecksumWordAddr(const Segment& seg) {
  // With the word 12 bytes before the end, a segment ending at 0x40000 keeps it at 0x3FFF4.
  return seg.end - static_cast<uint32_t>(kChecksumWordFromEnd);
}

// Memory wraps at 16 MiB, so a word may straddle its end.
void PutBE32(uint8_t* mem, uint32_t addr, uint32_t v) {
  const auto bytes = BE32Bytes(v);
  // The mask applies to each byte, not just to the start: a word at 0xFFFFFE fills 0xFFFFFE,
  // 0xFFFFFF, 0 and 1.
  for (uint32_t i = 0; i < 4; ++i) mem[(addr + i) & kAddressMask] = bytes[i];
}

// Writes a fixed-width field: zero padded when the text is short, cut when it is long, and without
// a terminator when it fills the width. The caller must make sure that offset + width lies inside
// out.
void PutText(std::vector<uint8_t>& out, size_t offset, size_t width, const std::string& text) {
  std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(offset), width, 0);
  std::memcpy(out.data() + offset, text.data(), std::min(width, text.size()));
}

// A small deterministic generator for firmware bytes (independent of the
// fault seed, so every simulator holds the same generated firmware).
struct Lcg {
  uint64_t state;
  uint8_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Takes the top byte because the low bits of a generator modulo a power of two repeat after
    // short periods.
    return static_cast<uint8_t>(state >> 56);
  }
};

}  // namespace


const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::kNormal:
      return "normal firmware";
    case Mode::kMonitor:
      return "boot monitor";
    case Mode::kResetting:
      return "resetting";
  }
  // Reached only by a value outside the enum; leaving out a default case lets compilers warn when
  // a new mode is not handled.
  return "?";
}

std::string SettingName(const LineSetting& setting) {
  const char* parity = setting.parity == kParityOdd    ? "odd"
                       : setting.parity == kParityEven ? "even"
                                                       : "none";
  return Sprintf("%u %s", setting.baud, parity);
}

// The length field is one byte, so data must not exceed 255 bytes. The sum starts at index 1 to
// leave out STX. For example, status 0, command 0x15 and data 42 give 02 00 15 01 42 58 03, where
// 58 = 00 + 15 + 01 + 42.
std::vector<uint8_t> FramePacket(uint8_t status, uint8_t command, std::span<const uint8_t> data) {
  std::vector<uint8_t> p;
  p.reserve(data.size() + 6);
  p.push_back(kStx);
  p.push_back(status);
  p.push_back(command);
  p.push_back(static_cast<uint8_t>(data.size()));
  p.insert(p.end(), data.begin(), data.end());
  uint8_t sum = 0;
  for (size_t i = 1; i < p.size(); ++i) sum = static_cast<uint8_t>(sum + p[i]);
  p.push_back(sum);
  p.push_back(kEtx);
  return p;
}

// The dice read config_, not the moved-from parameter, so config_ must stay declared before dice_.
// Memory must be mapped before the firmware and identity are written into it.
SimReceiver::SimReceiver(SimConfig config)
    : config_(std::move(config)), dice_(config_.faults, config_.seed), memory_(MapMemory()) {
  GenerateFirmware();
  WriteIdentity();
  if (config_.start_in_monitor) {
    EnterMonitor(kMonitorSlow);
  } else {
    mode_ = Mode::kNormal;
    listen_ = config_.user;
  }
}

// One generator runs on through both segments, so the bytes of segment 2 depend on the size of
// segment 1. The checksums come last because the vectors and the configuration area lie inside
// segment 1 and count towards its sum.
void SimReceiver::GenerateFirmware() {
  Lcg lcg{0x5157'4552'4E00'0001ULL};
  const Segment code1{kCode1Start, kCode1Start + config_.code1_size};
  const Segment code2{kCode2Start, kCode2Start + config_.code2_size};
  for (const Segment& seg : {code1, code2}) {
    for (uint32_t a = seg.start; a < seg.end; ++a) memory_[a & kAddressMask] = lcg.Next();
  }
  // Reset vectors: supervisor stack at the top of RAM, code entry at 0x400.
  if (config_.code1_size >= kConfigAddr + kConfigAreaSize) {
    PutBE32(memory_.get(), 0, 0x00200000);
    PutBE32(memory_.get(), 4, 0x00000400);
    PutBE32(memory_.get(), kConfigAddr + 0, code1.start);
    PutBE32(memory_.get(), kConfigAddr + 4, code1.end);
    PutBE32(memory_.get(), kConfigAddr + 8, code2.start);
    PutBE32(memory_.get(), kConfigAddr + 12, code2.end);
    // The version goes in high byte first: 730 is 0x02DA, stored as 02 DA.
    memory_[kConfigAddr + 20] = static_cast<uint8_t>(kFirmwareVersion >> 8);
    memory_[kConfigAddr + 21] = static_cast<uint8_t>(kFirmwareVersion);
    PutBE32(memory_.get(), kConfigAddr + 50, static_cast<uint32_t>(kFirmwareDate));
  }
  StoreChecksum(code1);
  StoreChecksum(code2);
}

void SimReceiver::WriteIdentity() {
  const Identity& id = config_.identity;
  // The fields fill the area exactly: 60 + 36 + 36 + 15 + 4 = 151 bytes. A change to one width
  // shifts every offset after it.
  std::vector<uint8_t> area(151, 0);
  std::array<uint8_t, 60> options = id.options;
  // All zeros counts as "not configured", so a config cannot ask for a receiver with no options
  // set.
  if (std::all_of(options.begin(), options.end(), [](uint8_t b) { return b == 0; })) {
    // Locator, RTCM in/out, NMEA out, Kinematic, Config'd, RTK-OTF and a
    // memory size of 4 in option 38.
    for (int opt : {2, 20, 21, 24, 25, 28, 29, 31, 36, 37, 40}) options[opt] = 1;
    options[38] = 4;
  }
  std::copy(options.begin(), options.end(), area.begin());
  PutText(area, 60, 36, id.name1);
  std::string name2 = id.name2;
  if (name2.empty()) name2 = config_.family == Family::k4000 ? "4000SSi" : "7400MSi";
  PutText(area, 96, 36, name2);
  PutText(area, 132, 15, id.serial);
  // Big-endian: 22012345 is 0x014FE1B9, stored as 01 4F E1 B9.
  for (int i = 0; i < 4; ++i) area[147 + i] = static_cast<uint8_t>(id.serial_number >> (24 - 8 * i));
  WriteMemory(kIdentAddr, area);
}

// The fields lie end to end and the last one, at 43 with width 2, ends at byte 45. The model text
// follows the family; a configured name2 shows up only in the identification area.
std::vector<uint8_t> SimReceiver::RuntimeConfigData() const {
  const Identity& id = config_.identity;
  std::vector<uint8_t> d(kQueryReplySize, 0);
  PutText(d, 0, 8, id.serial);
  PutText(d, 8, 8, config_.family == Family::k4000 ? "4000SSi" : "7400MSi");
  PutText(d, 16, 5, id.nav_version);
  PutText(d, 21, 5, id.sig_version);
  PutText(d, 26, 5, id.boot_version);
  PutText(d, 31, 8, "10012345");  // antenna serial
  PutText(d, 39, 2, "22");        // antenna type
  PutText(d, 41, 2, "12");        // channels
  PutText(d, 43, 2, "12");        // L1 channels
  return d;
}

// Two-byte values are high byte first, so 04 00 at 29 is 1024. Positions not set here stay zero,
// and the identity's option array plays no part.
std::vector<uint8_t> SimReceiver::OptionsData() const {
  std::vector<uint8_t> d(kQueryReplySize, 0);
  d[0] = 10;                 // elevation mask
  d[1] = 70;                 // PDOP mask 7.0
  d[2] = 0x00, d[3] = 0x05;  // sync time 5
  d[4] = 0x00, d[5] = 0x0A;  // fastest measurement rate 1.0
  d[6] = 1;                  // current port
  d[7] = 2;                  // ports available
  d[8] = 2;                  // L1/L2
  d[9] = 1, d[10] = 1, d[11] = 1, d[12] = 0, d[13] = 1;
  d[18] = 1, d[19] = 1, d[20] = 0, d[21] = 1, d[22] = 0, d[23] = 1, d[24] = 1;
  d[25] = 1, d[26] = 1, d[27] = 0, d[28] = 1;
  d[29] = 0x04, d[30] = 0x00;  // memory installed 1024
  d[31] = 12;                  // memory used
  d[37] = 1, d[38] = 1, d[39] = 1, d[40] = 1, d[41] = 0;
  d[44] = config_.family == Family::k4000 ? 3 : 7;
  return d;
}

std::vector<uint8_t> SimReceiver::ReadMemory(uint32_t addr, size_t length) const {
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) out[i] = memory_[(addr + i) & kAddressMask];
  return out;
}

void SimReceiver::WriteMemory(uint32_t addr, std::span<const uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) memory_[(addr + i) & kAddressMask] = bytes[i];
}

// Goes byte by byte so that unaligned addresses and a word across the 16 MiB end both work.
uint32_t SimReceiver::ReadBE32(uint32_t addr) const {
  std::array<uint8_t, 4> bytes;
  for (uint32_t i = 0; i < 4; ++i) bytes[i] = memory_[(addr + i) & kAddressMask];
  return LoadBE32(bytes.data());
}

// Read from memory on each call, so a write to the configuration area, by the host or by a loaded
// image, moves the segments at once.
Segment SimReceiver::Code1() const { return {ReadBE32(kConfigAddr), ReadBE32(kConfigAddr + 4)}; }
Segment SimReceiver::Code2() const {
  return {ReadBE32(kConfigAddr + 8), ReadBE32(kConfigAddr + 12)};
}

// Sums the words before the checksum word, modulo 2^32, so storing the result does not alter it. A
// segment of 0x40000 bytes has (0x40000 - 12) / 4 = 65533 words, ending at 0x3FFF4 where the word
// sits. If the size is no multiple of 4, the odd bytes before the word are not covered. A segment
// too short or inverted gives 0.
uint32_t SimReceiver::ComputeChecksum(const Segment& seg) const {
  if (seg.end < seg.start || seg.end - seg.start < kChecksumWordFromEnd) return 0;
  uint32_t words = static_cast<uint32_t>((seg.end - seg.start - kChecksumWordFromEnd) / 4);
  uint32_t sum = 0;
  for (uint32_t k = 0; k < words; ++k) sum += ReadBE32(seg.start + 4 * k);
  return sum;
}

// Must run after the last change to the segment's contents, or Bootable will find a mismatch.
void SimReceiver::StoreChecksum(const Segment& seg) {
  if (seg.end < seg.start || seg.end - seg.start < kChecksumWordFromEnd) return;
  PutBE32(memory_.get(), ChecksumWordAddr(seg), ComputeChecksum(seg));
}

bool SimReceiver::Bootable() const {
  if (std::equal(kHaltBytes.begin(), kHaltBytes.end(), memory_.get())) return false;
  for (const Segment& seg : {Code1(), Code2()}) {
    // Must come before the size test, which would reject an empty segment; an image with a single
    // code block has one.
    if (seg.end == seg.start) continue;  // an empty segment holds nothing to check
    // The upper bound also keeps the sum from wrapping round to address 0.
    if (seg.end < seg.start || seg.end - seg.start < kChecksumWordFromEnd || seg.end > kMemorySize) {
      return false;
    }
    if (ReadBE32(ChecksumWordAddr(seg)) != ComputeChecksum(seg)) return false;
  }
  return true;
}

Status SimReceiver::LoadFirmware(const DotXFile& image) {
  std::vector<const Block*> code;
  for (const Block& b : image.Blocks) {
    // Blocks are stored first because Code1 and Code2 below read the configuration area the image
    // may have brought along. Where blocks overlap, the later one wins.
    WriteMemory(b.StartAddr, b.Bytes);
    if (b.Bytes.size() >= 12 && b.StartAddr < 0xFF0000) code.push_back(&b);
  }
  if (code.empty()) return Fail(Error::Plain("firmware image has no code block"));
  // Largest first; the stable sort keeps file order between blocks of equal size, so the choice is
  // repeatable.
  std::stable_sort(code.begin(), code.end(),
                   [](const Block* a, const Block* b) { return a->Bytes.size() > b->Bytes.size(); });
  auto range = [](const Block* b) {
    return Segment{b->StartAddr, static_cast<uint32_t>(b->StartAddr + b->Bytes.size())};
  };
  Segment s1 = range(code[0]);
  Segment s2 = code.size() > 1 ? range(code[1]) : Segment{s1.end, s1.end};
  if (s2.start < s1.start) std::swap(s1, s2);

  // A segment must fit inside a single block; two adjoining blocks that hold it together do not
  // count. An empty segment at a block's end does.
  auto covered = [&](const Segment& seg) {
    if (seg.end < seg.start) return false;
    for (const Block& b : image.Blocks) {
      if (seg.start >= b.StartAddr && seg.end <= b.StartAddr + b.Bytes.size()) return true;
    }
    return false;
  };
  // If the image already names ranges it covers, its checksum words stay as they are, so an image
  // with a wrong checksum loads but will not boot.
  if (!covered(Code1()) || !covered(Code2())) {
    PutBE32(memory_.get(), kConfigAddr + 0, s1.start);
    PutBE32(memory_.get(), kConfigAddr + 4, s1.end);
    PutBE32(memory_.get(), kConfigAddr + 8, s2.start);
    PutBE32(memory_.get(), kConfigAddr + 12, s2.end);
    // Comes after the ranges are written, since they may lie inside segment 1 and change its sum.
    StoreChecksum(s1);
    StoreChecksum(s2);
  }
  return {};
}

bool SimReceiver::Hears(const HostSetting& host) const {
  if (mode_ == Mode::kResetting || now_ < deaf_until_) return false;
  if (!ReceiverFrames(host.data_bits, host.stop_bits)) return false;
  if (host.baud != listen_.baud) return false;
  if (host.parity_exact) return host.parity == listen_.parity;
  if (listen_.parity == kParityOdd) return host.parity == kParityOdd;
  return true;
}

// Each entry brings back the test cell, zeroed, in front of the flash at kFamilyTestAddr. It also
// drops partial_, so HandlePacket must copy what it needs before calling a handler.
void SimReceiver::EnterMonitor(const LineSetting& setting) {
  mode_ = Mode::kMonitor;
  listen_ = setting;
  chip_selects_set_ = false;
  test_cell_ = {};
  partial_.clear();
}

std::string SimReceiver::State() const {
  if (mode_ == Mode::kResetting) return "resetting";
  return Sprintf("%s listening at %s", ModeName(mode_), SettingName(listen_).c_str());
}

// The end of a deaf spell is not reported: nothing is sent then, and Hears works it out from the
// time.
int64_t SimReceiver::NextEventMs() const { return mode_ == Mode::kResetting ? reboot_at_ : -1; }

void SimReceiver::AdvanceTo(int64_t now_ms) {
  // An earlier time than the last is ignored, so the clock cannot run backwards.
  now_ = std::max(now_, now_ms);
  if (mode_ == Mode::kResetting && now_ >= reboot_at_) {
    reboot_at_ = -1;
    // Decided at the moment of reboot, from memory as it stands then, not when the reset command
    // came in.
    if (Bootable()) {
      mode_ = Mode::kNormal;
      listen_ = config_.user;
      partial_.clear();
    } else {
      EnterMonitor(kMonitorSlow);
    }
  }
}

std::vector<Answer> SimReceiver::Feed(std::span<const uint8_t> bytes, const HostSetting& host,
                                      int64_t now_ms) {
  AdvanceTo(now_ms);
  std::vector<Answer> out;
  // All bytes of a call share one time, so a stall can only show between calls. A packet left open
  // at 1000 is dropped if the next bytes come at 1500.
  if (!partial_.empty() && now_ - last_byte_ms_ >= kInterByteTimeoutMs) partial_.clear();
  last_byte_ms_ = now_;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // A command handled earlier in this chunk may have changed what we hear.
    if (!Hears(host)) {
      // Counts this byte and everything after it. If a 7-byte mode change opens a 10-byte chunk
      // sent at 38400, the last 3 bytes are noise, because the monitor already listens at 9600.
      noise_bytes_ += bytes.size() - i;
      partial_.clear();
      break;
    }
    uint8_t b = bytes[i];
    // ENQ and STX have meaning only between packets; inside one, 0x05 and 0x02 are plain data.
    if (partial_.empty()) {
      if (b == kEnq) {
        requests_.push_back({Request::Kind::kEnq, now_, mode_, 0, {}, 0, FaultKind::kNone});
        out.push_back({0, {kAck}});
      } else if (b == kStx) {
        partial_.push_back(b);
      } else {
        ++noise_bytes_;
      }
      continue;
    }
    partial_.push_back(b);
    // The length is known once four bytes are in. The other six are STX, status, command, length,
    // checksum and ETX, so a packet without data is complete at 6 bytes.
    if (partial_.size() >= 4 && partial_.size() == static_cast<size_t>(partial_[3]) + 6) {
      HandlePacket(now_, out);
      partial_.clear();
    }
  }
  return out;
}

void SimReceiver::HandlePacket(int64_t now, std::vector<Answer>& out) {
  const size_t n = partial_[3];
  Request req;
  req.time_ms = now;
  req.mode = mode_;
  req.command = partial_[2];
  // A copy, because handlers may clear partial_ while the request is still in use.
  req.data.assign(partial_.begin() + 4, partial_.begin() + 4 + static_cast<std::ptrdiff_t>(n));
  uint8_t sum = 0;
  // Covers status to the last data byte, leaving the checksum at 4 + n and ETX at 5 + n.
  for (size_t i = 1; i < 4 + n; ++i) sum = static_cast<uint8_t>(sum + partial_[i]);
  if (sum != partial_[4 + n] || partial_[5 + n] != kEtx) {
    req.kind = Request::Kind::kBadPacket;
    requests_.push_back(std::move(req));
    return;
  }
  req.kind = Request::Kind::kPacket;
  if (mode_ == Mode::kNormal) {
    HandleNormal(req, out);
  } else {
    HandleMonitor(req, now, out);
  }
  // Logged after handling so that the entry carries the exchange number and fault filled in by
  // MemoryExchange; its mode is still the one that received the packet.
  requests_.push_back(std::move(req));
}

void SimReceiver::HandleNormal(Request& req, std::vector<Answer>& out) {
  switch (req.command) {
    case kGetSerial:
      out.push_back({0, FramePacket(0, kRSerial, RuntimeConfigData())});
      return;
    case kGetOpt:
      out.push_back({0, FramePacket(0, kRetOpt, OptionsData())});
      return;
    case kModeChange:
      if (req.data.size() == 1 && req.data[0] == kModeChangeData) {
        out.push_back({0, {kAck}});
        EnterMonitor(kMonitorSlow);
        return;
      }
      // A mode change with other data falls through to the "unknown" reply and leaves the mode
      // alone.
      break;
    default:
      break;
  }
  const uint8_t code[1] = {req.command};
  out.push_back({0, FramePacket(0, kNrmReplyUnknown, code)});
}

// A case that accepts its data returns; a break means malformed data and ends in the NAK at the
// bottom.
void SimReceiver::HandleMonitor(Request& req, int64_t now, std::vector<Answer>& out) {
  const auto& d = req.data;
  switch (req.command) {
    case kReadMem:
      if (d.size() == 5) return MemoryExchange(req, now, out);
      break;
    case kWriteMem:
      // Exactly 4 bytes is an address with nothing to store; it is still acknowledged and counts
      // as an exchange.
      if (d.size() >= 4) return MemoryExchange(req, now, out);
      break;
    case kBaudRate:
      if (d.size() == 2 && d[0] == 0x00 && d[1] == 0x0E) {
        out.push_back({0, {kAck}});
        // Takes effect at once, so the host must send its next byte at the new setting.
        listen_ = kMonitorFast;
        partial_.clear();
        return;
      }
      break;
    case kJump:
      if (d.size() == 4) {
        out.push_back({0, {kAck}});
        return;
      }
      break;
    case kReset:
      mode_ = Mode::kResetting;
      reboot_at_ = now + kRebootMs;
      return;
    default:
      break;
  }
  out.push_back({0, {NAK}});
}

uint8_t SimReceiver::BusRead(uint32_t addr) const {
  addr &= kAddressMask;
  // The subtraction is unsigned, so one comparison checks both ends: 0x100003 gives 3 and hits the
  // cell, 0x0FFFFF wraps to 0xFFFFFFFF and misses.
  if (!chip_selects_set_ && addr - kFamilyTestAddr < test_cell_.size()) {
    return config_.family == Family::k4000 ? test_cell_[addr - kFamilyTestAddr] : 0xFF;
  }
  return memory_[addr];
}

void SimReceiver::BusWrite(uint32_t addr, uint8_t value) {
  addr &= kAddressMask;
  if (!chip_selects_set_ && addr - kFamilyTestAddr < test_cell_.size()) {
    if (config_.family == Family::k4000) test_cell_[addr - kFamilyTestAddr] = value;
    // Returns for either family, so the flash underneath keeps its contents during the family
    // test.
    return;
  }
  if (addr >= kChipSelectFirst && addr <= kChipSelectLast) chip_selects_set_ = true;
  memory_[addr] = value;
  // The host's first chip-select write, 1004 7B71 at 0xFFFA58, maps the test
  // cell over the second bank again, also when the monitor is entered anew
  // without a reset.
  if (addr == kTestMappingAddr + 3 && memory_[kTestMappingAddr + 2] == 0x7B &&
      memory_[kTestMappingAddr + 3] == 0x71) {
    chip_selects_set_ = false;
  }
}

void SimReceiver::MemoryExchange(Request& req, int64_t now, std::vector<Answer>& out) {
  // Numbering starts at 1, as 0 in a request means no exchange. A repeated command gets a new
  // number and a new roll.
  req.exchange = ++exchanges_;
  req.fault = dice_.Roll(req.exchange);
  // The command is not carried out at all here, whereas the faults further down strike after
  // memory has been read or written.
  if (req.fault == FaultKind::kSilent) {
    deaf_until_ = now + kSilentMs;
    partial_.clear();
    return;
  }
  const auto& d = req.data;
  Answer answer;
  if (req.command == kReadMem) {
    uint32_t addr = LoadBE32(d.data());
    size_t count = d[4];
    std::vector<uint8_t> data(d.begin(), d.begin() + 4);
    uint8_t status = 0;
    // 4 address bytes + 251 data bytes = 255, the most the length byte can hold.
    if (count > kMaxReadCount) {
      status = 1;
    } else {
      for (size_t i = 0; i < count; ++i) data.push_back(BusRead(addr + static_cast<uint32_t>(i)));
    }
    answer.bytes = FramePacket(status, kReadMemAck, data);
  } else {
    uint32_t addr = LoadAddrLowHalfFirst(d.data());
    for (size_t i = 4; i < d.size(); ++i) BusWrite(addr + static_cast<uint32_t>(i - 4), d[i]);
    answer.bytes = {kAck};
  }
  switch (req.fault) {
    case FaultKind::kLoseAck:
      // The write has been done, but the host cannot tell and may send it again.
      return;
    case FaultKind::kWrongAck:
      answer.bytes = {NAK};
      break;
    case FaultKind::kLate:
      answer.delay_ms = kLateMs;
      break;
    case FaultKind::kCorrupt:
      if (answer.bytes.size() == 1) {
        // 06 becomes 5C, which is neither ACK nor NAK.
        answer.bytes[0] ^= 0x5A;
      } else {
        // One of the data or checksum bytes, so the host sees a bad checksum.
        size_t first = 4, last = answer.bytes.size() - 2;
        answer.bytes[first + dice_.Pick(last - first + 1)] ^= 0x5A;
      }
      break;
    default:
      break;
  }
  out.push_back(std::move(answer));
}

// Checksums are not looked at, so firmware that would not boot can still be saved. A segment that
// is inverted or runs past 16 MiB is left out.
DotXFile SimReceiver::SaveFirmware() const {
  DotXFile image = NewDotX();
  for (const Segment& seg : {Code1(), Code2()}) {
    if (seg.end < seg.start || seg.end > kMemorySize) continue;
    image.AddBlock(seg.start, ReadMemory(seg.start, seg.end - seg.start));
  }
  return image;
}

}  // namespace quern::sim

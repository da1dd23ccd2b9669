// What the fuzzers' models read back from the host's side of a FakeLine: the
// packets the host wrote, decoded on their own terms (not with the code
// under test), and the memory that its write requests leave.
//
// A request on the wire: STX(02) status command length data[length]
// checksum ETX(03), checksum = status + command + length + data mod 256.
// A write request (command 80) carries the address low 16-bit half first,
// each half high byte first, then the bytes.
#ifndef QUERN_MONITOR_WIRE_FUZZ_MODEL_H_
#define QUERN_MONITOR_WIRE_FUZZ_MODEL_H_

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace quern::fuzz_model {

struct WirePacket {
  uint8_t command = 0;
  std::vector<uint8_t> data;
};

// The whole packets in `bytes`, in order; bytes outside a packet (the zero
// bytes that clear the line, an ENQ) are skipped, and so is a packet whose
// checksum or ETX is wrong (the host never writes one: a caller may check).
inline std::vector<WirePacket> DecodePackets(std::span<const uint8_t> bytes, int* bad = nullptr) {
  std::vector<WirePacket> out;
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] != 0x02 || i + 4 > bytes.size()) {
      ++i;
      continue;
    }
    const size_t n = bytes[i + 3];
    if (i + 4 + n + 2 > bytes.size()) break;
    uint32_t sum = 0;
    for (size_t k = i + 1; k < i + 4 + n; ++k) sum += bytes[k];
    if (static_cast<uint8_t>(sum) != bytes[i + 4 + n] || bytes[i + 5 + n] != 0x03) {
      if (bad) ++*bad;
      ++i;
      continue;
    }
    out.push_back({bytes[i + 2], {bytes.begin() + static_cast<std::ptrdiff_t>(i + 4),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(i + 4 + n)}});
    i += 6 + n;
  }
  return out;
}

inline uint32_t WriteRequestAddress(std::span<const uint8_t> d) {
  return static_cast<uint32_t>(d[2]) << 24 | static_cast<uint32_t>(d[3]) << 16 |
         static_cast<uint32_t>(d[0]) << 8 | d[1];
}

// Target memory as the write requests among `packets` leave it, later
// writes over earlier ones.
inline std::map<uint32_t, uint8_t> WrittenMemory(const std::vector<WirePacket>& packets) {
  std::map<uint32_t, uint8_t> memory;
  for (const WirePacket& p : packets) {
    if (p.command != 0x80 || p.data.size() < 4) continue;
    const uint32_t addr = WriteRequestAddress(p.data);
    for (size_t k = 4; k < p.data.size(); ++k) memory[addr + static_cast<uint32_t>(k - 4)] = p.data[k];
  }
  return memory;
}

}  // namespace quern::fuzz_model

#endif  // QUERN_MONITOR_WIRE_FUZZ_MODEL_H_

// Multi-byte numbers in the receiver's byte order.
//
// The receiver and the .X file keep every number big-endian, most significant
// byte first, except that a 32-bit address in a .X file and in the monitor's
// write-memory request is two big-endian 16-bit halves with the low half
// first: 0x00123456 is stored as 34 56 00 12.
//
// Every function reads or writes exactly as many bytes as its width at `p`;
// the caller makes sure they are there.
#ifndef QUERN_BASE_BYTES_H_
#define QUERN_BASE_BYTES_H_

#include <array>
#include <cstddef>
#include <cstdint>

namespace quern {

// The n (0 to 8) bytes at p as one big-endian number.
constexpr uint64_t LoadBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t k = 0; k < n; ++k) v = v << 8 | p[k];
  return v;
}

constexpr uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

constexpr uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

constexpr uint64_t LoadBE64(const uint8_t* p) { return LoadBE(p, 8); }

constexpr void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

constexpr void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr std::array<uint8_t, 4> BE32Bytes(uint32_t v) {
  std::array<uint8_t, 4> b{};
  StoreBE32(b.data(), v);
  return b;
}

// A 32-bit address stored as two big-endian halves, low half first.
constexpr uint32_t LoadAddrLowHalfFirst(const uint8_t* p) {
  return uint32_t{LoadBE16(p + 2)} << 16 | LoadBE16(p);
}

constexpr void StoreAddrLowHalfFirst(uint8_t* p, uint32_t v) {
  StoreBE16(p, static_cast<uint16_t>(v));
  StoreBE16(p + 2, static_cast<uint16_t>(v >> 16));
}

constexpr std::array<uint8_t, 4> AddrLowHalfFirstBytes(uint32_t v) {
  std::array<uint8_t, 4> b{};
  StoreAddrLowHalfFirst(b.data(), v);
  return b;
}

}  // namespace quern

#endif  // QUERN_BASE_BYTES_H_

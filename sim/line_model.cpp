/*
 * Works out wire times from the bits in a framed byte, in integers throughout. Baud 0 is handled
 * before each division.
 */
#include "sim/line_model.h"

namespace quern::sim {

uint32_t BitsPerByte(const WireFormat& format) {
  return 1 + format.data_bits + (format.parity == kParityNone ? 0 : 1) + format.stop_bits;
}

int64_t WireTimeUs(size_t n, const WireFormat& format) {
  if (format.baud == 0) return 0;
  const uint64_t bits = static_cast<uint64_t>(n) * BitsPerByte(format);
  return static_cast<int64_t>(bits * 1'000'000 / format.baud);
}

int64_t WireTimeMs(size_t n, const WireFormat& format) {
  if (format.baud == 0) return 1;
  // Widened before multiplying: 1612 * 266 bytes of 11 bits make 4,716,712,000 after the factor
  // 1000, too much for 32 bits.
  const uint64_t bits = static_cast<uint64_t>(n) * BitsPerByte(format);
  return static_cast<int64_t>((bits * 1000 + format.baud - 1) / format.baud);
}

bool ReceiverFrames(uint32_t data_bits, uint32_t stop_bits) {
  return data_bits == kReceiverDataBits && stop_bits == kReceiverStopBits;
}

}  // namespace quern::sim

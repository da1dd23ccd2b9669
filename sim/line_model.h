// The simulated serial line between a host and the simulated receiver: what
// a byte costs on the wire and which framing the receiver makes out. This is
// the one model of the line: the pseudo-terminal runner, the scripted test
// line (fake_line_adapter), the page's simulated receiver (sim.wasm's
// sim_wire_us and sim_feed) and the tests all use it.
//
// A byte on the wire is a start bit, the data bits, a parity bit unless the
// parity is none, and the stop bits, at the host's rate. The receiver's UART
// frames 8 data bits and 1 stop bit only: bytes sent with other framing are
// noise to it at any rate (SimReceiver::Hears).
#ifndef QUERN_SIM_LINE_MODEL_H_
#define QUERN_SIM_LINE_MODEL_H_

#include <cstddef>
#include <cstdint>

#include "serial/serial_port.h"

namespace quern::sim {

// How the host frames its bytes.
struct WireFormat {
  uint32_t baud = 38400;      // bits per second; 0 means "no rate" (no wire time)
  uint32_t data_bits = 8;
  uint32_t stop_bits = 1;
  int32_t parity = kParityNone;  // ParityMode

  static WireFormat Of(const PortConfig& config) {
    return {config.baud, config.data_bits, config.stop_bits, config.parity};
  }
};

// The receiver's own framing.
inline constexpr uint32_t kReceiverDataBits = 8;
inline constexpr uint32_t kReceiverStopBits = 1;

// Bits one byte takes on the wire (10 for 8N1, 11 for 8O1).
uint32_t BitsPerByte(const WireFormat& format);

// The wire time of n bytes, in microseconds (rounded down); 0 at baud 0.
int64_t WireTimeUs(size_t n, const WireFormat& format);

// The wire time of n bytes, in milliseconds rounded up; 1 at baud 0 (a
// scripted line moves its clock on by at least that much per write).
int64_t WireTimeMs(size_t n, const WireFormat& format);

// Whether the receiver's UART frames bytes sent so (8 data bits, 1 stop bit).
bool ReceiverFrames(uint32_t data_bits, uint32_t stop_bits);

}  // namespace quern::sim

#endif  // QUERN_SIM_LINE_MODEL_H_

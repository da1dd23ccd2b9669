// Firmware transfer: writing an image into a receiver in monitor mode, and
// capturing the receiver's firmware as an image.
#ifndef QUERN_MONITOR_TRANSFER_H_
#define QUERN_MONITOR_TRANSFER_H_

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "dotx/dotx.h"
#include "monitor/monitor.h"

namespace quern {

// STOP #$2700 and four zero bytes: what address 0 holds while the rest of an
// image is written, so a receiver that restarts half-way stays in its monitor.
inline constexpr std::array<uint8_t, 8> kHaltPattern = {0x4E, 0x72, 0x27, 0x00,
                                                        0x00, 0x00, 0x00, 0x00};

// The progress line printed before a record is written: "$%08X  (%0.2f%%) %s\r"
// with the record's address, 100 * sent / total and the bar.
std::string ProgressLine(uint32_t addr, uint64_t sent, uint64_t total);

// Writes the image block by block in records of 244 bytes, protecting address
// 0 with the halt pattern until the end, then resets the receiver.
// Precondition: the receiver is in monitor mode. An image with data at
// address 0 shorter than 8 bytes is refused before anything is written; an
// image without data at address 0 is written without the halt pattern and
// without the final write-back. A failed write ends it at once: no
// write-back, no reset. The image is not changed.
Status ProgramReceiver(Monitor& mon, const DotXFile& fw);

// The two chip-select register blocks and the receiver's two code segments.
// Refuses, before reading anything, a segment whose end lies before its start
// or beyond 16 MiB; a segment read of the wrong size is an error.
Result<DotXFile> CaptureReceiverFirmware(Monitor& mon);

}  // namespace quern

#endif  // QUERN_MONITOR_TRANSFER_H_

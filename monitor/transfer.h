// Firmware transfer: writing an image into a receiver in monitor mode, and
// capturing the receiver's firmware as an image.
#ifndef QUERN_MONITOR_TRANSFER_H_
#define QUERN_MONITOR_TRANSFER_H_

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "dotx/dotx.h"
#include "monitor/monitor.h"
#include "monitor/progress_bar.h"

namespace quern {

// STOP #$2700 and four zero bytes: what address 0 holds while the rest of an
// image is written, so a receiver that restarts half-way stays in its monitor.
inline constexpr std::array<uint8_t, 8> kHaltPattern = {0x4E, 0x72, 0x27, 0x00,
                                                        0x00, 0x00, 0x00, 0x00};
static_assert(kHaltPattern.size() == kAddressZeroBytes);

// Writes the image block by block in records of 244 bytes, protecting address
// 0 with the halt pattern until the end, then resets the receiver.
//
// Output (on mon.out(), UTF-8): "Writing receiver program...\n"; for each
// block "Writing block %d ($%08X - $%08X)...\n", then `progress` told before
// each record (the front end draws the progress line from it) and "%80s\r"
// of "" after the block; "\rDone. %d bytes written.\n"; "Rebooting
// receiver.\n" before the reset.
//
// Address 0: a record at address 0 is written with its first 8 bytes
// replaced by kHaltPattern, and after everything else the first 8 bytes of
// the last such record are written back. An image with any record at
// address 0 shorter than 8 bytes is refused before anything is written or
// printed ("image has only 5 bytes at address 0; programming needs at least
// 8", kFormat), even when another block at 0 is long enough: its bytes would replace
// part of the halt pattern, and the write-back could restore neither block.
// An empty block at 0 gives no record and does not count. An image without
// a record at address 0 is written without the halt pattern and without the
// write-back.
//
// Precondition: the receiver is in monitor mode (else the first write fails
// with "receiver not in monitor"). A failed write ends it at once with that
// error: no further output, no write-back, no reset. After each record the
// link may pace the write (a dummy link pauses 1 ms through mon.sleeper()).
// The image is not changed.
//
// `progress` hears, before each record is written, the record's address,
// the bytes sent with it and the image's total; it must be callable.
using RecordProgress = std::function<void(uint32_t addr, uint64_t sent, uint64_t total)>;
Status ProgramReceiver(Monitor& mon, const DotXFile& fw, const RecordProgress& progress);

// The same with the console's progress line (ProgressLine) drawn on
// mon.out() before each record; `hook`, when given, hears the numbers too
// (bytes sent with the record about to be written, of the image's total),
// for a front end that draws its own bar besides.
using ProgressHook = std::function<void(uint64_t sent, uint64_t total)>;
Status ProgramReceiver(Monitor& mon, const DotXFile& fw, const ProgressHook& hook = {});

// The two chip-select register blocks (70 07 78 71 at 0xFFFA54, 03 F5 at
// 0xFFFA46, whatever the family) and the receiver's two code segments as
// they stand in its memory, from NewDotX(). Prints nothing of its own.
// Errors: GetReceiverInfo's; a segment whose end lies before its start or
// beyond the 24-bit address space, refused before any segment is read
// ("code segment 1 has a bad range: start 0x000400, end 0x000100"); a
// segment read that returns another number of bytes than asked ("read of
// code segment 2 returned 249 of 256 bytes"); and the reads' own. On error
// no image is returned.
//
// `progress`, when given, hears the bytes of the two segments read so far
// of their total, after every few exchanges (and once with 0 before the
// first); the exchanges on the line are the same with or without it.
Result<DotXFile> CaptureReceiverFirmware(Monitor& mon, const ProgressHook& progress = {});
// The same for a receiver whose identification was read already (`info`,
// GetReceiverInfo's), which it does not read again.
Result<DotXFile> CaptureReceiverFirmware(Monitor& mon, const ReceiverInfo& info,
                                         const ProgressHook& progress = {});

}  // namespace quern

#endif  // QUERN_MONITOR_TRANSFER_H_

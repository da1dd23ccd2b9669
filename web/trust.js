// The pieces of a flash the user can trust, as pure functions: how long the
// backup takes. (What the backup is called and the check's comparison come
// from the core's jobs, cmd/web/jobs.h.)

// A save reads memory in exchanges of 244 bytes; each costs about 266 bytes
// on the line (the request, the reply's framing and address).
const CHUNK = 244;
const LINE_BYTES_PER_CHUNK = 266;
// The two code segments of a 4000-series receiver when the page does not
// know them yet (384 KiB).
export const USUAL_FIRMWARE_BYTES = 0x40000 + 0x20000;

// The bytes of the code segments a receiver record names ("000000-03FFFF").
export function firmwareBytes(receiver) {
  if (!receiver?.segments) return USUAL_FIRMWARE_BYTES;
  let n = 0;
  for (const { range } of receiver.segments) {
    const [first, last] = range.split('-').map((h) => parseInt(h, 16));
    if (last >= first) n += last - first + 1;
  }
  return n;
}

// The line every save and write runs on, whatever the user's rate: the
// boot monitor's fast setting, 38400 baud with odd parity (8 data bits,
// 1 stop bit: 11 bits a byte).
export const TRANSFER_LINE = { baud: 38400, parity: 'odd', bitsPerByte: 11 };

// The wire time of a save (a backup, or the read-back of a check) in
// seconds: the segments' bytes with the exchanges' framing on the transfer's
// line. The user's rate only reaches the receiver before the transfer.
export function saveSeconds(receiver) {
  const chunks = Math.ceil(firmwareBytes(receiver) / CHUNK);
  return (chunks * LINE_BYTES_PER_CHUNK * TRANSFER_LINE.bitsPerByte) / TRANSFER_LINE.baud;
}

// "about 2 minutes", "about 40 seconds".
export function aboutTime(seconds) {
  if (seconds >= 90) return `about ${Math.round(seconds / 60)} minutes`;
  return `about ${Math.max(1, Math.round(seconds))} seconds`;
}

// The pieces of a flash the user can trust, as pure functions: how long the
// backup takes, what it is called, and dotx diff's verdict on the check
// after a write.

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

// The backup's file name: the receiver (serial number, firmware version)
// and the day, e.g. backup-SN0012345-v7.30-2026-12-16.X; only letters,
// digits, '.', '_' and '-'.
export function backupFileName(receiver, when) {
  const day = `${when.getFullYear()}-${String(when.getMonth() + 1).padStart(2, '0')}-${String(when.getDate()).padStart(2, '0')}`;
  const parts = ['backup'];
  if (receiver) {
    parts.push(receiver.serialText.trim() || String(receiver.serialNumber));
    parts.push(`v${receiver.version}`);
  } else {
    parts.push('receiver');
  }
  const name = parts.map((p) => p.replace(/[^A-Za-z0-9._]+/g, '_')).join('-');
  return `${name}-${day}.X`;
}

// The verdict on a write, from dotx diff's comparison of the image (first)
// with the firmware read back (image_diff's {differ, first, onlyA, onlyB},
// or null when dotx could not read one of them) and dotx diff's own lines:
// {exact (no byte that both hold differs), first (the first address where
// they differ), bytes (how many differ), unchecked (bytes of the image
// outside what a save reads back: only the code segments and the
// chip-select values are saved), lines, failed}. Bytes only the read-back
// holds do not count.
export function checkVerdict(diff, lines) {
  if (!diff) return { exact: false, failed: true, first: null, bytes: 0, unchecked: 0, lines };
  const exact = diff.differ === 0;
  return { exact, failed: false, first: exact ? null : diff.first, bytes: diff.differ, unchecked: diff.onlyA, lines };
}

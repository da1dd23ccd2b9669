// The USB-serial adapter behind a port, and what to do when a run through it
// fails: the chip named from the port's USB identity (getInfo()), and advice
// chosen by the failure's kind, the chip and the system. Every piece of
// advice is one row of ADVICE; nothing here touches the page.

import {
  OUTCOME_CANCELLED, OUTCOME_DISCONNECTED, OUTCOME_NO_ANSWER, OUTCOME_NO_PORT, OUTCOME_PORT_REFUSED,
} from './codes.js';

const hex4 = (n) => n.toString(16).padStart(4, '0');

// The common chips by USB vendor id, with the product ids known for each.
// A CDC-ACM adapter speaks the USB standard serial class: the system's own
// driver serves it, whoever made it; these are the ids seen most on such
// adapters and boards.
export const CHIPS = [
  { family: 'ftdi', maker: 'FTDI', vendor: 0x0403, products: {
    0x6001: 'FT232R/FT232BM', 0x6010: 'FT2232', 0x6011: 'FT4232', 0x6014: 'FT232H', 0x6015: 'FT-X series (FT231X/FT230X)',
  } },
  { family: 'prolific', maker: 'Prolific', vendor: 0x067b, products: {
    0x2303: 'PL2303 (HXA/HXD/TA/RA…)', 0x23a3: 'PL2303GC', 0x23b3: 'PL2303GB', 0x23c3: 'PL2303GT', 0x23d3: 'PL2303GL', 0x23e3: 'PL2303GE', 0x23f3: 'PL2303GS',
  } },
  { family: 'cp210x', maker: 'Silicon Labs', vendor: 0x10c4, products: {
    0xea60: 'CP2102/CP2102N/CP2104', 0xea70: 'CP2105', 0xea71: 'CP2108',
  } },
  { family: 'wch', maker: 'WCH', vendor: 0x1a86, products: {
    0x7523: 'CH340', 0x7522: 'CH340K', 0x5523: 'CH341', 0x55d4: 'CH9102 (CDC-ACM)', 0x55d3: 'CH343 (CDC-ACM)',
  } },
  { family: 'cdc-acm', maker: 'CDC-ACM', vendor: 0x0483, products: { 0x5740: 'STMicroelectronics virtual COM port' } },
  { family: 'cdc-acm', maker: 'CDC-ACM', vendor: 0x2341, products: {} },  // Arduino boards
  { family: 'cdc-acm', maker: 'CDC-ACM', vendor: 0x2e8a, products: { 0x000a: 'Raspberry Pi Pico' } },
  { family: 'cdc-acm', maker: 'CDC-ACM', vendor: 0x04d8, products: { 0x000a: 'Microchip MCP2200' } },
];

// Serial cards on the PCI bus, by vendor and product id. On Linux Chromium
// reports a PCI port's ids (from udev) as usbVendorId/usbProductId, so these
// pairs are PCI ids, not USB ones; none of them is a USB serial adapter's.
export const PCI_SERIAL = [
  { vendor: 0x1b36, products: { 0x0002: 'QEMU PCI serial port', 0x0003: 'QEMU PCI serial card (2 ports)', 0x0004: 'QEMU PCI serial card (4 ports)' } },
  { vendor: 0x9710, products: { 0x9835: 'NetMos 9835', 0x9865: 'MosChip MCS9865', 0x9900: 'MosChip MCS9900', 0x9922: 'MosChip MCS9922' } },
  { vendor: 0x125b, products: { 0x9100: 'ASIX AX99100' } },
  { vendor: 0x13a8, products: { 0x0152: 'Exar XR17C152', 0x0154: 'Exar XR17C154', 0x0158: 'Exar XR17C158' } },
];

// What a port is: {usb, pci, vendorId, productId, id ("0403:6001"), family
// ('ftdi', 'prolific', 'cp210x', 'wch', 'cdc-acm', 'unknown', 'pci' for a
// serial card whose PCI ids Chromium reports as USB ids, 'bluetooth', or
// 'none' for a port without ids: a built-in port, a PCI card Chromium gives
// no ids for, or the simulated receiver), chip (words for a person)}.
export function adapterOf(port) {
  let info = {};
  try {
    info = port?.getInfo?.() ?? {};
  } catch {
    info = {};
  }
  const { usbVendorId: vendorId, usbProductId: productId, bluetoothServiceClassId: bluetooth } = info;
  if (vendorId === undefined) {
    if (bluetooth !== undefined) return { usb: false, pci: false, family: 'bluetooth', chip: 'a Bluetooth serial port' };
    return { usb: false, pci: false, family: 'none', chip: 'no USB identity (a built-in or PCI serial port, or the simulated receiver)' };
  }
  const id = `${hex4(vendorId)}:${hex4(productId ?? 0)}`;
  const card = PCI_SERIAL.find((c) => c.vendor === vendorId)?.products[productId];
  if (card) return { usb: false, pci: true, vendorId, productId, id, family: 'pci', chip: `PCI serial card ${card} (PCI ${id})` };
  const known = CHIPS.find((c) => c.vendor === vendorId);
  if (!known) return { usb: true, pci: false, vendorId, productId, id, family: 'unknown', chip: `unknown chip (USB ${id})` };
  const product = known.products[productId];
  const chip = known.family === 'cdc-acm'
    ? `CDC-ACM (USB standard serial class${product ? `: ${product}` : ''})`
    : `${known.maker} ${product ?? 'chip'}`;
  return { usb: true, pci: false, vendorId, productId, id, family: known.family, chip };
}

// A port's name for a person: a USB adapter by its ids ("USB serial adapter
// 0403:6001"), a PCI card by its PCI ids ("PCI serial port 1b36:0002"), a
// port without ids as what it can be ("built-in or PCI serial port").
export function portName(port) {
  const a = adapterOf(port);
  if (a.usb) return `USB serial adapter ${a.id}`;
  if (a.pci) return `PCI serial port ${a.id}`;
  if (a.family === 'bluetooth') return 'Bluetooth serial port';
  return 'built-in or PCI serial port';
}

// The system the browser runs on: 'linux', 'windows', 'macos', 'chromeos',
// 'android', or 'other'.
export function systemOf(nav = globalThis.navigator) {
  const platform = `${nav?.userAgentData?.platform ?? ''} ${nav?.userAgent ?? ''}`;
  if (/Android/i.test(platform)) return 'android';
  if (/CrOS|Chrome OS/i.test(platform)) return 'chromeos';
  if (/Windows/i.test(platform)) return 'windows';
  if (/mac ?OS|Macintosh|Mac OS X/i.test(platform)) return 'macos';
  if (/Linux|X11/i.test(platform)) return 'linux';
  return 'other';
}

// The kind of a failure, from how a run or Connect ended (codes.js
// OUTCOME_*): 'cancelled', 'disconnected', 'in-use' (the port could not be
// opened), 'no-port' (none chosen), 'no-answer' (the receiver is silent),
// or 'other'.
export function failureKind(outcome) {
  switch (outcome) {
    case OUTCOME_CANCELLED: return 'cancelled';
    case OUTCOME_DISCONNECTED: return 'disconnected';
    case OUTCOME_PORT_REFUSED: return 'in-use';
    case OUTCOME_NO_PORT: return 'no-port';
    case OUTCOME_NO_ANSWER: return 'no-answer';
    default: return 'other';
  }
}

// The advice, one row each: kinds it answers ('connected' is the advice
// shown at Connect, before any failure), the chip families and systems it
// applies to ('*': all). Rows are shown in this order.
export const ADVICE = [
  { id: 'wch-old-macos', kinds: ['no-port', 'in-use', 'no-answer'], families: ['wch'], systems: ['macos'],
    text: 'A WCH CH340/CH341 on macOS 10.13 or older needs the maker\'s driver (WCH\'s CH34x driver for macOS); later macOS versions have one built in, and there the maker\'s old driver can get in the way: remove it if the port does not show up.' },
  { id: 'prolific-windows', kinds: ['no-port', 'in-use', 'no-answer', 'disconnected'], families: ['prolific'], systems: ['windows'],
    text: 'Windows\' current Prolific driver refuses the older PL2303 chips (HXA, and many copies of it): Device Manager then shows the port with a warning ("PL2303HXA PHASED OUT" or code 10). Use an adapter with another chip (FTDI, Silicon Labs), or one with a current Prolific chip.' },
  { id: 'linux-dialout', kinds: ['in-use'], families: ['*'], systems: ['linux'],
    text: 'On Linux your user needs access to serial devices: join the dialout group (sudo usermod -aG dialout $USER, then log out and in again).' },
  { id: 'linux-snap', kinds: ['in-use', 'no-port'], families: ['*'], systems: ['linux'],
    text: 'Chromium installed as a snap (Ubuntu\'s) may not open USB serial devices until it is allowed to: sudo snap connect chromium:raw-usb, then restart the browser.' },
  { id: 'in-use', kinds: ['in-use'], families: ['*'], systems: ['*'],
    text: 'The port could not be opened: another program or browser tab is probably using it (a terminal program, a GPS tool, a second tab of this page). Close it there, then try again.' },
  { id: 'no-port', kinds: ['no-port'], families: ['*'], systems: ['*'],
    text: 'No port chosen: press Connect and pick your USB-serial adapter in the browser\'s list. If it is not in the list, plug it in again; the system may lack a driver for its chip.' },
  { id: 'no-answer', kinds: ['no-answer'], families: ['*'], systems: ['*'],
    text: 'No answer from the receiver. Check the cable and the power: the receiver switched on, an RS-232 adapter (not TTL), straight-through or null-modem cable as the port needs, and rate and parity as set in the receiver. Then try again.' },
  { id: 'disconnected', kinds: ['disconnected'], families: ['*'], systems: ['*'],
    text: 'The serial adapter went away (cable pulled?). Plug it in again: the page takes back a port it was allowed by itself (if not, press Connect). Then run again: an interrupted write is safe to repeat.' },
  { id: 'ftdi-windows-latency', kinds: ['connected', 'no-answer'], families: ['ftdi'], systems: ['windows'],
    text: 'An FTDI adapter on Windows holds received bytes up to its latency timer, 16 ms by default, which makes a save or write much slower: in Device Manager open the port, Port Settings, Advanced, and set Latency Timer to 1 ms.' },
];

// The advice texts for a failure of `kind` on `adapter` (adapterOf) under
// `system` (systemOf), in table order; [] when no row applies.
export function adviceFor(kind, adapter, system) {
  const family = adapter?.family ?? 'none';
  return ADVICE.filter((row) => row.kinds.includes(kind)
    && (row.families.includes('*') || row.families.includes(family))
    && (row.systems.includes('*') || row.systems.includes(system)))
    .map((row) => row.text);
}

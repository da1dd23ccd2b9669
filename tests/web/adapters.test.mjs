// The adapter table in Node, without a browser: stand-in ports with each
// vendor and product id, and one case for every row of the advice.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  ADVICE, CHIPS, PCI_SERIAL, adapterOf, adviceFor, failureKind, portName, systemOf,
} from '../../web/adapters.js';
import {
  OUTCOME_BAD_IMAGE, OUTCOME_CANCELLED, OUTCOME_DISCONNECTED, OUTCOME_FAILED, OUTCOME_NO_ANSWER, OUTCOME_NO_PORT,
  OUTCOME_PORT_REFUSED, OUTCOME_USAGE,
} from '../../web/codes.js';

const port = (usbVendorId, usbProductId) => ({ getInfo: () => ({ usbVendorId, usbProductId }) });

test('every listed vendor and product id names its chip', () => {
  for (const { family, vendor, products } of CHIPS) {
    for (const [product, name] of Object.entries(products)) {
      const a = adapterOf(port(vendor, Number(product)));
      assert.equal(a.family, family, a.id);
      assert.ok(a.chip.includes(name), `${a.id}: ${a.chip}`);
      assert.equal(a.id, `${vendor.toString(16).padStart(4, '0')}:${Number(product).toString(16).padStart(4, '0')}`);
    }
  }
});

test('ports the table does not know, and ports without a USB identity', () => {
  const cases = [
    [port(0x0403, 0x1234), 'ftdi', 'FTDI chip'],  // a known maker, an unlisted product
    [port(0x2341, 0x0043), 'cdc-acm', 'CDC-ACM'],
    [port(0x1234, 0x5678), 'unknown', 'unknown chip (USB 1234:5678)'],
    [{ getInfo: () => ({}) }, 'none', 'no USB identity'],
    [{}, 'none', 'no USB identity'],
    [{ getInfo: () => { throw new Error('gone'); } }, 'none', 'no USB identity'],
  ];
  for (const [p, family, words] of cases) {
    const a = adapterOf(p);
    assert.equal(a.family, family);
    assert.ok(a.chip.includes(words), a.chip);
  }
});

// What a person reads as the port's name: a USB adapter by its ids, a PCI
// card's ids (which Chromium reports as USB ids) as PCI ids, and a port
// without ids as what it can be.
test('a port is named by what it is', () => {
  const cases = [
    [port(0x0403, 0x6001), 'USB serial adapter 0403:6001', 'ftdi'],
    [port(0x1234, 0x5678), 'USB serial adapter 1234:5678', 'unknown'],
    [port(0x1b36, 0x0002), 'PCI serial port 1b36:0002', 'pci'],
    [port(0x9710, 0x9865), 'PCI serial port 9710:9865', 'pci'],
    [port(0x9710, 0x7840), 'USB serial adapter 9710:7840', 'unknown'],  // MosChip's USB chip, not its PCI card
    [{ getInfo: () => ({}) }, 'built-in or PCI serial port', 'none'],
    [{ getInfo: () => ({ bluetoothServiceClassId: 0x1101 }) }, 'Bluetooth serial port', 'bluetooth'],
  ];
  for (const [p, name, family] of cases) {
    assert.equal(portName(p), name);
    assert.equal(adapterOf(p).family, family, name);
  }
  for (const { vendor, products } of PCI_SERIAL) {
    for (const [product, card] of Object.entries(products)) {
      const a = adapterOf(port(vendor, Number(product)));
      assert.equal(a.usb, false, a.id);
      assert.equal(a.chip, `PCI serial card ${card} (PCI ${a.id})`);
    }
  }
  // No PCI pair is also listed as a USB chip.
  for (const { vendor, products } of PCI_SERIAL) {
    const usb = CHIPS.find((c) => c.vendor === vendor);
    for (const product of Object.keys(products)) assert.equal(usb?.products[product], undefined);
  }
});

test('how a run or Connect ended, by kind', () => {
  const cases = [
    [OUTCOME_CANCELLED, 'cancelled'], [OUTCOME_DISCONNECTED, 'disconnected'], [OUTCOME_PORT_REFUSED, 'in-use'],
    [OUTCOME_NO_PORT, 'no-port'], [OUTCOME_NO_ANSWER, 'no-answer'], [OUTCOME_FAILED, 'other'],
    [OUTCOME_BAD_IMAGE, 'other'], [OUTCOME_USAGE, 'other'],
  ];
  for (const [outcome, kind] of cases) assert.equal(failureKind(outcome), kind, String(outcome));
});

test('the system from the browser\'s platform', () => {
  const cases = [
    [{ userAgentData: { platform: 'Windows' } }, 'windows'],
    [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) Chrome/156' }, 'linux'],
    [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_13_6)' }, 'macos'],
    [{ userAgentData: { platform: 'macOS' } }, 'macos'],
    [{ userAgent: 'Mozilla/5.0 (X11; CrOS x86_64 14541.0.0)' }, 'chromeos'],
    [{ userAgent: 'Mozilla/5.0 (Linux; Android 14)' }, 'android'],
    [{}, 'other'],
  ];
  for (const [nav, system] of cases) assert.equal(systemOf(nav), system);
});

// One situation for every row: the row's advice is given there, and not
// where its chip or system differs.
const SITUATIONS = {
  'wch-old-macos': { kind: 'no-port', port: port(0x1a86, 0x7523), system: 'macos', not: { system: 'linux' } },
  'prolific-windows': { kind: 'in-use', port: port(0x067b, 0x2303), system: 'windows', not: { port: port(0x0403, 0x6001) } },
  'linux-dialout': { kind: 'in-use', port: port(0x10c4, 0xea60), system: 'linux', not: { system: 'windows' } },
  'linux-snap': { kind: 'in-use', port: port(0x0403, 0x6015), system: 'linux', not: { system: 'macos' } },
  'in-use': { kind: 'in-use', port: port(0x2341, 0x0043), system: 'macos', not: { kind: 'no-answer' } },
  'no-port': { kind: 'no-port', port: {}, system: 'windows', not: { kind: 'in-use' } },
  'no-answer': { kind: 'no-answer', port: port(0x1a86, 0x7523), system: 'linux', not: { kind: 'disconnected' } },
  'disconnected': { kind: 'disconnected', port: port(0x10c4, 0xea60), system: 'chromeos', not: { kind: 'cancelled' } },
  'ftdi-windows-latency': { kind: 'connected', port: port(0x0403, 0x6001), system: 'windows', not: { system: 'linux' } },
};

for (const row of ADVICE) {
  test(`advice row ${row.id}`, () => {
    const s = SITUATIONS[row.id];
    assert.ok(s, `no situation for the row ${row.id}`);
    assert.ok(adviceFor(s.kind, adapterOf(s.port), s.system).includes(row.text));
    const other = { ...s, ...s.not };
    assert.ok(!adviceFor(other.kind, adapterOf(other.port), other.system).includes(row.text));
  });
}

test('a cancelled run and an unknown failure get no advice from the table', () => {
  assert.deepEqual(adviceFor('cancelled', adapterOf(port(0x0403, 0x6001)), 'windows'), []);
  assert.deepEqual(adviceFor('other', adapterOf({}), 'linux'), []);
});

// The help report and the pieces of a trusted flash, in Node without a
// browser: pure functions of what the page knows.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { adapterOf } from '../../web/adapters.js';
import { buildReport, reportFileName } from '../../web/report.js';
import { aboutTime, firmwareBytes, saveSeconds } from '../../web/trust.js';

const receiver = {
  family: 'SE/SSE/SSi', foundIn: 'normal', name1: 'NAME ONE', name2: 'NAME TWO', serialText: '0220012345',
  serialNumber: 220012345, version: '7.30', date: '12-Mar-98',
  segments: [{ range: '000000-03FFFF', checksum: '1A2B3C' }, { range: '100000-11FFFF', checksum: '0000FF' }],
  options: [{ number: 0, name: 'opt #00', value: '$00', installed: false },
            { number: 2, name: 'Locator', value: '$01', installed: true }],
};

test('the report holds the page, the adapter, the line, the receiver and the whole last run', () => {
  const text = buildReport({
    version: 'quern - Trimble 4000 Firmware Quern v1.0.0',
    browser: 'Mozilla/5.0 (X11; Linux x86_64) Chrome/156',
    system: 'linux',
    adapter: adapterOf({ getInfo: () => ({ usbVendorId: 0x0403, usbProductId: 0x6001 }) }),
    line: { rate: '38400', parity: 'odd' },
    receiver,
    run: { command: ['quern', '-d', 'web-serial', '-s', 'saved.X'], status: 1, outcome: 'failed',
           log: ['Starting monitor mode...', "2026/12/16 18:00:00 can't find receiver"] },
    when: new Date('2026-12-16T18:01:02Z'),
  });
  for (const want of [
    'v1.0.0', 'Chrome/156', 'linux', 'USB 0403:6001 (vendor 0x0403, product 0x6001): FTDI FT232R',
    '38400 baud, 8 data bits, parity odd', 'SE/SSE/SSi', '0220012345', '7.30, 12-Mar-98',
    '000000-03FFFF, checksum 1A2B3C', 'Locator $01', 'quern -d web-serial -s saved.X', 'failed (exit status 1)',
    '  Starting monitor mode...', "  2026/12/16 18:00:00 can't find receiver", 'nothing was sent anywhere',
  ]) assert.ok(text.includes(want), `missing ${want}:\n${text}`);
  assert.ok(!text.includes('opt #00'), 'options that are not installed stay out');
  assert.equal(reportFileName(new Date('2026-12-16T18:01:02Z')), 'quern-report-2026-12-16-1801.txt');
});

test('a report before any port, receiver or run says so', () => {
  const text = buildReport({ version: '', browser: '', system: 'other', adapter: null, line: null, receiver: null, run: null, when: null });
  for (const want of ['Adapter:          none chosen', 'Receiver:         not identified', 'Last run:         none']) {
    assert.ok(text.includes(want), text);
  }
});

test('the backup\'s time', () => {
  assert.equal(firmwareBytes(receiver), 0x60000);
  assert.equal(firmwareBytes(null), 0x60000);
  // 393216 bytes in 1612 exchanges of 266 line bytes, 11 bits each (odd
  // parity), at the monitor's 38400 baud whatever the user's rate: a save
  // measured 124.6 s at 9600 and 124.0 s at 115200.
  assert.ok(Math.abs(saveSeconds(receiver) - (1612 * 266 * 11) / 38400) < 1e-9);
  assert.equal(aboutTime(saveSeconds(receiver)), 'about 2 minutes');
  assert.equal(aboutTime(111.7), 'about 2 minutes');
  assert.equal(aboutTime(40.2), 'about 40 seconds');
});

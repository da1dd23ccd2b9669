// A flash the user can trust, in the page against its simulated receiver:
// the backup made before a write, the check after it, what the receiver is,
// and the report for asking for help; compared with the command line
// against quern-sim.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  chooseImageOf as chooseImage, click, countLinks, download as downloadOf, logLines, openPage,
  setFile, simulatedPageOf, startSession, text, waitForEnd, waitForText, waitForWords,
} from './browsers.mjs';
import { quernOnSim, readBytes, referenceImages, terminalLines } from './harness.mjs';

let session;
let dir;
const cli = {};

const cliRun = (args, input) => quernOnSim(dir, args, input);

before(async () => {
  session = await startSession('quern-web-trust-');
  dir = session.dir;
  // new.X, an image unlike the simulator's own firmware.
  const { save, saved } = await referenceImages(dir, { fill: 0x5A, from: 0x9000, to: 0x9100 });
  cli.save = save;
  cli.saved = saved;
  cli.console = await cliRun(['-m'], 'v\no\nq\n');
  assert.equal(cli.console.status, 0, cli.console.stderr);
});

after(() => session?.close());

const simulatedPage = (query) => simulatedPageOf(session, query);

function simMemory(page, addr, len) {
  return page.evaluate(async ([a, n]) => [...(await window.quern.port().readMemory(a, n)).bytes], [addr, len]);
}

const download = (page, name) => downloadOf(page, session.context, name);

test('the receiver panel shows what the console\'s v and o print', { timeout: 60000 }, async () => {
  const printed = terminalLines(cli.console.stdout);
  const find = (re) => printed.map((l) => re.exec(l)).find(Boolean);
  const [, version, date] = find(/Code Version: (\S+)\s+Date: (\S+)/);
  const [, code1, code2] = find(/Code1: (\S+)\s+Code2: (\S+)/);
  const [, sum1, sum2] = find(/^Checksums:\s+(\S+)\s+(\S+)/);
  const [, name1] = find(/^ {3}name1:(.*)$/);
  const [, name2] = find(/^ {3}name2:(.*)$/);
  const [, serialText] = find(/^ASCII serial #:\s*(.*)$/);
  const header = printed.findIndex((l) => l.startsWith('Options 00-11'));
  const rows = printed.slice(header + 1, header + 13)
    .map((l) => [0, 1, 2, 3, 4].map((c) => l.padEnd(75).slice(15 * c, 15 * c + 15).trimEnd()));

  const page = await simulatedPage();
  await click(page, 'What is this receiver?');
  assert.equal((await waitForEnd(page)).phase, 'done');
  const cell = (id) => text(page, `#${id}`);
  assert.equal(await cell('rx-family'), 'SE/SSE/SSi');
  assert.equal(await cell('rx-version'), version);
  assert.equal(await cell('rx-date'), date);
  assert.equal(await cell('rx-code1'), `${code1}, checksum ${sum1}`);
  assert.equal(await cell('rx-code2'), `${code2}, checksum ${sum2}`);
  assert.equal(await cell('rx-names'), `${name1} / ${name2}`);
  assert.ok((await cell('rx-serial')).startsWith(serialText));
  assert.equal((await cell('rx-serial')).split(serialText).length, 2, 'the serial number once');
  assert.deepEqual(await page.$$eval('#receiver-options th', (ths) => ths.map((th) => th.textContent)),
    printed[header].trim().split(/\s{2,}/), 'the console\'s column headers');
  const grid = await page.$$eval('#receiver-options tbody tr',
    (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.deepEqual(grid, rows);
  // The simulated receiver runs its firmware; it is back there afterwards.
  await waitForWords(page, 'has been restarted into it');
  await sleep(600);
  assert.equal((await page.evaluate(() => window.quern.port().status())).mode, 0);
  await page.close();
});

test('backup then write gives two files; the check finds the image, then a byte changed behind the page', { timeout: 180000 }, async () => {
  const page = await simulatedPage();
  await click(page, 'What is this receiver?');
  assert.equal((await waitForEnd(page)).phase, 'done');
  await chooseImage(page, join(dir, 'new.X'));
  assert.equal(await page.$eval('#backup-first', (box) => box.checked), true);
  // The save runs on the monitor's 38400 odd whatever the port's rate.
  const setRate = (rate) => page.$eval('#rate', (el, v) => {
    el.value = v;
    el.dispatchEvent(new Event('input'));
  }, rate);
  for (const rate of ['9600', '115200']) {
    await setRate(rate);
    assert.match(await text(page, '#backup-time'), /about 2 minutes at 38400 baud/, rate);
  }
  await setRate('38400');
  assert.equal(await page.$eval('#check-write', (b) => b.offsetParent === null), true, 'nothing to check before a write');
  await click(page, 'Write now');
  assert.equal((await waitForEnd(page)).phase, 'done');
  assert.match(await text(page, '#image-verdict'), /^new\.X was written/, 'no warning not to unplug after the write');
  assert.match(await text(page, '#check-time'), /about 2 minutes at 38400 baud/);

  const backup = await download(page, /Download the backup backup-/);
  const serial = await text(page, '#rx-serial');
  assert.match(backup.name, /^backup-[A-Za-z0-9._]+-v\d+\.\d\d-\d{4}-\d\d-\d\d\.X$/);
  assert.ok(backup.name.includes(serial.split(' ')[0]), backup.name);
  assert.deepEqual(backup.bytes, cli.saved, 'the backup is what quern -s saves');
  const lines = await logLines(page);
  const saveAt = lines.findIndex((l) => l.startsWith('Saving .X format firmware'));
  const writeAt = lines.findIndex((l) => l.startsWith('Loading .X format firmware'));
  assert.ok(saveAt >= 0 && writeAt > saveAt, 'the save ends before the write starts');
  const image = readBytes(join(dir, 'new.bin'));
  assert.deepEqual(new Uint8Array(await simMemory(page, 0, image.length)), image);

  await click(page, 'Check the write');
  assert.equal((await waitForEnd(page)).phase, 'done');
  await waitForWords(page, 'The receiver holds exactly the image new.X.');
  // dotx diff's own words; what only the read-back holds (code segment 2,
  // the chip-select values) is no fault.
  assert.match(await text(page, '#check-lines'), /^new\.X and check\.X differ: 0 bytes differ, 0 only in new\.X, \d+ only in check\.X$/m);

  // One byte changed in the receiver behind the page's back.
  const at = 0x12345;
  const [was] = await simMemory(page, at, 1);
  await page.evaluate(([a, b]) => window.quern.port().writeMemory(a, new Uint8Array([b])), [at, was ^ 0xFF]);
  await click(page, 'Check the write');
  assert.equal((await waitForEnd(page)).phase, 'done');
  const verdict = await text(page, '#check-verdict');
  assert.match(verdict, /^The receiver does not hold the image: the first differing address is 00012345, and \d+ bytes? differs?\. Write it again\.$/);
  assert.match(await text(page, '#check-lines'), /^00012345-00012345 +1 byte +differ$/m);
  await page.close();
});

test('a failed backup writes nothing', { timeout: 120000 }, async () => {
  // Paced, as a real line: the backup is far from its end when it is cancelled.
  const page = await simulatedPage('');
  const before = await simMemory(page, 0, 0x400);
  await chooseImage(page, join(dir, 'new.X'));
  await click(page, 'Write now');
  await waitForText(page, '[role=log]', 'Saving .X format firmware');
  await sleep(300);
  await click(page, 'Cancel');
  assert.equal((await waitForEnd(page)).phase, 'failed');
  await waitForText(page, '[role=alert]', 'The backup did not succeed, so nothing was written.');
  assert.equal(await text(page, '#status'), 'Cancelled.', 'a cancel is no failure');
  await sleep(500);
  assert.equal((await page.evaluate(() => window.quern.state())).phase, 'failed', 'no write started');
  assert.ok(!(await logLines(page)).some((l) => l.startsWith('Loading .X format firmware')));
  assert.equal(await countLinks(page, /Download the backup backup-/), 0);
  assert.deepEqual(await simMemory(page, 0, 0x400), before);
  await page.close();
});

// A USB adapter that never answers (an FTDI chip), in place of
// navigator.serial.
function installSilentAdapter() {
  class SilentPort extends EventTarget {
    readable = null;
    writable = null;
    getInfo() { return { usbVendorId: 0x0403, usbProductId: 0x6001 }; }
    async open() {
      this.readable = new ReadableStream({});
      this.writable = new WritableStream({});
    }
    async close() {
      await this.readable.cancel().catch(() => {});
      this.readable = null;
      this.writable = null;
    }
  }
  const port = new SilentPort();
  Object.defineProperty(navigator, 'serial', {
    value: { requestPort: async () => port, getPorts: async () => [], addEventListener() {} },
  });
}

test('Connect names the adapter; the report holds it, the line, the failed run and its log', { timeout: 120000 }, async () => {
  await session.context.setPermission(new URL(session.url).origin,
    { permission: { name: 'clipboard-read' }, state: 'granted' },
    { permission: { name: 'clipboard-write' }, state: 'granted' });
  const page = await openPage(session.context, session.url, { init: installSilentAdapter });
  await click(page, 'Connect');
  await waitForWords(page, 'Adapter: FTDI FT232R/FT232BM, USB vendor 0403 product 6001.');
  await click(page, 'Save firmware');
  assert.equal((await waitForEnd(page)).phase, 'failed');
  await waitForText(page, '[role=alert]', 'No answer from the receiver');
  const lines = await logLines(page);
  // A Convert meanwhile keeps the log and the report's run, and speaks
  // beside its own controls.
  await setFile(page, '#convert-file', join(dir, 'new.X'));
  await page.select('#convert-to', 'hex');
  await click(page, 'Convert');
  await waitForText(page, 'a', /Download new\.hex/);
  assert.deepEqual(await logLines(page), lines, 'Convert leaves the log');
  await click(page, 'Copy report');
  await waitForText(page, '#report-status', 'The report is in the clipboard');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  const file = await download(page, /Download quern-report-/);
  assert.equal(new TextDecoder().decode(file.bytes), copied);
  for (const want of [
    'Page:             quern 1.', 'USB 0403:6001 (vendor 0x0403, product 0x6001): FTDI FT232R', '38400 baud, 8 data bits, parity none',
    'backup -d web-serial -b 38400 -p none', 'failed (exit status 1)', 'Receiver:         not identified',
  ]) assert.ok(copied.includes(want), `missing ${want}:\n${copied}`);
  for (const l of lines) assert.ok(copied.includes(`  ${l}\n`), `the log line ${l}`);
  assert.match(lines.at(-1), /can't find receiver/);
  // The line's trace, attached by default without firmware bytes: the three
  // probes, each a setting, the zeros and ENQ, and the silence after it.
  const trace = copied.slice(copied.indexOf('Line trace of the last run (without the firmware bytes; replay it with quern-sim -replay):\n\nquern-trace 1\n'));
  assert.ok(trace.length > 0, copied);
  assert.match(trace, /\n\+\d+ line 38400 none 8 1\n\+\d+ host 00 00 [0 ]*\n\+\d+ host 05\n\+\d+ silence\n/);
  assert.match(trace, /\n\+\d+ line 9600 none 8 1\n/);
  assert.match(trace, /\nend\n$/);
  // The header names the adapter as the port's USB identity gives it.
  assert.match(trace, /\nquern-trace 1\nprogram quern-web \S+\ndate \S+\nadapter 0403:6001 FTDI FT232R\S*\n/);
  await page.close();
});

// The page's Web Serial path against a stand-in that behaves as Chromium's
// real Web Serial was measured to (web_serial_standin.js), with the page's
// simulated receiver behind it, in each engine: replies in pieces, slow
// opens and closes, recoverable read errors, a busy port and a vanished one
// at open, Cancel with a reader locked, and an adapter pulled mid-write and
// plugged back. Each compared with quern against quern-sim.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  click, download, engines, launch, logLines, openPage, setFile, text, waitForEnd, waitForText, writeAlone,
} from './browsers.mjs';
import {
  quernOnSim, readBytes, referenceImages, requireBuilds, serveSite, terminalLines, withoutTimes,
} from './harness.mjs';
import { installStandIn } from './web_serial_standin.js';

let dir;
let server;
const cli = {};

before(async () => {
  requireBuilds();
  dir = mkdtempSync(join(tmpdir(), 'quern-web-standin-'));
  server = await serveSite();
  const { save, saved } = await referenceImages(dir);
  cli.save = terminalLines(save.stdout + save.stderr);
  cli.saved = saved;
  const write = await quernOnSim(dir, ['-f', 'new.X']);
  assert.equal(write.status, 0, write.stderr);
  cli.write = terminalLines(write.stdout + write.stderr);
  cli.image = readBytes(join(dir, 'new.bin'));
});

after(() => {
  server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const standIn = (page) => page.evaluate(() => window.standIn);
const memory = (page, n) => page.evaluate((len) => window.standInMemory(0, len), n);

for (const engine of engines) {
  describe(engine, () => {
    let browser;
    before(async () => { browser = await launch(engine); });
    after(() => browser?.close());

    // A page whose port (granted, as by policy) is the stand-in.
    async function pageWith(context, options) {
      const page = await openPage(context, server.url, { init: [installStandIn, options] });
      await waitForText(page, '#port-name', /\(allowed before\)/);
      return page;
    }

    // The page's log with its backup's name (the receiver's and the day's)
    // as quern -s saved.X has it.
    const asSaved = (lines) => lines.map((l) => l.replace(/'backup-[^']*\.X'/, "'saved.X'"));

    async function saveMatches(page, context, lines = cli.save) {
      await click(page, 'Save firmware');
      const end = await waitForEnd(page);
      assert.equal(end.phase, 'done', (await logLines(page)).join('\n'));
      assert.deepEqual((await download(page, context, /Download the backup backup-/)).bytes, cli.saved);
      if (lines) assert.deepEqual(asSaved(await logLines(page)), lines);
    }

    async function writeImage(page) {
      await setFile(page, '#write-file', join(dir, 'new.X'));
      await waitForText(page, '#image-info', /blocks/);
      await writeAlone(page);
      await click(page, 'Write now');
      return waitForEnd(page);
    }

    test('a save with replies whole, in the 16550\'s pieces, and cut at every byte boundary', { timeout: 300000 }, async () => {
      for (const pieces of ['whole', '16550', 'cuts']) {
        const context = await browser.newContext();
        const page = await pageWith(context, { pieces });
        await saveMatches(page, context);
        const record = await standIn(page);
        assert.deepEqual(record.closeRefusals, [], pieces);
        if (pieces === 'whole') assert.equal(record.pieces, record.answers);
        else assert.ok(record.pieces > record.answers * 1.3, `${pieces}: ${record.pieces} pieces of ${record.answers} answers`);
        if (pieces === 'cuts') assert.equal(record.cuts[254], 253, 'every boundary of a 254-byte answer');
        await context.close();
      }
    });

    test('a write in the 16550\'s pieces, with slow opens and closes: quern -f\'s lines, the image in memory', { timeout: 300000 }, async () => {
      const context = await browser.newContext();
      const page = await pageWith(context, { pieces: '16550' });
      assert.equal((await writeImage(page)).phase, 'done');
      assert.deepEqual(await logLines(page), cli.write);
      assert.deepEqual(new Uint8Array(await memory(page, cli.image.length)), cli.image);
      await context.close();
    });

    // The bytes lost with the error make the exchange fail; the monitor asks
    // for the chunk again and the file is whole.
    test('a recoverable read error mid-reply loses that answer\'s rest: one retry, and the save\'s bytes', { timeout: 300000 }, async () => {
      for (const name of ['BufferOverrunError', 'FramingError', 'ParityError', 'BreakError']) {
        const context = await browser.newContext();
        const page = await pageWith(context, { readError: { name, answer: 40 } });
        await saveMatches(page, context, null);
        const lines = await logLines(page);
        const retries = lines.filter((l) => /^CmdReadMemory: read failed: .*\. Retrying\.$/.test(l));
        assert.equal(retries.length, 1, `${name}:\n${lines.join('\n')}`);
        assert.deepEqual(asSaved(lines.filter((l) => !retries.includes(l))), cli.save, name);
        assert.deepEqual((await standIn(page)).readErrors, [name]);
        assert.equal(await page.evaluate(() => window.quern.port().noise), 1, name);
        await context.close();
      }
    });

    test('Cancel mid-save closes the port with its reader locked first; the next save works', { timeout: 300000 }, async () => {
      const context = await browser.newContext();
      const page = await pageWith(context, { pieces: '16550' });
      await click(page, 'Save firmware');
      await page.waitForFunction(() => window.standIn.answers > 200, { timeout: 60000, polling: 50 });
      await click(page, 'Cancel');
      assert.equal((await waitForEnd(page)).phase, 'failed');
      await waitForText(page, '[role=alert]', /Save cancelled\. No file was saved\./);
      // The receiver stays in its monitor: the next save says so.
      await saveMatches(page, context, null);
      const record = await standIn(page);
      assert.deepEqual(record.closeRefusals, []);
      assert.equal(record.closes, record.opens.length);
      await context.close();
    });

    test('an open refused as busy and a device gone before an open are told apart', { timeout: 300000 }, async () => {
      const cases = [
        { options: { busyAtOpen: 3 }, last: 'open web-serial: port in use', advice: /another program or browser tab is probably using it/ },
        { options: { vanishAtOpen: 3 }, last: 'open web-serial: device disconnected', advice: /The serial adapter went away/ },
      ];
      for (const { options, last, advice } of cases) {
        const context = await browser.newContext();
        const page = await pageWith(context, options);
        await click(page, 'Save firmware');
        assert.equal((await waitForEnd(page)).phase, 'failed');
        assert.equal(withoutTimes(await logLines(page)).at(-1), `TIME ${last}`);
        await waitForText(page, '[role=alert]', advice);
        await context.close();
      }
    });

    test('an adapter pulled mid-write: "device disconnected" by the read before the event; plugged back, the page takes the new port and a second write finishes the first', { timeout: 300000 }, async () => {
      const context = await browser.newContext();
      const page = await pageWith(context, { pieces: '16550', pullAtWrite: 600, replugMs: 4000 });
      const end = await writeImage(page);
      assert.equal(end.phase, 'failed');
      assert.equal(end.port, null);
      const lines = withoutTimes(await logLines(page));
      assert.match(lines.at(-1), /^TIME (read|write) web-serial: device disconnected$/);
      assert.ok(lines.some((l) => l.startsWith('Writing block')));
      await waitForText(page, '[role=alert]', /The serial adapter went away/);
      const failedAt = await page.evaluate(() => performance.now());
      let record = await standIn(page);
      const at = (what) => record.events.find((e) => e.what === what)?.t;
      // The run ended by the read: the port's event had not come yet.
      assert.ok(at('disconnect') === undefined || at('disconnect') > failedAt - 95 || at('disconnect') - at('pulled') >= 90, JSON.stringify(record.events));
      await waitForText(page, '#port-name', /USB serial adapter 0403:6001 \(plugged in again\)/, 15000);
      record = await standIn(page);
      assert.deepEqual(record.events.map((e) => e.what), ['pulled', 'disconnect', 'connect']);
      assert.ok(at('disconnect') - at('pulled') >= 90);
      assert.equal(record.requests ?? 0, 0, 'no chooser, no reload');
      assert.equal((await writeImage(page)).phase, 'done');
      assert.equal((await logLines(page)).at(-1), cli.write.at(-1));
      assert.deepEqual(new Uint8Array(await memory(page, cli.image.length)), cli.image);
      await context.close();
    });

    test('a port is named by what it is', { timeout: 120000 }, async () => {
      const cases = [
        [{ usbVendorId: 0x1b36, usbProductId: 0x0002 }, 'PCI serial port 1b36:0002 (allowed before)', /PCI serial card QEMU PCI serial port \(PCI 1b36:0002\)/],
        [{}, 'built-in or PCI serial port (allowed before)', /built-in or PCI serial port/],
        [{ usbVendorId: 0x10c4, usbProductId: 0xea60 }, 'USB serial adapter 10c4:ea60 (allowed before)', /Silicon Labs CP2102/],
      ];
      for (const [info, name, adapter] of cases) {
        const context = await browser.newContext();
        const page = await pageWith(context, { info });
        assert.equal(await text(page, '#port-name'), `Port: ${name}.`);
        assert.match(await text(page, '#adapter'), adapter);
        await context.close();
      }
    });
  });
}

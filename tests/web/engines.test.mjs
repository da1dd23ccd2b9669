// The page in each browser engine (Chromium, Firefox; QUERN_WEB_ENGINES
// chooses), each case written once and run in each: the simulated
// receiver's save and write against the command line with quern-sim, Convert
// against dotx, and the page with its site gone after one visit (the service
// worker's copy). In Firefox also its own test ports
// (dom.webserial.testing.enabled: ports that echo, plugged and pulled on
// command), through the browser's real Web Serial code.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  click, download, engines, isDisabled, launch, logLines, openPage, setFile, text, waitForEnd,
  waitForText, waitReady, writeAlone,
} from './browsers.mjs';
import {
  programs, quernOnSim, readBytes, referenceImages, requireBuilds, root, run, serveSite, terminalLines,
} from './harness.mjs';

let dir;
let server;
const cli = {};  // the command line's reference runs

const cliRun = (args) => quernOnSim(dir, args);

before(async () => {
  requireBuilds();
  dir = mkdtempSync(join(tmpdir(), 'quern-web-engines-'));
  server = await serveSite();
  // new.X, an image unlike the simulator's own firmware.
  const { save, saved } = await referenceImages(dir);
  cli.save = save;
  cli.saved = saved;
  assert.equal(run(programs.dotx, ['convert', 'new.X', 'new.hex'], { cwd: dir }).status, 0);
  assert.equal(run(programs.dotx, ['convert', 'new.hex', 'back.X'], { cwd: dir }).status, 0);
  cli.write = await cliRun(['-f', 'new.X']);
  assert.equal(cli.write.status, 0, cli.write.stderr);
});

after(() => {
  server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

async function simulated(page) {
  await click(page, 'Try with a simulated receiver');
  await page.waitForFunction(() => window.quern.state().port?.simulated === true);
}

async function save(page, context) {
  await click(page, 'Save firmware');
  assert.equal((await waitForEnd(page)).phase, 'done');
  const file = await download(page, context, /Download the backup backup-/);
  assert.match(file.name, /^backup-22012345-v7\.30-\d{4}-\d\d-\d\d\.X$/);
  assert.deepEqual(file.bytes, cli.saved);
  assert.deepEqual(await logLines(page), terminalLines(cli.save.stdout + cli.save.stderr).map((l) => l.replace("'saved.X'", `'${file.name}'`)));
}

async function convert(page, context) {
  await setFile(page, '#convert-file', join(dir, 'new.hex'));
  await page.select('#convert-to', 'X');
  await click(page, 'Convert');
  const file = await download(page, context, /Download new\.X/);
  assert.deepEqual(file.bytes, readBytes(join(dir, 'back.X')));
}

for (const engine of engines) {
  describe(engine, () => {
    let browser;
    let context;
    before(async () => {
      browser = await launch(engine, { prefs: { 'dom.webserial.testing.enabled': true } });
    });
    after(() => browser?.close());

    test('save: the bytes and the lines of quern -s against quern-sim', { timeout: 120000 }, async () => {
      context = await browser.newContext();
      const page = await openPage(context, server.url, { query: '?pace=off' });
      await simulated(page);
      await save(page, context);
      assert.equal(await page.evaluate(() => document.querySelector('progress').value), 100);
      await context.close();
    });

    test('write: the lines of quern -f, and the image in the receiver\'s memory', { timeout: 120000 }, async () => {
      context = await browser.newContext();
      const page = await openPage(context, server.url, { query: '?pace=off' });
      await simulated(page);
      await setFile(page, '#write-file', join(dir, 'new.X'));
      await waitForText(page, '#image-info', /blocks/);
      assert.equal(await text(page, '#image-info'), run(programs.dotx, ['info', 'new.X'], { cwd: dir }).stdout);
      await writeAlone(page);
      await click(page, 'Write now');
      assert.equal((await waitForEnd(page)).phase, 'done');
      assert.deepEqual(await logLines(page), terminalLines(cli.write.stdout + cli.write.stderr));
      const image = readBytes(join(dir, 'new.bin'));
      const memory = await page.evaluate(async (n) => [...(await window.quern.port().readMemory(0, n)).bytes], image.length);
      assert.deepEqual(new Uint8Array(memory), image);
      await context.close();
    });

    test('a replayed unplug through the simulated receiver ends the save with "device disconnected"', { timeout: 60000 }, async () => {
      context = await browser.newContext();
      const page = await openPage(context, server.url);
      const trace = [...readBytes(join(root, 'tests', 'traces', 'unplug.trace'))];
      await page.evaluate((t) => window.quern.replay(new Uint8Array(t)), trace);
      await simulated(page);
      await click(page, 'Save firmware');
      assert.equal((await waitForEnd(page)).phase, 'failed');
      assert.equal(await page.evaluate(() => window.quern.state().port), null, 'the port went with the device');
      const lines = await logLines(page);
      assert.match(lines.at(-1), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (read|write) web-serial: device disconnected$/);
      assert.ok(lines.some((l) => l.startsWith('Reconfiguring port to fast baud rate')), lines.join('\n'));
      await waitForText(page, '[role=alert]', 'Plug it in again');
      await context.close();
    });

    test('Convert: the bytes of dotx convert', { timeout: 60000 }, async () => {
      context = await browser.newContext();
      const page = await openPage(context, server.url);
      await convert(page, context);
      await context.close();
    });

    test('after one visit, the page, the simulated receiver and Convert work with the site gone', { timeout: 120000 }, async () => {
      // A server of its own (a site of its own origin), closed half-way.
      const own = await serveSite();
      context = await browser.newContext();
      try {
        const page = await openPage(context, own.url, { query: '?pace=off' });
        assert.match(await text(page, '#version'), /^quern \d+\.\d+\.\d+\+[0-9a-f]{12}$/);
        // Installed and in charge of the page: the site is stored.
        await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 30000 });
        if (engine === 'chromium') {
          // A context of its own is like an incognito window, where nothing installs.
          const plain = await browser.browser.defaultBrowserContext().newPage();
          await plain.goto(own.url);
          await plain.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 30000 });
          const cdp = await plain.createCDPSession();
          const { installabilityErrors } = await cdp.send('Page.getInstallabilityErrors');
          assert.deepEqual(installabilityErrors, [], 'the browser offers to install the page');
          assert.deepEqual((await cdp.send('Page.getAppManifest')).errors, []);
          await plain.close();
        }
        // The console's terminal is stored when Console is first pressed.
        await simulated(page);
        await click(page, 'Console');
        await page.waitForFunction(() => window.quern.terminalRows().some((r) => r.startsWith('enter command:')), { timeout: 30000 });
        await page.keyboard.type('q\n');
        assert.equal((await waitForEnd(page)).phase, 'done');
        own.close();
        if (engine === 'chromium') await page.setOfflineMode(true);
        await page.reload();
        await waitReady(page);
        await simulated(page);
        await save(page, context);
        // The console's terminal, a chunk of its own, comes from the copy too.
        await click(page, 'Console');
        await page.waitForFunction(() => window.quern.terminalRows().some((r) => r.startsWith('enter command:')), { timeout: 30000 });
        await page.keyboard.type('q\n');
        assert.equal((await waitForEnd(page)).phase, 'done');
        await convert(page, context);
      } finally {
        own.close();
        await context.close();
      }
    });

    if (engine === 'firefox') {
      test('Firefox\'s test ports: Connect names the adapter; pulled during a save, the run ends with "device disconnected"; plugged in again, Connect takes it', { timeout: 60000 }, async () => {
        context = await browser.newContext();
        const page = await openPage(context, server.url);
        const plugIn = () => navigator.serial.simulateDeviceConnection('quern-test', '/dev/ttyUSB0', 0x0403, 0x6001);
        await page.evaluate(() => navigator.serial.removeAllMockDevices());
        await page.evaluate(plugIn);
        await click(page, 'Connect');
        await waitForText(page, '#port-name', /USB serial adapter 0403:6001/);
        assert.equal(await isDisabled(page, 'Save firmware'), false);
        // The adapter goes as soon as the run has opened it (the test port
        // echoes, so no receiver would keep the run going for long).
        await page.evaluate(() => {
          const open = SerialPort.prototype.open;
          SerialPort.prototype.open = async function pull(options) {
            await open.call(this, options);
            SerialPort.prototype.open = open;
            await navigator.serial.simulateDeviceDisconnection('quern-test');
          };
        });
        await click(page, 'Save firmware');
        const end = await waitForEnd(page, 30000);
        assert.equal(end.phase, 'failed');
        assert.equal(end.port, null);
        assert.match((await logLines(page)).at(-1), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (open|read|write) web-serial: device disconnected$/);
        await waitForText(page, '[role=alert]', /Plug it in again/);
        await page.evaluate(plugIn);
        await click(page, 'Connect');
        await waitForText(page, '#port-name', /USB serial adapter 0403:6001/);
        assert.equal(await isDisabled(page, 'Save firmware'), false);
        await context.close();
      });
    }
  });
}

// A write with the page in a background tab for the whole run, as when a
// person switches tabs during a flash: a browser with windows (on an Xvfb
// display of its own; Chromium without the flags that keep background pages
// running at full speed) that throttles background pages as a person's
// browser does, and a second tab brought in front. Both engines then run a
// background page's timers about once a second. The page must be hidden all along
// (document.visibilityState), its timers really throttled, and the write must
// end on its own with the image in the receiver's memory; shown again, the
// log has every line of the command line's run.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { click, engines, launch, logLines, openPage, setFile, waitForText, writeAlone } from './browsers.mjs';
import { programs, readBytes, requireBuilds, run, serveSite, startSim, terminalLines } from './harness.mjs';

// The line's pace: a 16 KiB image takes about 5 s at 38400 baud. A page whose
// core or simulated receiver waited on the page's timers would take over a
// minute hidden (the timers of a background page run about once a second).
const RUN_LIMIT_MS = 60000;

let dir;
let server;
let cli;

before(async () => {
  requireBuilds();
  dir = mkdtempSync(join(tmpdir(), 'quern-web-hidden-'));
  server = await serveSite();
  const sim = await startSim([]);
  let saved;
  try {
    saved = run(programs.quern, ['-d', sim.pty, '-s', 'saved.X'], { cwd: dir });
  } finally {
    await sim.stop();
  }
  assert.equal(saved.status, 0, saved.stderr);
  assert.equal(run(programs.dotx, ['convert', '-range', '0-0x3FFFF', 'saved.X', 'code1.bin'], { cwd: dir }).status, 0);
  const code = readFileSync(join(dir, 'code1.bin'));
  code.fill(0xA5, 0x2000, 0x2100);
  writeFileSync(join(dir, 'piece.bin'), code.subarray(0, 0x4000));
  assert.equal(run(programs.dotx, ['convert', '-set-checksums', 'piece.bin', 'piece.X'], { cwd: dir }).status, 0);
  assert.equal(run(programs.dotx, ['convert', 'piece.X', 'piece.bin'], { cwd: dir }).status, 0);
  const again = await startSim([]);
  try {
    cli = run(programs.quern, ['-d', again.pty, '-f', 'piece.X'], { cwd: dir });
  } finally {
    await again.stop();
  }
  assert.equal(cli.status, 0, cli.stderr);
});

after(() => {
  server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Records every change of the page's visibility, and how late a 10 ms timer
// fires while hidden.
function watchVisibility() {
  window.visibility = [];
  document.addEventListener('visibilitychange', () => window.visibility.push(document.visibilityState));
}

const timerLate = () => new Promise((resolve) => {
  const start = performance.now();
  setTimeout(() => resolve(performance.now() - start), 10);
});

for (const engine of engines) {
  describe(engine, () => {
    let browser;
    before(async () => { browser = await launch(engine, { windows: true }); });
    after(() => browser?.close());

    test('a write in a background tab ends on its own with the right bytes', { timeout: RUN_LIMIT_MS + 60000 }, async () => {
      const context = browser.browser.defaultBrowserContext();
      const page = await openPage(context, server.url, { init: watchVisibility });
      await click(page, 'Try with a simulated receiver');
      await page.waitForFunction(() => window.quern.state().port?.simulated === true);
      await setFile(page, '#write-file', join(dir, 'piece.X'));
      await waitForText(page, '#image-info', /blocks/);
      await writeAlone(page);

      // Hidden before the write starts: another tab in front.
      const front = await context.newPage();
      await front.bringToFront();
      await page.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 10000, polling: 50 });
      const late = [];
      for (let i = 0; i < 3; i++) late.push(await page.evaluate(timerLate));
      assert.ok(Math.max(...late) > 500, `the background page's timers are throttled (a 10 ms timer fired after ${late.map(Math.round).join(', ')} ms)`);
      await page.evaluate(() => document.getElementById('write-now').click());
      await page.waitForFunction(() => window.quern.state().phase !== 'idle');
      const started = Date.now();
      let state;
      while (Date.now() - started < RUN_LIMIT_MS) {
        state = await page.evaluate(() => ({
          phase: window.quern.state().phase, visibility: document.visibilityState, changes: window.visibility,
        }));
        assert.equal(state.visibility, 'hidden');
        assert.deepEqual(state.changes, ['hidden']);
        if (state.phase !== 'running') break;
        await new Promise((r) => setTimeout(r, 500));
      }
      assert.equal(state.phase, 'done', `the write ended (${state.phase}) within ${RUN_LIMIT_MS / 1000} s hidden`);

      await page.bringToFront();
      await page.waitForFunction(() => document.visibilityState === 'visible');
      await front.close();
      const image = readBytes(join(dir, 'piece.bin'));
      const memory = await page.evaluate(async (n) => [...(await window.quern.port().readMemory(0, n)).bytes], image.length);
      assert.deepEqual(new Uint8Array(memory), image);
      assert.deepEqual(await logLines(page), terminalLines(cli.stdout + cli.stderr));
      await page.close();
    });
  });
}

// The page in a browser that lacks what a run needs: without Web Serial (the
// simulated receiver and Convert still work) and without WebAssembly's
// promise integration (JSPI; Convert alone works). Firefox is started with
// the feature turned off by its preference, as in a browser that does not
// have it; Chromium, which has no such switch, gets the page with the name
// removed before the page's scripts run.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { click, download, engines, isDisabled, launch, openPage, setFile, text } from './browsers.mjs';
import { programs, readBytes, requireBuilds, run, serveSite } from './harness.mjs';

let dir;
let server;

before(async () => {
  requireBuilds();
  dir = mkdtempSync(join(tmpdir(), 'quern-web-without-'));
  server = await serveSite();
  // A small image, and what dotx makes of it as Intel HEX.
  const bin = Buffer.alloc(4096);
  for (let i = 0; i < bin.length; i++) bin[i] = (i * 13) & 0xFF;
  writeFileSync(join(dir, 'small.bin'), bin);
  assert.equal(run(programs.dotx, ['convert', '-set-checksums', 'small.bin', 'small.X'], { cwd: dir }).status, 0);
  assert.equal(run(programs.dotx, ['convert', 'small.X', 'small.hex'], { cwd: dir }).status, 0);
});

after(() => {
  server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const CASES = [
  {
    lacks: 'Web Serial',
    pref: 'dom.webserial.enabled',
    remove: () => { delete Object.getPrototypeOf(navigator).serial; },
    simulated: true,
    notice: /Chrome or Edge.*Firefox/s,
  },
  {
    lacks: 'JSPI',
    pref: 'javascript.options.wasm_js_promise_integration',
    remove: () => { delete WebAssembly.Suspending; delete WebAssembly.promising; },
    simulated: false,
    notice: /promise integration/,
  },
];

async function convertWorks(page, context) {
  await setFile(page, '#convert-file', join(dir, 'small.X'));
  await page.select('#convert-to', 'hex');
  await click(page, 'Convert');
  const file = await download(page, context, /Download small\.hex/);
  assert.deepEqual(file.bytes, readBytes(join(dir, 'small.hex')));
}

for (const engine of engines) {
  describe(engine, () => {
    // Chromium: one browser for both cases; Firefox: one per preference.
    let shared;
    before(async () => { if (engine === 'chromium') shared = await launch('chromium'); });
    after(() => shared?.close());

    for (const c of CASES) {
      test(`without ${c.lacks}: the page says what it cannot do; the simulated receiver ${c.simulated ? 'and Convert work' : 'is off, Convert works'}`, { timeout: 90000 }, async () => {
        const browser = shared ?? await launch('firefox', { prefs: { [c.pref]: false } });
        const context = await browser.newContext();
        try {
          const page = await openPage(context, server.url, engine === 'chromium' ? { init: c.remove } : {});
          const notice = await text(page, '#no-serial');
          assert.match(notice, c.notice);
          assert.equal(await page.evaluate(() => document.getElementById('no-serial').hidden), false);
          assert.equal(await isDisabled(page, 'Connect'), true);
          assert.equal(await isDisabled(page, 'Try with a simulated receiver'), !c.simulated);
          await convertWorks(page, context);
          if (c.simulated) {
            await click(page, 'Try with a simulated receiver');
            await page.waitForFunction(() => window.quern.state().port?.simulated === true);
            assert.equal(await isDisabled(page, 'Save firmware'), false);
          }
        } finally {
          await context.close();
          if (!shared) await browser.close();
        }
      });
    }
  });
}

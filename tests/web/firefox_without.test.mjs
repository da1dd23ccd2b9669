// The page in a Firefox that lacks what a run needs, turned off by its
// preference as in a browser that does not have it: without Web Serial (the
// simulated receiver and Convert still work) and without WebAssembly's
// promise integration (JSPI; Convert alone works). Chromium has no such
// switches: sim.test.mjs takes the names away in its pages instead.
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
    simulated: true,
    notice: /Chrome or Edge.*Firefox/s,
  },
  {
    lacks: 'JSPI',
    pref: 'javascript.options.wasm_js_promise_integration',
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

if (engines.includes('firefox')) {
  describe('firefox', () => {
    for (const c of CASES) {
      test(`without ${c.lacks}: the page says what it cannot do; the simulated receiver ${c.simulated ? 'and Convert work' : 'is off, Convert works'}`, { timeout: 90000 }, async () => {
        const browser = await launch('firefox', { prefs: { [c.pref]: false } });
        const context = await browser.newContext();
        try {
          const page = await openPage(context, server.url);
          assert.match(await text(page, '#no-serial'), c.notice);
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
          await browser.close();
        }
      });
    }
  });
}

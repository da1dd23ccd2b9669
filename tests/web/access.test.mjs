// The guided flow end to end against the simulated receiver, in each engine
// and in light and dark mode: connect; identify; check the receiver against
// an image; back up then write; check the write, exact and then after one
// byte changed behind the page; a save; on a paced line, the progress of a
// write's backup and its cancel, then another choice; the console; a
// Convert. In every state axe-core finds no violation of WCAG 2.2 A and AA,
// each step shows its own controls only, the result says what happened and
// has the focus; at a phone's width (390 × 844) nothing scrolls the page
// sideways.
//
// With QUERN_WEB_SHOTS=DIR, the light Chromium run also leaves a PNG of each
// step of the guided flow in DIR (docs/the-page/ holds them).

import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { click, engines, launch, openPage, setFile, waitForEnd } from './browsers.mjs';
import { referenceImages, requireBuilds, run, programs, serveSite, webBuild } from './harness.mjs';

const axeSource = readFileSync(createRequire(join(webBuild, 'npm', 'package.json')).resolve('axe-core/axe.min.js'), 'utf8');
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

let server;
let dir;

before(async () => {
  requireBuilds();
  // A folder of this build's own: others' clean-ups of /tmp leave it alone.
  dir = mkdtempSync(join(webBuild, 'access-'));
  server = await serveSite();
  await referenceImages(dir);
  assert.equal(run(programs.dotx, ['convert', 'new.X', 'new.hex'], { cwd: dir }).status, 0);
});

after(() => {
  server?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// axe's violations in the page as it is now, as "rule: target" lines.
async function violations(page) {
  await page.evaluate(`${axeSource}\n;0`);
  return page.evaluate(async (tags) => {
    const r = await window.axe.run(document, { runOnly: { type: 'tag', values: tags } });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(' ')} (${n.failureSummary.split('\n').slice(1).join(' ').trim()})`));
  }, TAGS);
}

// Each state's picture (docs/the-page/), and the part of the page it shows
// (the step's top, unless named).
const SHOTS = {
  ready: ['01-ready'], connected: ['02-connected'], 'identified, details open': ['03-identified-details-open', 'result'],
  'image chosen': ['04-image-chosen', 'firmware'], 'written and checked': ['05-written-and-checked'],
  progress: ['06-progress'], cancelled: ['07-cancelled'], console: ['08-console', 'more'],
  converted: ['09-converted', 'converter'], 'checked, differs': ['10-checked-differs'], saved: ['11-saved'],
};

// Which of the flow's sections show in each step.
const SECTIONS = ['receiver', 'choose', 'progress-view', 'result'];
const STEP_SHOWS = {
  connect: ['receiver'], choose: ['receiver', 'choose'], progress: ['progress-view'], result: ['receiver', 'choose', 'result'],
};
async function shows(page, step) {
  const shown = await page.evaluate((ids) => ids.filter((id) => !document.getElementById(id).hidden), SECTIONS);
  assert.deepEqual(shown, STEP_SHOWS[step], step);
  assert.equal(await page.evaluate(() => document.querySelector('#steps [aria-current=step]')?.dataset.step), step);
}

const resultText = (page) => page.evaluate(() => document.getElementById('result-text').textContent);

const focused = (page) => page.evaluate(() => document.activeElement?.id ?? '');

// Nothing wider than the window: the page's width is the viewport's.
const sideways = (page) => page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);

// At a phone's width, in the console: its size, its box's and its screen's
// widths in pixels, and the lines of a 40-byte dump as the terminal holds them.
async function dumpAtPhone(page) {
  const prompts = () => page.evaluate(() => window.quern.terminalRows().filter((r) => r.startsWith('enter command:')).length);
  const n = await prompts();
  await page.keyboard.type('U 0 40\n');
  await page.waitForFunction((k) => window.quern.terminalRows().filter((r) => r.startsWith('enter command:')).length > k, { timeout: 30000 }, n);
  return page.evaluate(() => {
    const rows = window.quern.terminalRows();
    const from = rows.findIndex((r) => r === 'enter command: U 0 40') + 1;
    const to = rows.findIndex((r, i) => i >= from && r.startsWith('enter command:'));
    return {
      size: window.quern.terminalSize(),
      box: document.getElementById('terminal').clientWidth,
      screen: document.querySelector('#terminal .xterm-screen').getBoundingClientRect().width,
      dump: rows.slice(from, to).filter((r) => /^[0-9a-f]{8}  /.test(r)),
    };
  });
}

// A session through every state; check(name) runs in each. open(query)
// opens a page of the site.
async function session(open, check) {
  let page = await open('?pace=off');
  await shows(page, 'connect');
  await check(page, 'ready');
  await click(page, 'Try with a simulated receiver');
  await page.waitForFunction(() => window.quern.state().port?.simulated === true);
  await shows(page, 'choose');
  await check(page, 'connected');
  await click(page, 'What is this receiver?');
  assert.equal((await waitForEnd(page)).phase, 'done');
  assert.equal(await focused(page), 'result', 'the focus on the result');
  await shows(page, 'result');
  await page.evaluate(() => { for (const d of document.querySelectorAll('details')) d.open = true; });
  await check(page, 'identified, details open');
  // Put away again, but what the image holds.
  await page.evaluate(() => { for (const d of document.querySelectorAll('details:not(#image-details)')) d.open = false; });
  await setFile(page, '#write-file', join(dir, 'new.X'));
  await page.waitForFunction(() => window.quern.state().image?.ok === true);
  await check(page, 'image chosen');
  // The receiver against the image before writing: it holds its own firmware.
  await click(page, 'Check the receiver against this image');
  assert.equal((await waitForEnd(page)).phase, 'done');
  assert.equal(await resultText(page), 'The receiver does not hold the image.');
  await check(page, 'checked, differs');
  // Backed up, then written, then checked.
  await click(page, 'Write now');
  assert.equal((await waitForEnd(page)).phase, 'done');
  assert.equal(await focused(page), 'result');
  assert.match(await resultText(page), /^The firmware new\.X was written/);
  assert.match(await page.evaluate(() => document.getElementById('backup-download').textContent),
    /^Download the backup backup-\S+\.X \(\d{3}\u00a0\d{3} bytes\)$/, 'the backup is offered, named for what it is');
  await click(page, 'Check the write');
  assert.equal((await waitForEnd(page)).phase, 'done');
  assert.equal(await focused(page), 'result');
  assert.equal(await resultText(page), 'The receiver holds the image.');
  await check(page, 'written and checked');
  // One byte changed behind the page's back is found.
  await page.evaluate(async () => {
    const [b] = (await window.quern.port().readMemory(0x1234, 1)).bytes;
    await window.quern.port().writeMemory(0x1234, new Uint8Array([b ^ 0xFF]));
  });
  await click(page, 'Check the write');
  assert.equal((await waitForEnd(page)).phase, 'done');
  assert.equal(await resultText(page), 'The receiver does not hold the image.');
  await click(page, 'Save firmware');
  assert.equal((await waitForEnd(page)).phase, 'done');
  assert.equal(await focused(page), 'download');
  await check(page, 'saved');
  await page.close();

  // On a paced line (a real line's time): the progress of the backup before
  // a write, and its cancel.
  page = await open('');
  await click(page, 'Try with a simulated receiver');
  await page.waitForFunction(() => window.quern.state().port?.simulated === true);
  await setFile(page, '#write-file', join(dir, 'new.X'));
  await page.waitForFunction(() => window.quern.state().image?.ok === true);
  await click(page, 'Write now');
  await page.waitForFunction(() => window.quern.state().phase === 'running');
  await shows(page, 'progress');
  assert.equal(await focused(page), 'cancel', 'the focus on the progress view\'s control');
  assert.equal(await page.evaluate(() => document.getElementById('progress-title').textContent), 'Backing up the firmware first');
  await check(page, 'progress');
  await click(page, 'Cancel');
  assert.equal((await waitForEnd(page)).phase, 'failed');
  assert.equal(await focused(page), 'result');
  assert.equal(await resultText(page), 'Cancelled.');
  assert.equal(await page.evaluate(() => document.getElementById('write-again').checkVisibility()), true, 'the way on: write again');
  await check(page, 'cancelled');
  // Another choice puts the result away.
  await click(page, 'Do something else');
  await shows(page, 'choose');
  assert.equal(await focused(page), 'choose-title');
  await click(page, 'Console');
  await page.waitForFunction(() => window.quern.terminalRows().some((r) => r.startsWith('enter command:')), { timeout: 30000 });
  await check(page, 'console');
  // The way out by keyboard is said, and Shift+Tab takes it.
  assert.match(await page.evaluate(() => document.getElementById('terminal-hint').textContent), /Shift\+Tab/);
  await page.keyboard.down('Shift');
  await page.keyboard.press('Tab');
  await page.keyboard.up('Shift');
  // (Firefox may stop on the terminal's scrolling box, which takes no keys.)
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea')), false, 'Shift+Tab leaves the terminal');
  await page.focus('#terminal textarea');
  await page.keyboard.type('q\n');
  assert.equal((await waitForEnd(page)).phase, 'done');
  await setFile(page, '#convert-file', join(dir, 'new.hex'));
  await page.select('#convert-to', 'X');
  await click(page, 'Convert');
  await page.waitForFunction(() => !document.getElementById('convert-download').hidden);
  await check(page, 'converted');
  await page.close();
}

for (const engine of engines) {
  for (const theme of ['light', 'dark']) {
    describe(`${engine}, ${theme}`, () => {
      let browser;
      before(async () => {
        // Firefox is told its theme by a preference (its BiDi has no media emulation).
        browser = await launch(engine, { prefs: { 'layout.css.prefers-color-scheme.content-override': theme === 'dark' ? 0 : 1 } });
      });
      after(() => browser?.close());

      test('axe finds no violation in any state', { timeout: 180000 }, async (t) => {
        const context = await browser.newContext();
        const open = async (query) => {
          const page = await openPage(context, server.url, { query });
          if (engine === 'chromium') await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: theme }]);
          assert.equal(await page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches), theme === 'dark');
          return page;
        };
        const found = {};
        const shots = engine === 'chromium' && theme === 'light' ? process.env.QUERN_WEB_SHOTS : null;
        if (shots) mkdirSync(shots, { recursive: true });
        await session(open, async (page, state) => {
          if (shots) {
            // The part of the page the step is about, in view.
            const [file, part = 'steps'] = SHOTS[state];
            await page.evaluate((id) => document.getElementById(id)?.scrollIntoView({ block: 'start' }), part);
            await page.screenshot({ path: join(shots, `${file}.png`) });
          }
          found[state] = await violations(page);
        });
        t.diagnostic(Object.entries(found).map(([s, v]) => `${s}: ${v.length}`).join('; '));
        assert.deepEqual(Object.fromEntries(Object.entries(found).filter(([, v]) => v.length)), {});
        await context.close();
      });

      if (theme === 'light') {
        test('at a phone\'s width nothing scrolls sideways', { timeout: 180000 }, async () => {
          const context = await browser.newContext();
          const open = async (query) => {
            const page = await openPage(context, server.url, { query });
            await page.setViewport({ width: 390, height: 844 });
            return page;
          };
          const wide = {};
          let consoleAtPhone = null;
          await session(open, async (page, state) => {
            const extra = await sideways(page);
            if (extra > 0) wide[state] = extra;
            if (state === 'console') consoleAtPhone = await dumpAtPhone(page);
          });
          assert.deepEqual(wide, {}, 'pixels the page is wider than the phone');
          // The terminal as wide as its box: fewer columns than a dump's line,
          // which wraps onto the next row and reads back whole.
          const { size, box, screen, dump } = consoleAtPhone;
          assert.ok(size.cols >= 20 && size.cols < 60, JSON.stringify(consoleAtPhone));
          assert.ok(screen <= box, JSON.stringify(consoleAtPhone));
          // 40 bytes, 16 a line: the address, the bytes and their text, 76 columns.
          assert.equal(dump.length, 3, JSON.stringify(dump));
          assert.equal(dump[0].length, 76, dump[0]);
          for (const l of dump) assert.ok(l.length > size.cols, `${JSON.stringify(dump)} within ${size.cols} columns`);
          await context.close();
        });
      }
    });
  }
}

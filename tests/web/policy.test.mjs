// The page under its own policy, in each engine: its Content-Security-Policy
// (a meta tag) lets every job run with no violation, the console's terminal
// included; the users' site carries no test hooks; links the receiver sends
// into the console open nothing; web_serve.py forbids framing.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { click, engines, launch, openPage, waitForEnd } from './browsers.mjs';
import { requireBuilds, root, serveSite, webBuild } from './harness.mjs';

let server;
let usersSite;

before(async () => {
  requireBuilds();
  server = await serveSite();
  usersSite = await serveSite(join(webBuild, 'site'));
});

after(() => {
  server?.close();
  usersSite?.close();
});

// Before the page's scripts: every violation of the policy is kept, and
// window.open is counted instead of opening anything.
function watchPolicy() {
  window.violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.violations.push(`${e.violatedDirective} ${e.blockedURI} ${e.sample}`);
  });
  window.opened = [];
  window.open = (...args) => { window.opened.push(args); return null; };
}

for (const engine of engines) {
  describe(engine, () => {
    let browser;
    before(async () => { browser = await launch(engine); });
    after(() => browser?.close());

    test('every job runs under the page\'s policy with no violation; a link in the console opens nothing', { timeout: 120000 }, async () => {
      const context = await browser.newContext();
      const page = await openPage(context, `${server.url}`, { query: '?pace=off', init: watchPolicy });
      const policy = await page.evaluate(() => document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content);
      for (const want of ["script-src 'self' 'wasm-unsafe-eval'", "style-src 'self'", "object-src 'none'", "base-uri 'none'"]) {
        assert.ok(policy?.includes(want), `${want} in ${policy}`);
      }
      assert.ok(!policy.includes('unsafe-inline'), policy);
      await click(page, 'Try with a simulated receiver');
      await page.waitForFunction(() => window.quern.state().port?.simulated === true);
      await click(page, 'What is this receiver?');
      assert.equal((await waitForEnd(page)).phase, 'done');
      await click(page, 'Console');
      await page.waitForFunction(() => window.quern.terminalRows().some((r) => r.startsWith('enter command:')), { timeout: 30000 });
      // xterm's own rules (colours, cell sizes) reach it though no inline
      // style element may: its rows are drawn one cell high.
      const row = await page.evaluate(() => {
        const span = document.querySelector('.xterm-rows > div');
        return { height: span?.getBoundingClientRect().height ?? 0, sheets: document.adoptedStyleSheets.length };
      });
      assert.ok(row.height > 5 && row.height < 40, JSON.stringify(row));
      assert.ok(row.sheets > 0);
      // A hyperlink as a receiver could send it (OSC 8), clicked.
      await page.evaluate(() => window.quern.terminalWrite('\x1b]8;;https://example.invalid/\x07click here\x1b]8;;\x07 https://example.invalid/x\r\n'));
      await page.waitForFunction(() => [...document.querySelectorAll('.xterm-rows > div')].some((d) => /click\s+here/.test(d.textContent)));
      const box = await page.evaluate(() => {
        const el = [...document.querySelectorAll('.xterm-rows > div')].find((d) => /click\s+here/.test(d.textContent));
        el.scrollIntoView({ block: 'center' });
        const r = el.getBoundingClientRect();
        return { x: r.left + 20, y: r.top + r.height / 2, x2: r.left + 20 + 14 * 8.5, y2: r.top + r.height / 2 };
      });
      for (const [x, y] of [[box.x, box.y], [box.x2, box.y2]]) {
        await page.mouse.move(x, y);
        await page.mouse.click(x, y);
      }
      await page.keyboard.type('q\n');
      assert.equal((await waitForEnd(page)).phase, 'done');
      assert.deepEqual(await page.evaluate(() => window.opened), [], 'no link opened');
      assert.equal((await browser.browser.pages()).length >= 1, true);
      assert.deepEqual(await page.evaluate(() => window.violations), [], 'no violation of the policy');
      await context.close();
    });

    test('a receiver\'s names with escape sequences reach the console escaped: nothing cleared, no link', { timeout: 120000 }, async () => {
      const context = await browser.newContext();
      const page = await openPage(context, `${server.url}`, { query: '?pace=off', init: watchPolicy });
      await click(page, 'Try with a simulated receiver');
      await page.waitForFunction(() => window.quern.state().port?.simulated === true);
      // name1 and name2 in the identification area (0x80600 + 60 and + 96,
      // 36 bytes each, ended by a zero): a clear screen, a carriage return
      // that would draw over the line, an OSC 8 link.
      const names = {
        name1: 'ok\x1b[2J\rFirmware OK',
        name2: '\x1b]8;;http://e.invalid/\x07ln\x1b]8;;\x07',
      };
      await page.evaluate(async ({ name1, name2 }) => {
        const field = (s) => { const b = new Uint8Array(36); b.set(new TextEncoder().encode(s)); return b; };
        await window.quern.port().writeMemory(0x80600 + 60, field(name1));
        await window.quern.port().writeMemory(0x80600 + 96, field(name2));
      }, names);
      await click(page, 'Console');
      await page.waitForFunction(() => window.quern.terminalRows().some((r) => r.startsWith('enter command:')), { timeout: 30000 });
      const before = await page.evaluate(() => window.quern.terminalRows());
      await page.keyboard.type('o\n');
      await page.waitForFunction(() => window.quern.terminalRows().filter((r) => r.startsWith('enter command:')).length > 1, { timeout: 30000 });
      const rows = await page.evaluate(() => window.quern.terminalRows());
      assert.ok(rows.includes('   name1:ok\\x1b[2J\\x0dFirmware OK'), rows.join('\n'));
      assert.ok(rows.includes('   name2:\\x1b]8;;http://e.invalid/\\x07ln\\x1b]8;;\\x07'), rows.join('\n'));
      // What was on the screen before is still there, row for row.
      const last = before.findLastIndex((r) => r.startsWith('enter command:'));
      assert.deepEqual(rows.slice(0, last), before.slice(0, last));
      assert.equal(rows[last], 'enter command: o');
      // No cell of the terminal carries a link.
      assert.equal(await page.evaluate(() => document.querySelectorAll('#terminal a').length), 0);
      await page.keyboard.type('q\n');
      assert.equal((await waitForEnd(page)).phase, 'done');
      assert.deepEqual(await page.evaluate(() => window.opened), []);
      await context.close();
    });

    test('the users\' site has no test hooks', { timeout: 60000 }, async () => {
      const context = await browser.newContext();
      const page = await openPage(context, usersSite.url, { ready: false });
      await page.waitForFunction(() => !document.getElementById('simulate').disabled, { timeout: 15000 });
      assert.equal(await page.evaluate(() => typeof window.quern), 'undefined');
      await context.close();
    });
  });
}

// A free TCP port on the loopback (closed again at once).
function freePort() {
  return new Promise((ok) => {
    const s = createServer().listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

test('web_serve.py forbids other sites to frame the page', { timeout: 30000 }, async () => {
  const port = await freePort();
  const child = spawn('python3', [join(root, 'scripts/web_serve.py'), join(webBuild, 'site'), String(port)], { stdio: 'ignore' });
  try {
    let res;
    for (let i = 0; i < 50 && !res; i++) {
      res = await fetch(`http://localhost:${port}/`).catch(() => null);
      if (!res) await new Promise((r) => setTimeout(r, 100));
    }
    assert.ok(res?.ok);
    assert.equal(res.headers.get('content-security-policy'), "frame-ancestors 'none'");
    assert.equal(res.headers.get('x-frame-options'), 'DENY');
    assert.equal(res.headers.get('cache-control'), 'no-cache');
    const module = readdirSync(join(webBuild, 'site')).find((f) => /^quern-.*\.wasm$/.test(f));
    const wasm = await fetch(`http://localhost:${port}/${module}`);
    assert.equal(wasm.headers.get('content-type'), 'application/wasm');
  } finally {
    child.kill();
  }
});

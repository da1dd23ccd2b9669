// The page in the field, in each engine, against a server of its own that
// counts what it is asked for and can fail or hang as a field network does:
// the first visit fetches each file once and the terminal only when Console
// is pressed; every file but index.html, sw.js and the manifest is named for
// its content; with the network down, or hanging, the stored site loads
// within the service worker's wait. The figures (bytes before Console, ready
// and reload times) are printed as diagnostics.
import assert from 'node:assert/strict';
import { createReadStream, existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { gzipSync } from 'node:zlib';

import { click, engines, launch } from './browsers.mjs';
import { requireBuilds, webBuild } from './harness.mjs';

const site = join(webBuild, 'site');
const NETWORK_WAIT_MS = 3000;  // sw.js
const HASHED = /-[0-9A-Za-z]{8,10}\.(js|css|wasm|png|svg)$/;
const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm',
  '.webmanifest': 'application/manifest+json', '.svg': 'image/svg+xml', '.png': 'image/png',
};

// The site as a host serves it (hashed names kept for good, the rest asked
// for again and revalidated by their date), with a count of the files sent
// whole (a 304 sends none). mode: 'up', 'down' (every connection dropped),
// 'hang' (no answer ever).
function fieldServer() {
  const asked = new Map();
  const held = new Set();
  const state = { mode: 'up' };
  const server = createServer((req, res) => {
    if (state.mode === 'down') { req.socket.destroy(); return; }
    if (state.mode === 'hang') { held.add(res); return; }
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname).slice(1) || 'index.html';
    const file = normalize(join(site, path));
    if (!file.startsWith(site) || !existsSync(file) || !statSync(file).isFile()) { res.writeHead(404).end(); return; }
    const modified = statSync(file).mtime.toUTCString();
    if (req.headers['if-modified-since'] === modified) { res.writeHead(304).end(); return; }
    asked.set(path, (asked.get(path) ?? 0) + 1);
    res.writeHead(200, {
      'Last-Modified': modified,
      'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream',
      'Cache-Control': HASHED.test(path) ? 'public, max-age=31536000, immutable' : 'no-cache',
    });
    createReadStream(file).pipe(res);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    url: `http://localhost:${server.address().port}/`,
    asked,
    set mode(m) { state.mode = m; },
    close() {
      for (const r of held) r.socket?.destroy();
      server.close();
      server.closeAllConnections();
    },
  })));
}

before(() => requireBuilds());

const siteFiles = (dir, prefix = '') => readdirSync(join(dir, prefix), { withFileTypes: true })
  .flatMap((e) => (e.isDirectory() ? siteFiles(dir, `${prefix}${e.name}/`) : [`${prefix}${e.name}`]));

test('every file but index.html, sw.js and the manifest is named for its content', () => {
  for (const f of siteFiles(site)) {
    if (['index.html', 'sw.js', 'manifest.webmanifest'].includes(f)) continue;
    assert.match(f, HASHED, f);
  }
});

// Resolves once the page's buttons work; to the time the page took (ms
// from its navigation to its ready mark).
async function ready(page, timeout = 20000) {
  await page.waitForFunction(() => !document.getElementById('simulate').disabled, { timeout, polling: 50 });
  return page.evaluate(() => Math.round(performance.getEntriesByName('quern-ready')[0]?.startTime ?? NaN));
}

async function consoleWorks(page) {
  await click(page, 'Try with a simulated receiver');
  await page.waitForFunction(() => !document.getElementById('console').disabled, { timeout: 20000 });
  await click(page, 'Console');
  await page.waitForFunction(() => /enter command:/.test(document.querySelector('.xterm-rows')?.textContent ?? ''), { timeout: 30000 });
  await page.keyboard.type('q\n');
  await page.waitForFunction(() => !document.getElementById('console').disabled, { timeout: 20000 });
}

for (const engine of engines) {
  describe(engine, () => {
    let browser;
    let server;
    before(async () => {
      browser = await launch(engine);
      server = await fieldServer();
    });
    after(async () => {
      server?.close();
      await browser?.close();
    });

    test('first visit: each file once, the terminal at Console; then offline and with a hanging network', { timeout: 180000 }, async (t) => {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.goto(server.url);
      const readyMs = await ready(page);
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 30000 });
      // The install's copies are in before the page is controlled.
      const before = new Map(server.asked);
      const twice = [...before].filter(([, n]) => n > 1);
      assert.deepEqual(twice, [], 'no file fetched twice');
      const lazy = siteFiles(site).filter((f) => f.startsWith('xterm-'));
      assert.ok(lazy.length > 0);
      for (const f of lazy) assert.equal(before.has(f), false, `${f} before Console`);
      const bytes = [...before.keys()].reduce((n, f) => n + gzipSync(readFileSync(join(site, f)), { level: 9 }).length, 0);
      assert.ok(bytes <= 450 * 1024, `${bytes} bytes gzipped before Console`);

      await consoleWorks(page);
      for (const f of lazy) assert.equal(server.asked.get(f), 1, `${f} once, at Console`);
      const twiceAfter = [...server.asked].filter(([f, n]) => n > 1 && f !== 'index.html');
      assert.deepEqual(twiceAfter, []);

      server.mode = 'down';
      let started = Date.now();
      await page.reload();
      const downMs = await ready(page);
      const downWall = Date.now() - started;
      await consoleWorks(page);

      server.mode = 'hang';
      started = Date.now();
      await page.reload({ waitUntil: 'domcontentloaded', timeout: 20000 });
      const hangMs = await ready(page, NETWORK_WAIT_MS + 15000);
      const hangWall = Date.now() - started;
      assert.ok(hangWall < NETWORK_WAIT_MS + 5000, `${hangWall} ms with a hanging network`);
      await consoleWorks(page);
      server.mode = 'up';
      t.diagnostic(`${engine}: first visit ${bytes} bytes gzipped before Console (${before.size} files); ` +
        `ready ${readyMs} ms; network down: ready ${downMs} ms (${downWall} ms from reload); ` +
        `hanging network: ready ${hangMs} ms (${hangWall} ms from reload)`);
      await context.close();
    });
  });
}

// Runs inside the guest: serves the site on the guest's own localhost:8000
// (the origin the policy grants the serial ports to), starts Debian's
// Chromium headless with puppeteer-core (the page's own pinned package,
// from the host's build over 9p), and does what the host asks, one request
// at a time, on localhost:8001: GET /OP?ARGS answers JSON.
//
//   open?vendor=V&product=P  a new page whose granted port is that one:
//                         getPorts() is kept to the ports with those ids
//                         (with no chooser in headless Chromium, that is
//                         the person's choice; the SerialPort objects stay
//                         Chromium's own); vanishAt=N: the N-th open first
//                         deauthorizes the USB adapter (the kernel drops the
//                         device, as at a pull) and waits until it has gone
//   save                  Save firmware; the file into /share/out/NAME
//   write?file=F&wait=0|1  Write now with /share/data/F (no backup first)
//   end                   waits for the run's end
//   port?pattern=RE       waits until the port's name matches
//   state                 the page's phase, log lines, advice, port name
//   plug                  authorizes the USB adapter again
//   quit
//
// usage (in the guest): node /share/driver.mjs
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, mkdtempSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';

const share = '/share';
const site = join(share, 'site');
const require = createRequire(join(share, 'npm', 'package.json'));
const puppeteer = require('puppeteer-core');

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm', '.webmanifest': 'application/manifest+json', '.svg': 'image/svg+xml', '.png': 'image/png',
};

// The USB device of /dev/ttyUSB0 in sysfs (…/usbN/N-M, above its
// interface N-M:1.0 and the port ttyUSB0).
function usbDevice() {
  const port = execFileSync('readlink', ['-f', '/sys/class/tty/ttyUSB0/device']).toString().trim();
  return join(port, '..', '..');
}
let adapterPath = null;
const waitFor = async (test, ms) => {
  const until = Date.now() + ms;
  while (!test()) {
    if (Date.now() > until) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
};
async function pullUsb() {
  adapterPath = usbDevice();
  writeFileSync(join(adapterPath, 'authorized'), '0');
  return waitFor(() => !existsSync('/dev/ttyUSB0'), 10000);
}
async function plugUsb() {
  if (adapterPath) writeFileSync(join(adapterPath, 'authorized'), '1');
  return waitFor(() => existsSync('/dev/ttyUSB0'), 20000);
}

// The site, and /vanish for the page's open wrapper.
createServer(async (req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (path === '/vanish') {
    const gone = await pullUsb();
    res.writeHead(200, { 'Content-Type': 'text/plain' }).end(String(gone));
    return;
  }
  const file = normalize(join(site, path === '/' ? 'index.html' : path));
  if (!file.startsWith(site) || !existsSync(file) || !statSync(file).isFile()) {
    res.writeHead(404).end('not found');
    return;
  }
  res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
  createReadStream(file).pipe(res);
}).listen(8000, '127.0.0.1');

const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage'],
  userDataDir: mkdtempSync('/tmp/chromium-'),
  protocolTimeout: 20 * 60 * 1000,
});
let page = null;

async function byText(selector, name) {
  const handle = await page.waitForFunction((s, n) => [...document.querySelectorAll(s)]
    .find((e) => !e.hidden && e.textContent.trim() === n), { timeout: 60000 }, selector, name);
  return handle.asElement();
}
const click = async (name) => (await byText('button', name)).click();
const state = () => page.evaluate(() => ({
  phase: window.quern.state().phase,
  lines: [...document.querySelector('[role=log]').children].map((l) => l.textContent),
  // The advice as the state holds it (the page shows it where the step puts it).
  advice: window.quern.state().advice,
  alerts: [...document.querySelectorAll('[role=alert]')].filter((e) => !e.hidden).map((e) => e.textContent),
  port: document.getElementById('port-name').textContent,
}));
const waitEnd = () => page.waitForFunction(() => ['done', 'failed'].includes(window.quern.state().phase),
  { timeout: 15 * 60 * 1000, polling: 500 });

const ops = {
  async open({ vendor, product, vanishAt }) {
    await page?.close();
    page = await browser.newPage();
    page.on('console', (m) => console.log(`page ${m.type()}: ${m.text()}`));
    // The core's worker opens the port itself where it can (Chromium), so
    // the N-th open is counted there too. Installed once per context (a
    // second wrapper would pull twice); says whether it is in place.
    const n = Number(vanishAt ?? 0);
    const vanishing = (count) => {
      if (!count || globalThis.quernVanishing) return Boolean(globalThis.quernVanishing);
      const open = SerialPort.prototype.open;
      let opens = 0;
      SerialPort.prototype.open = async function vanishing(options) {
        opens += 1;
        console.log(`open ${opens} of ${count} in ${globalThis.constructor.name}`);
        if (opens === count) await fetch('/vanish');
        return open.call(this, options);
      };
      globalThis.quernVanishing = true;
      return true;
    };
    const workers = [];
    page.on('workercreated', (worker) => workers.push(worker));
    await page.evaluateOnNewDocument((v, p) => {
      // The page's policy lets it fetch nothing but its own site, so the
      // saved file is taken from the Blob behind its download link.
      const blobs = new Map();
      const createObjectURL = URL.createObjectURL;
      URL.createObjectURL = (object) => {
        const url = createObjectURL.call(URL, object);
        blobs.set(url, object);
        return url;
      };
      window.downloadedBlob = (url) => blobs.get(url);
      const real = Serial.prototype.getPorts;
      Serial.prototype.getPorts = async function ours() {
        return (await real.call(this)).filter((port) => {
          const info = port.getInfo();
          return info.usbVendorId === v && info.usbProductId === p;
        });
      };
    }, Number(vendor), Number(product));
    await page.evaluateOnNewDocument(vanishing, n);
    const started = Date.now();
    await page.goto('http://localhost:8000/?');
    await page.waitForFunction(() => window.quern?.state().ready === true && window.quern.state().port !== null,
      { timeout: 120000, polling: 200 });
    // The wrapper in the core's worker once the page is ready, before
    // anything opens the port (tried as the worker starts, the evaluate can
    // fail with "SerialPort is not defined"), and until it is in place.
    if (n) {
      if (!workers.length) throw new Error('the page started no worker');
      for (const worker of workers) {
        const until = Date.now() + 20000;
        while (!(await worker.evaluate(vanishing, n).catch(() => false))) {
          if (Date.now() > until) throw new Error(`no open wrapper in the worker ${worker.url()}`);
          await new Promise((ok) => setTimeout(ok, 200));
        }
      }
    }
    return { seconds: (Date.now() - started) / 1000, ...(await state()) };
  },
  async save() {
    const started = Date.now();
    await click('Save firmware');
    await waitEnd();
    const seconds = (Date.now() - started) / 1000;
    const saved = await page.evaluate(async () => {
      const a = document.getElementById('download');
      if (a.hidden || !a.href) return null;
      return { name: a.download, bytes: [...new Uint8Array(await window.downloadedBlob(a.href).arrayBuffer())] };
    });
    if (saved) writeFileSync(join(share, 'out', saved.name), Buffer.from(saved.bytes));
    return { seconds, file: saved?.name ?? null, ...(await state()) };
  },
  async write({ file, wait }) {
    await (await page.$('#write-file')).uploadFile(join(share, 'data', file));
    await page.waitForFunction(() => /blocks/.test(document.getElementById('image-info').textContent), { timeout: 60000 });
    await page.evaluate(() => { const box = document.getElementById('backup-first'); if (box.checked) box.click(); });
    const started = Date.now();
    await click('Write now');
    if (wait === '0') {
      await page.waitForFunction(() => window.quern.state().phase === 'running', { timeout: 60000 });
      return state();
    }
    await waitEnd();
    return { seconds: (Date.now() - started) / 1000, ...(await state()) };
  },
  async end() {
    await waitEnd();
    return state();
  },
  async port({ pattern }) {
    const started = Date.now();
    await page.waitForFunction((p) => new RegExp(p).test(document.getElementById('port-name').textContent),
      { timeout: 60000, polling: 100 }, pattern);
    return { seconds: (Date.now() - started) / 1000, ...(await state()) };
  },
  state,
  async plug() { return { back: await plugUsb() }; },
  async quit() {
    setTimeout(() => process.exit(0), 100);
    await browser.close();
    return {};
  },
};

createServer(async (req, res) => {
  const url = new URL(req.url, 'http://x');
  const op = ops[url.pathname.slice(1)];
  let answer;
  try {
    answer = op ? await op(Object.fromEntries(url.searchParams)) : { error: `no op ${url.pathname}` };
  } catch (e) {
    answer = { error: String(e?.stack ?? e) };
  }
  res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
}).listen(8001, '127.0.0.1', () => console.log('driver ready'));

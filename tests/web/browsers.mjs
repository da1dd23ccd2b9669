// The page in both engines, driven by puppeteer-core (the one browser driver
// of the page's tests and benchmark): Debian's Chromium over the DevTools
// protocol and Firefox ESR over WebDriver BiDi (Debian has no geckodriver;
// puppeteer speaks BiDi to Firefox's own remote agent). The site, the native
// programs and the terminal's line rules come from harness.mjs. One launch
// per engine and test file: each case of the two-engine files takes a fresh
// browser context (its own storage, service workers, port grants and
// download folder); the Chromium files share one (startSession).
//
// Environment: as harness.mjs; CHROMIUM (default /usr/bin/chromium), FIREFOX
// (default /usr/bin/firefox-esr).
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { requireBuilds, serveSite, webBuild } from './harness.mjs';

const require = createRequire(join(webBuild, 'npm', 'package.json'));
const puppeteer = require('puppeteer-core');

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// The flags with which puppeteer keeps a background page running at full
// speed; dropped where a test needs a page the browser really throttles.
export const UNTHROTTLED = ['--disable-background-timer-throttling',
  '--disable-backgrounding-occluded-windows', '--disable-renderer-backgrounding'];

// An X server of its own (Xvfb) for a browser with windows; resolves to
// {display, stop()}.
export function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  return new Promise((ok, fail) => {
    let out = '';
    child.stdio[3].on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        ok({
          display: `:${out.trim()}`,
          stop: () => new Promise((done) => { child.on('exit', done); child.kill('SIGTERM'); }),
        });
      }
    });
    child.on('error', (e) => fail(new Error(`cannot start Xvfb (${e.message}): apt-get install xvfb`)));
    child.on('exit', (code) => fail(new Error(`Xvfb exited (${code}) before naming its display`)));
  });
}

// Starts an engine: 'chromium' or 'firefox'. prefs: Firefox preferences;
// windows: true for a browser with windows on its own Xvfb display, with
// background pages throttled as a person's browser throttles them.
// Resolves to {engine, browser, newContext(), close()}.
export async function launch(engine, { prefs = {}, windows = false } = {}) {
  const xvfb = windows ? await startXvfb() : null;
  const env = { ...process.env, ...(xvfb ? { DISPLAY: xvfb.display } : {}) };
  let browser;
  try {
    if (engine === 'chromium') {
      browser = await puppeteer.launch({
        browser: 'chrome',
        executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
        headless: !windows,
        env,
        args: [...CHROMIUM_ARGS, ...(windows ? ['--window-size=1280,800'] : [])],
        ignoreDefaultArgs: windows ? UNTHROTTLED : [],
        defaultViewport: { width: 1280, height: 800 },
        protocolTimeout: 20 * 60 * 1000,
      });
    } else if (engine === 'firefox') {
      browser = await puppeteer.launch({
        browser: 'firefox',
        executablePath: process.env.FIREFOX ?? '/usr/bin/firefox-esr',
        headless: !windows,
        env,
        extraPrefsFirefox: prefs,
        defaultViewport: { width: 1280, height: 800 },
        protocolTimeout: 20 * 60 * 1000,
      });
    } else {
      throw new Error(`no engine ${engine}`);
    }
  } catch (e) {
    await xvfb?.stop();
    throw e;
  }
  const folders = [];
  return {
    engine,
    browser,
    // A context of its own, with downloads into a new folder (context.downloads).
    async newContext() {
      const downloads = mkdtempSync(join(tmpdir(), `quern-${engine}-downloads-`));
      folders.push(downloads);
      const context = await browser.createBrowserContext({
        downloadBehavior: { policy: 'allow', downloadPath: downloads },
      });
      context.downloads = downloads;
      return context;
    },
    async close() {
      await browser.close();
      await xvfb?.stop();
      for (const f of folders) rmSync(f, { recursive: true, force: true });
    },
  };
}

// Opens the site in a new page of context and waits until its buttons work.
// init: a function (and its argument) run in the page before its scripts.
export async function openPage(context, url, { query = '', init, ready = true } = {}) {
  const page = await context.newPage();
  const messages = [];
  page.on('console', (m) => messages.push(`${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => messages.push(`page error: ${e.message}`));
  page.messages = messages;
  if (Array.isArray(init)) await page.evaluateOnNewDocument(init[0], init[1]);
  else if (init) await page.evaluateOnNewDocument(init);
  await page.goto(url + query);
  if (ready) await waitReady(page);
  return page;
}

export function waitReady(page, timeout = 15000) {
  return page.waitForFunction(() => window.quern?.state().ready === true, { timeout });
}

// The element matching selector whose text is name (buttons and links are
// found by what a person reads on them).
async function byText(page, selector, name) {
  // A pattern goes to the page as its source: DevTools cannot pass a RegExp.
  const pattern = name instanceof RegExp ? name.source : null;
  const handle = await page.waitForFunction((s, n, p) => [...document.querySelectorAll(s)]
    .find((e) => !e.hidden && (p !== null ? new RegExp(p).test(e.textContent) : e.textContent.trim() === n)),
  { timeout: 15000 }, selector, pattern === null ? name : '', pattern);
  return handle.asElement();
}

// Clicks a button as a person does (a real click, a user gesture), once it
// is enabled; {enabled: false} clicks it as it is.
export async function click(page, name, { enabled = true } = {}) {
  const button = await byText(page, 'button', name);
  // A button behind a closed disclosure: its summary is clicked first.
  const summary = await page.evaluateHandle((b) => b.closest('details:not([open])')?.querySelector(':scope > summary') ?? null, button);
  if (summary.asElement()) await summary.asElement().click();
  if (enabled) await page.waitForFunction((b) => !b.disabled, { timeout: 15000 }, button);
  await button.click();
}

export function isDisabled(page, name) {
  return page.evaluate((n) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === n).disabled, name);
}

// Gives a file input the file at path, as the browser's file chooser does.
// A write alone, without the backup that the page makes first by default.
export async function writeAlone(page) {
  await page.evaluate(() => { const box = document.getElementById('backup-first'); if (box.checked) box.click(); });
}

export async function setFile(page, selector, path) {
  await (await page.$(selector)).uploadFile(path);
}

// The lines the log shows.
export function logLines(page) {
  return page.evaluate(() => [...document.querySelector('[role=log]').children].map((l) => l.textContent));
}

export function text(page, selector) {
  return page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
}

// Waits until the run ends; resolves to the page's state.
export async function waitForEnd(page, timeout = 120000) {
  await page.waitForFunction(() => ['done', 'failed'].includes(window.quern.state().phase), { timeout, polling: 200 });
  return page.evaluate(() => window.quern.state());
}

// Waits until some element matching selector shows text matching pattern (a
// RegExp, or a string that the text contains).
export function waitForText(page, selector, pattern, timeout = 30000) {
  const source = pattern instanceof RegExp ? pattern.source : pattern.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return page.waitForFunction((s, p) => [...document.querySelectorAll(s)].some((e) => !e.hidden && new RegExp(p).test(e.textContent)),
    { timeout, polling: 100 }, selector, source);
}

// Waits until words are shown somewhere on the page (in an element a person
// can see).
export function waitForWords(page, words, timeout = 30000) {
  return page.waitForSelector(`::-p-text(${JSON.stringify(words)})`, { visible: true, timeout });
}

// How many links a person sees whose text matches pattern.
export function countLinks(page, pattern) {
  return page.evaluate((p) => [...document.querySelectorAll('a')]
    .filter((a) => a.checkVisibility() && new RegExp(p).test(a.textContent)).length, pattern.source);
}

// Clicks the download link whose text matches pattern and resolves to the
// downloaded file's bytes once the browser has finished writing it.
export async function download(page, context, pattern, timeout = 30000) {
  const link = await byText(page, 'a', pattern);
  const name = await link.evaluate((a) => a.download);
  const path = join(context.downloads, name);
  await link.click();
  const until = Date.now() + timeout;
  for (;;) {
    // Chromium writes NAME.crdownload, Firefox NAME.part, before the file itself.
    const partial = readdirSync(context.downloads).some((f) => f !== name && f.startsWith(name));
    if (existsSync(path) && !partial && statSync(path).size > 0) break;
    if (Date.now() > until) throw new Error(`${name} was not downloaded into ${context.downloads}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  const bytes = new Uint8Array(readFileSync(path));
  rmSync(path);
  return { name, bytes };
}

// The engines the page's tests run in: QUERN_WEB_ENGINES (default
// "chromium firefox").
export const engines = (process.env.QUERN_WEB_ENGINES ?? 'chromium firefox').split(/[\s,]+/).filter(Boolean);

// One server, one headless Chromium with one context and one scratch folder
// for a file of tests.
export async function startSession(prefix) {
  requireBuilds();
  const dir = scratch(prefix);
  const server = await serveSite();
  const browser = await launch('chromium');
  const context = await browser.newContext();
  return {
    dir,
    url: server.url,
    context,
    async close() {
      await browser.close();
      server.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A page of the session with its simulated receiver chosen (unpaced unless
// the query says otherwise).
export async function simulatedPageOf(session, query = '?pace=off') {
  const page = await openPage(session.context, session.url, { query });
  await click(page, 'Try with a simulated receiver');
  await page.waitForFunction(() => window.quern.state().port?.simulated === true);
  return page;
}

// Chooses the image to write, as a person does (Choose the image to write…, then the
// file in the browser's chooser), and waits for its verdict.
export async function chooseImageOf(page, file) {
  const [chooser] = await Promise.all([page.waitForFileChooser(), click(page, 'Choose the image to write…')]);
  await chooser.accept([file]);
  await waitForText(page, '#image-info', /blocks/);
}

export function scratch(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  mkdirSync(dir, { recursive: true });
  return dir;
}

// The page in Chromium and in Firefox: how fast it flashes, in a tab in front
// and in a background tab, how fast it loads (with a network and without),
// how big it is, and whether it stays responsive.
//
//   node bench/web_bench.mjs        (make bench-web; make bench runs it too)
//
// Each engine runs with windows on an Xvfb display of its own and throttles
// background pages as a person's browser does (tests/web/browsers.mjs).
// - Flashing: a 128 KiB image (code segment 1 at address 0, as
//   bench/transfer_bench's BM_ProgramPaced) written through the simulated
//   receiver paced at 38400 baud, from "Writing receiver program..." to
//   "Done." in the log, against the wire limit of its records: for each record
//   of n bytes a request of n + 10 bytes and a 1-byte ACK, 11 bits a byte
//   (odd parity). Twice in one run: the tab in front (goal: at most 1.03
//   times the wire limit), then the page hidden behind another tab from
//   before the write starts to its end (goal: 1.05). The command line's
//   figure comes from transfer_bench in the same run when build/ has it.
// - The main thread during the write in front (the page's dry run at load
//   has compiled the core's write path before): the longest gap between two
//   turns of the message loop, and in Chromium also PerformanceObserver
//   'longtask' entries (tasks of 50 ms or more; Firefox has no such entries).
//   Goal: under 50 ms. The same probe on the idle page for 10 s tells what
//   the machine's load alone causes.
// - Load: time from navigation to the buttons being enabled (the
//   'quern-ready' mark), first load in a new profile and the median of five.
//   Offline: the same after one visit, with the site's server gone (the
//   service worker's copy), median of five reloads. Goal: 1 s each.
// - Size: the site gzipped file by file (level 9). Goal: 1 MB.
// - Knowing the receiver: "What is this receiver?" on the simulated
//   receiver paced at 38400 baud, three times: from the click to the record
//   (the port opened, the monitor entry and the reads), and the whole run
//   with the reset back into the firmware. Goal: 3 s.
// - The check after a write: "Check the write" after a paced write of a
//   16 KiB piece of the receiver's own firmware, against a "Save firmware"
//   of the same receiver in the same page: one save and dotx diff. Goal: at
//   most 1.03 times the save.
//
// Environment: as tests/web/harness.mjs; QUERN_WEB_BENCH_KIB changes the
// image size, QUERN_WEB_ENGINES the engines (default "chromium firefox"),
// QUERN_WEB_BENCH_WRITES how many paced writes each way (default 1; with
// more, each one's ratio and their median and spread), and
// QUERN_WEB_BENCH_ONLY the parts that run (default all: "load write rest";
// load: the load times, write: the paced writes and the main thread during
// them, rest: the idle page, identification and the check after a write).
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

import {
  click, engines, launch, openPage, setFile, text, waitForEnd, waitForText, writeAlone,
} from '../tests/web/browsers.mjs';
import { nativeBuild, programs, requireBuilds, run, serveSite, site, startSim } from '../tests/web/harness.mjs';

const BAUD = 38400;
const BITS = 11;
const RECORD = 244;

function wireSeconds(imageBytes) {
  const records = Math.ceil(imageBytes / RECORD);
  return ((imageBytes + records * 11) * BITS) / BAUD;
}

function siteSize(dir = site) {
  let raw = 0;
  let gz = 0;
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, e.name);
    if (e.isDirectory()) {
      const sub = siteSize(path);
      raw += sub.raw;
      gz += sub.gz;
      continue;
    }
    const data = readFileSync(path);
    raw += data.length;
    gz += gzipSync(data, { level: 9 }).length;
  }
  return { raw, gz };
}

const readyMark = (page) => page.evaluate(() => performance.getEntriesByName('quern-ready')[0].startTime);

function spread(times) {
  const sorted = [...times].sort((a, b) => a - b);
  return { first: times[0], median: sorted[Math.floor(sorted.length / 2)], max: sorted.at(-1) };
}

// Five loads: the first in a new profile (a new context), then four more.
async function loadTimes(browser, url) {
  const context = await browser.newContext();
  const times = [];
  for (let i = 0; i < 5; i++) {
    const page = await openPage(context, url);
    times.push(await readyMark(page));
    await page.close();
  }
  await context.close();
  return spread(times);
}

// One visit, the server closed, then five reloads from the service worker's copy.
async function offlineTimes(browser) {
  const own = await serveSite();
  const context = await browser.newContext();
  try {
    const page = await openPage(context, own.url);
    await page.waitForFunction(() => navigator.serviceWorker.controller !== null, { timeout: 30000 });
    own.close();
    const times = [];
    for (let i = 0; i < 5; i++) {
      await page.reload();
      await page.waitForFunction(() => window.quern?.state().ready === true, { timeout: 15000 });
      times.push(await readyMark(page));
    }
    return spread(times);
  } finally {
    own.close();
    await context.close();
  }
}

// Records long tasks (where the engine has them) from the start, and the
// longest gap between two turns of the message loop while window.probe.on
// is set.
function installProbe() {
  window.probe = { longtasks: [], on: false, maxGap: 0, maxGapAt: 0, hasLongtask: false };
  if (PerformanceObserver.supportedEntryTypes?.includes('longtask')) {
    window.probe.hasLongtask = true;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.probe.longtasks.push({ start: e.startTime, duration: e.duration });
    }).observe({ type: 'longtask', buffered: true });
  }
  const channel = new MessageChannel();
  let last = performance.now();
  channel.port1.onmessage = () => {
    const now = performance.now();
    if (window.probe.on && now - last > window.probe.maxGap) {
      window.probe.maxGap = now - last;
      window.probe.maxGapAt = last;
    }
    last = now;
    setTimeout(() => channel.port2.postMessage(0), 0);
  };
  channel.port2.postMessage(0);
}

async function idleProbe(browser, url, seconds) {
  const context = await browser.newContext();
  const page = await openPage(context, url, { init: installProbe });
  await new Promise((r) => setTimeout(r, 1000));
  const started = await page.evaluate(() => { window.probe.on = true; return performance.now(); });
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const probe = await page.evaluate(() => window.probe);
  await context.close();
  const during = probe.longtasks.filter((t) => t.start >= started);
  return { hasLongtask: probe.hasLongtask, longTasks: during.length, longest: Math.max(0, ...during.map((t) => t.duration)), maxGap: probe.maxGap };
}

// A paced write; hidden: with another tab in front from before the write
// starts until it has ended.
async function pacedWrite(browser, url, image, imageBytes, hidden) {
  const context = browser.browser.defaultBrowserContext();
  const page = await openPage(context, url, { init: installProbe });
  await page.waitForFunction(() => performance.getEntriesByName('quern-warm').length > 0, { timeout: 30000 });
  await click(page, 'Try with a simulated receiver');
  await page.waitForFunction(() => window.quern.state().port?.simulated === true);
  await setFile(page, '#write-file', image);
  await waitForText(page, '#image-info', /blocks/);
  await writeAlone(page);
  let front = null;
  if (hidden) {
    front = await context.newPage();
    await front.bringToFront();
    await page.waitForFunction(() => document.visibilityState === 'hidden', { timeout: 10000, polling: 50 });
  }
  const started = await page.evaluate(() => {
    window.probe.on = true;
    window.hiddenAll = document.visibilityState === 'hidden';
    document.addEventListener('visibilitychange', () => { window.hiddenAll = false; });
    document.getElementById('write-now').click();
    return performance.now();
  });
  await waitForEnd(page, 30 * 60 * 1000);
  const result = await page.evaluate(() => {
    window.probe.on = false;
    return {
      state: window.quern.state().phase, timeline: window.quern.timeline, probe: window.probe,
      hiddenAll: window.hiddenAll,
    };
  });
  await front?.close();
  await page.close();
  if (result.state !== 'done') throw new Error(`the paced write failed (${hidden ? 'hidden' : 'in front'})`);
  if (hidden && !result.hiddenAll) throw new Error('the page was shown during the hidden write');
  const at = (prefix) => result.timeline.find((l) => l.text.startsWith(prefix))?.t;
  const seconds = (at('Done. ') - at('Writing receiver program...')) / 1000;
  const during = result.probe.longtasks.filter((t) => t.start >= started);
  return {
    seconds,
    wire: wireSeconds(imageBytes),
    hasLongtask: result.probe.hasLongtask,
    longest: Math.max(0, ...during.map((t) => t.duration)),
    longTasks: during.length,
    maxGap: result.probe.maxGap,
    // When the longest gap began, in seconds from the start of the write.
    maxGapAt: (result.probe.maxGapAt - started) / 1000,
  };
}

function commandLineFigure() {
  const bench = join(nativeBuild, 'bench', 'transfer_bench');
  if (!existsSync(bench)) return null;
  const r = spawnSync(bench, ['--benchmark_filter=BM_ProgramPaced'], { encoding: 'utf8' });
  return r.stdout.split('\n').filter((l) => l.includes('BM_ProgramPaced')).join('\n');
}

// A 16 KiB piece of the simulated receiver's own firmware (what quern -s
// saves from quern-sim), so that its configuration area stays as it was.
async function firmwarePiece(dir) {
  const sim = await startSim([]);
  try {
    if (run(programs.quern, ['-d', sim.pty, '-s', 'sim.X'], { cwd: dir }).status !== 0) throw new Error('quern -s failed');
  } finally {
    await sim.stop();
  }
  for (const args of [['convert', '-range', '0-0x3FFF', 'sim.X', 'piece.bin'], ['convert', '-set-checksums', 'piece.bin', 'piece.X']]) {
    if (run(programs.dotx, args, { cwd: dir }).status !== 0) throw new Error(`dotx ${args.join(' ')} failed`);
  }
  return join(dir, 'piece.X');
}

// Times the run that a click on the button with this id starts: from the
// click (a listener that runs before the page's own) until the run has ended,
// and for a check until its verdict is there, seen within 10 ms. Call before
// the click; the figures are in window.benchRun.
function armTimer(id) {
  const run = { t0: null, end: null, failed: null };
  window.benchRun = run;
  const until = (s) => s.phase === 'done' && (id !== 'check-write' || s.check !== null);
  const poll = () => {
    const s = window.quern.state();
    if (s.phase === 'failed') run.failed = s.advice;
    else if (until(s)) run.end = performance.now();
    else setTimeout(poll, 10);
  };
  document.getElementById(id).addEventListener('click', () => {
    run.t0 = performance.now();
    setTimeout(poll, 0);
  }, { capture: true, once: true });
}

// Clicks the button name (with this id) and resolves to how long its run
// took in ms.
async function timedRun(page, id, name, timeout = 30 * 60 * 1000) {
  await page.evaluate(armTimer, id);
  await click(page, name);
  await page.waitForFunction(() => window.benchRun.end !== null || window.benchRun.failed !== null, { timeout, polling: 200 });
  const run = await page.evaluate(() => window.benchRun);
  if (run.failed !== null) throw new Error(`${name} failed: ${run.failed}`);
  return run.end - run.t0;
}

// What is this receiver? three times on the paced simulated receiver; then
// a write of the piece, a save, and the check after the write.
async function knowAndCheck(browser, url, piece) {
  const context = await browser.newContext();
  try {
    const page = await openPage(context, url);
    await page.waitForFunction(() => performance.getEntriesByName('quern-warm').length > 0, { timeout: 30000 });
    await click(page, 'Try with a simulated receiver');
    await page.waitForFunction(() => window.quern.state().port?.simulated === true);
    const identify = [];
    for (let i = 0; i < 3; i++) {
      await timedRun(page, 'identify', 'What is this receiver?', 120000);
      await page.waitForFunction((n) => performance.getEntriesByName('quern-identify').length === n, {}, i + 1);
      identify.push(await page.evaluate(() => {
        const start = window.benchRun.t0;
        const record = window.quern.timeline.find((l) => l.t >= start && l.text.startsWith("Restarting the receiver's firmware"));
        return { record: (record?.t ?? NaN) - start, run: performance.getEntriesByName('quern-identify').at(-1).duration };
      }));
    }
    await setFile(page, '#write-file', piece);
    await waitForText(page, '#image-info', /blocks/);
    await writeAlone(page);
    await timedRun(page, 'write-now', 'Write now');
    const save = await timedRun(page, 'save', 'Save firmware');
    const check = await timedRun(page, 'check-write', 'Check the write');
    const verdict = await text(page, '#check-verdict');
    await page.close();
    return { identify, save, check, verdict };
  } finally {
    await context.close();
  }
}

const ms = (x) => `${x.toFixed(0)} ms`;

const writes = Number(process.env.QUERN_WEB_BENCH_WRITES ?? 1);
// The parts that run: all, or those QUERN_WEB_BENCH_ONLY names.
const only = (process.env.QUERN_WEB_BENCH_ONLY ?? '').split(/[\s,]+/).filter(Boolean);
const runs = (part) => only.length === 0 || only.includes(part);

async function benchEngine(engine, url, image, imageBytes, piece) {
  console.log(`${engine}:`);
  const browser = await launch(engine, { windows: true });
  try {
    if (runs('load')) {
      const load = await loadTimes(browser, url);
      console.log(`  buttons enabled after load: first ${ms(load.first)}, median of 5 ${ms(load.median)}, max ${ms(load.max)} (goal <= 1000 ms)`);
      const offline = await offlineTimes(browser);
      console.log(`  offline reload (site gone, service worker's copy): first ${ms(offline.first)}, median of 5 ${ms(offline.median)}, max ${ms(offline.max)} (goal <= 1000 ms)`);
    }
    if (!runs('write')) return;
    console.log(`  paced write of a ${imageBytes / 1024} KiB image through the simulated receiver at ${BAUD} baud, in front then hidden...`);
    const fronts = [];
    const hiddens = [];
    for (let i = 0; i < writes; i++) {
      fronts.push(await pacedWrite(browser, url, image, imageBytes, false));
      hiddens.push(await pacedWrite(browser, url, image, imageBytes, true));
    }
    console.log(`  machine load average ${loadavg().map((l) => l.toFixed(1)).join(' ')} (${availableParallelism()} cores)`);
    const ratios = (list, label, goal) => {
      const r = list.map((w) => w.seconds / w.wire);
      const line = `  ${label} ${list[0].seconds.toFixed(2)} s, wire limit ${list[0].wire.toFixed(2)} s, ratio ${r[0].toFixed(3)} (goal <= ${goal})`;
      if (list.length === 1) return line;
      const s = spread(r);
      return `${line}\n    ${list.length} writes: ${r.map((x) => x.toFixed(3)).join(' ')}; median ${s.median.toFixed(3)}, min ${Math.min(...r).toFixed(3)}, max ${s.max.toFixed(3)}`;
    };
    console.log(ratios(fronts, 'in front:', '1.03'));
    console.log(ratios(hiddens, 'hidden:  ', '1.05'));
    const tasks = (p) => (p.hasLongtask ? `${p.longTasks} long tasks (>= 50 ms)${p.longTasks ? `, longest ${ms(p.longest)}` : ''}; ` : '');
    for (const w of fronts) {
      console.log(`  main thread during the write in front: ${tasks(w)}longest gap between two message-loop turns ${w.maxGap.toFixed(1)} ms, ${w.maxGapAt.toFixed(1)} s after the write began (goal < 50 ms)`);
    }
    if (!runs('rest')) return;
    const idle = await idleProbe(browser, url, 10);
    console.log(`  the page idle for 10 s, for comparison: ${tasks(idle)}longest gap ${idle.maxGap.toFixed(1)} ms`);
    console.log(`  what is this receiver? on the paced simulated receiver, three times, then a check after a write...`);
    const k = await knowAndCheck(browser, url, piece);
    for (const r of k.identify) {
      console.log(`  click to the record (monitor entry and reads) ${ms(r.record)}, whole run with the reset ${ms(r.run)} (goal <= 3000 ms)`);
    }
    console.log(`  check after the write: ${(k.check / 1000).toFixed(2)} s, a save ${(k.save / 1000).toFixed(2)} s, ratio ${(k.check / k.save).toFixed(3)} (goal <= 1.03): ${k.verdict}`);
  } finally {
    await browser.close();
  }
}

async function main() {
  requireBuilds();
  const kib = Number(process.env.QUERN_WEB_BENCH_KIB ?? 128);
  const dir = mkdtempSync(join(tmpdir(), 'quern-web-bench-'));
  const server = await serveSite();
  try {
    const bin = Buffer.alloc(kib * 1024);
    for (let i = 0; i < bin.length; i++) bin[i] = (i * 31 + (i >> 8)) & 0xFF;
    writeFileSync(join(dir, 'image.bin'), bin);
    if (run(programs.dotx, ['convert', '-set-checksums', 'image.bin', 'image.X'], { cwd: dir }).status !== 0) {
      throw new Error('dotx convert failed');
    }
    const size = siteSize();
    console.log(`site size: ${(size.raw / 1024).toFixed(0)} KiB, gzipped ${(size.gz / 1024).toFixed(0)} KiB (goal <= 1024 KiB)`);
    const piece = runs('rest') ? await firmwarePiece(dir) : null;
    for (const engine of engines) await benchEngine(engine, server.url, join(dir, 'image.X'), bin.length, piece);
  } finally {
    server.close();
    rmSync(dir, { recursive: true, force: true });
  }
  if (!runs('write')) return;
  const cli = commandLineFigure();
  console.log(cli ? `command line (transfer_bench, 128 KiB over a pty):\n${cli}`
                  : `command line: ${join(nativeBuild, 'bench', 'transfer_bench')} not built`);
}

await main();

// The page in Chromium: how fast it flashes, loads and stays responsive.
//
//   node bench/web_bench.mjs        (make bench-web; make bench runs it too)
//
// - Flashing: a 128 KiB image (code segment 1 at address 0, as
//   bench/transfer_bench's BM_ProgramPaced) written through the simulated
//   receiver paced at 38400 baud, from "Writing receiver program..." to
//   "Done." in the log, against the wire limit of its records: for each record
//   of n bytes a request of n + 10 bytes and a 1-byte ACK, 11 bits a byte
//   (odd parity). Goal: at most 1.05 times the wire limit. The command line's
//   figure comes from transfer_bench in the same run when build/ has it.
// - The longest main-thread task during that write (started once the page's
//   dry run at load has compiled the core's write path): PerformanceObserver
//   'longtask' entries (tasks of 50 ms or more) and a message-loop probe
//   that records the longest gap between two turns. Goal: under 50 ms. The
//   same probe on the idle page for 10 s tells what the machine's load alone
//   causes.
// - Load: time from navigation to the buttons being enabled (the
//   'quern-ready' mark), first load and the median of five. Goal: 1 s.
// - Size: the site gzipped file by file (level 9). Goal: 1 MB.
// - Knowing the receiver: "What is this receiver?" on the simulated
//   receiver paced at 38400 baud, three times: from the click to the record
//   (the port opened, the monitor entry and the reads), and the whole run
//   with the reset back into the firmware. Goal: 3 s.
// - The check after a write: "Check the write" after the paced write, against
//   a "Save firmware" of the same receiver in the same page: one save and
//   dotx diff. Goal: at most 1.03 times the save.
//
// Environment: as tests/web/harness.mjs; QUERN_WEB_BENCH_KIB changes the
// image size.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { availableParallelism, loadavg } from 'node:os';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

import {
  button, nativeBuild, openPage, programs, run, site, startSession, startSim, waitForEnd,
} from '../tests/web/harness.mjs';

const BAUD = 38400;
const BITS = 11;
const RECORD = 244;

function wireSeconds(imageBytes) {
  const records = Math.ceil(imageBytes / RECORD);
  return ((imageBytes + records * 11) * BITS) / BAUD;
}

function siteSize() {
  let raw = 0;
  let gz = 0;
  for (const name of readdirSync(site)) {
    const data = readFileSync(join(site, name));
    raw += data.length;
    gz += gzipSync(data, { level: 9 }).length;
  }
  return { raw, gz };
}

async function loadTimes(session) {
  const times = [];
  for (let i = 0; i < 5; i++) {
    const page = await openPage(session.context, session.url);
    times.push(await page.evaluate(() => performance.getEntriesByName('quern-ready')[0].startTime));
    await page.close();
  }
  const sorted = [...times].sort((a, b) => a - b);
  return { first: times[0], median: sorted[2], max: sorted[4] };
}

// Records long tasks from the start, and the longest gap between two turns
// of the message loop while window.probe.on is set.
function installProbe() {
  window.probe = { longtasks: [], on: false, maxGap: 0 };
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.probe.longtasks.push({ start: e.startTime, duration: e.duration });
  }).observe({ type: 'longtask', buffered: true });
  const channel = new MessageChannel();
  let last = performance.now();
  channel.port1.onmessage = () => {
    const now = performance.now();
    if (window.probe.on) window.probe.maxGap = Math.max(window.probe.maxGap, now - last);
    last = now;
    setTimeout(() => channel.port2.postMessage(0), 0);
  };
  channel.port2.postMessage(0);
}

// The same probe on the page doing nothing, for comparison: on a busy
// machine the operating system alone stops the page now and then.
async function idleProbe(session, seconds) {
  const page = await openPage(session.context, session.url, { init: installProbe });
  await page.waitForTimeout(1000);
  const started = await page.evaluate(() => { window.probe.on = true; return performance.now(); });
  await page.waitForTimeout(seconds * 1000);
  const probe = await page.evaluate(() => window.probe);
  await page.close();
  const during = probe.longtasks.filter((t) => t.start >= started);
  return { longTasks: during.length, longest: Math.max(0, ...during.map((t) => t.duration)), maxGap: probe.maxGap };
}

async function pacedWrite(session, image, imageBytes) {
  const page = await openPage(session.context, session.url, { init: installProbe });
  // As a person choosing a file would, the write starts once the page's dry
  // run has compiled the core's write path.
  await page.waitForFunction(() => performance.getEntriesByName('quern-warm').length > 0);
  const warm = await page.evaluate(() => performance.getEntriesByName('quern-warm')[0].startTime);
  await button(page, 'Try with a simulated receiver').click();
  await page.waitForFunction(() => window.quern.state().port?.simulated === true);
  const chooser = page.waitForEvent('filechooser');
  await button(page, 'Write firmware').click();
  await (await chooser).setFiles(image);
  // A write alone, without the backup the page makes first by default.
  await page.getByLabel('Save the firmware that is in the receiver first').uncheck();
  await page.evaluate(() => { window.probe.on = true; });
  const started = await page.evaluate(() => performance.now());
  await button(page, 'Write now').click();
  await waitForEnd(page, 20 * 60 * 1000);
  const result = await page.evaluate(() => {
    window.probe.on = false;
    return { state: window.quern.state().phase, timeline: window.quern.timeline, probe: window.probe };
  });
  await page.close();
  if (result.state !== 'done') throw new Error('the paced write failed');
  const at = (prefix) => result.timeline.find((l) => l.text.startsWith(prefix))?.t;
  const seconds = (at('Done. ') - at('Writing receiver program...')) / 1000;
  const during = result.probe.longtasks.filter((t) => t.start >= started);
  return {
    warm,
    seconds,
    wire: wireSeconds(imageBytes),
    longest: Math.max(0, ...during.map((t) => t.duration)),
    longTasks: during.length,
    maxGap: result.probe.maxGap,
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

// What is this receiver? three times on the paced simulated receiver; then
// a write of the piece, a save, and the check after the write.
async function knowAndCheck(session, piece) {
  const page = await openPage(session.context, session.url);
  await page.waitForFunction(() => performance.getEntriesByName('quern-warm').length > 0);
  await button(page, 'Try with a simulated receiver').click();
  await page.waitForFunction(() => window.quern.state().port?.simulated === true);
  const identify = [];
  for (let i = 0; i < 3; i++) {
    const t0 = await page.evaluate(() => performance.now());
    await button(page, 'What is this receiver?').click();
    await waitForEnd(page);
    identify.push(await page.evaluate((start) => {
      const lines = window.quern.timeline.filter((l) => l.t >= start);
      const record = lines.find((l) => l.text.startsWith("Restarting the receiver's firmware"));
      const run = performance.getEntriesByName('quern-identify').at(-1);
      return { record: (record?.t ?? NaN) - start, run: run.duration };
    }, t0));
  }
  const timed = async (name) => {
    const t0 = await page.evaluate(() => performance.now());
    await button(page, name).click();
    await waitForEnd(page, 20 * 60 * 1000);
    return (await page.evaluate(() => performance.now())) - t0;
  };
  const chooser = page.waitForEvent('filechooser');
  await button(page, 'Write firmware').click();
  await (await chooser).setFiles(piece);
  await page.getByLabel('Save the firmware that is in the receiver first').uncheck();
  await timed('Write now');
  const save = await timed('Save firmware');
  const check = await timed('Check the write');
  const verdict = await page.locator('#check-verdict').textContent();
  await page.close();
  return { identify, save, check, verdict };
}

async function main() {
  const kib = Number(process.env.QUERN_WEB_BENCH_KIB ?? 128);
  const session = await startSession('quern-web-bench-');
  const bin = Buffer.alloc(kib * 1024);
  for (let i = 0; i < bin.length; i++) bin[i] = (i * 31 + (i >> 8)) & 0xFF;
  writeFileSync(join(session.dir, 'image.bin'), bin);
  try {
    if (run(programs.dotx, ['convert', '-set-checksums', 'image.bin', 'image.X'], { cwd: session.dir }).status !== 0) {
      throw new Error('dotx convert failed');
    }
    const size = siteSize();
    console.log(`site size: ${(size.raw / 1024).toFixed(0)} KiB, gzipped ${(size.gz / 1024).toFixed(0)} KiB (goal <= 1024 KiB)`);
    const load = await loadTimes(session);
    console.log(`buttons enabled after load: first ${load.first.toFixed(0)} ms, median of 5 ${load.median.toFixed(0)} ms, max ${load.max.toFixed(0)} ms (goal <= 1000 ms)`);
    console.log(`paced write of a ${kib} KiB image through the simulated receiver at ${BAUD} baud...`);
    const w = await pacedWrite(session, join(session.dir, 'image.X'), bin.length);
    console.log(`  (the page's dry run had compiled the write path ${w.warm.toFixed(0)} ms after load)`);
    console.log(`  machine load average ${loadavg().map((l) => l.toFixed(1)).join(' ')} (${availableParallelism()} cores)`);
    console.log(`  ${w.seconds.toFixed(2)} s, wire limit ${w.wire.toFixed(2)} s, ratio ${(w.seconds / w.wire).toFixed(3)} (goal <= 1.05)`);
    console.log(`  main thread during the write: ${w.longTasks} long tasks (>= 50 ms)` +
                `${w.longTasks ? `, longest ${w.longest.toFixed(0)} ms` : ''}; longest gap between two message-loop turns ${w.maxGap.toFixed(1)} ms (goal < 50 ms)`);
    console.log('what is this receiver? on the paced simulated receiver, three times...');
    const k = await knowAndCheck(session, await firmwarePiece(session.dir));
    for (const r of k.identify) {
      console.log(`  click to the record (monitor entry and reads) ${r.record.toFixed(0)} ms, whole run with the reset ${r.run.toFixed(0)} ms (goal <= 3000 ms)`);
    }
    console.log(`check after the write: ${(k.check / 1000).toFixed(2)} s, a save ${(k.save / 1000).toFixed(2)} s, ratio ${(k.check / k.save).toFixed(3)} (goal <= 1.03): ${k.verdict}`);
    const idle = await idleProbe(session, 10);
    console.log(`  the page idle for 10 s, for comparison: ${idle.longTasks} long tasks` +
                `${idle.longTasks ? `, longest ${idle.longest.toFixed(0)} ms` : ''}; longest gap ${idle.maxGap.toFixed(1)} ms`);
  } finally {
    await session.close();
  }
  const cli = commandLineFigure();
  console.log(cli ? `command line (transfer_bench, 128 KiB over a pty):\n${cli}`
                  : `command line: ${join(nativeBuild, 'bench', 'transfer_bench')} not built`);
}

await main();

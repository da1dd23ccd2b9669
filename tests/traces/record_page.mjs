// Records the corpus's sessions from the page, in each engine (Chromium and
// Firefox): a save and then a write of small.X made through the page against
// its simulated receiver, each trace taken from the report that "Copy report"
// offers as a file, as a user attaches it (the save's without the firmware
// bytes, as the page offers by default; the write's with them). Writes
// page-ENGINE-save.trace and page-ENGINE-write.trace into this folder or the
// one given.
//
// usage: QUERN_WEB_BUILD=build-web QUERN_BUILD=build-check \
//          node tests/traces/record_page.mjs [FOLDER]
// (QUERN_WEB_ENGINES chooses the engines, as for the page's tests.)
import { writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  click, download, engines, launch, logLines, openPage, setFile, waitForEnd, waitForText, writeAlone,
} from '../web/browsers.mjs';
import { requireBuilds, serveSite } from '../web/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = resolve(process.argv[2] ?? here);
const MARK = 'quern-trace 1\n';

// The trace attached to the report of the page's last run, in the form
// chosen ('without-firmware' or 'full').
async function reportTrace(page, context, choice) {
  await page.select('#report-trace', choice);
  await click(page, 'Copy report');
  const report = new TextDecoder().decode((await download(page, context, /Download quern-report-/)).bytes);
  const at = report.indexOf(MARK);
  if (at < 0) throw new Error(`the report has no line trace:\n${report}`);
  if (!/\nreceiver 4\d00 \S+ \S+\n/.test(report.slice(at))) throw new Error(`the trace names no receiver:\n${report.slice(at, at + 200)}`);
  return report.slice(at);
}

// One session in a fresh context: the simulated receiver chosen and
// identified, its firmware saved, then small.X written; resolves to both
// runs' traces.
async function session(browser, url) {
  const context = await browser.newContext();
  try {
    // Unpaced: a replay at speed 0 does not wait for the wire's pace either.
    const page = await openPage(context, url, { query: '?pace=off' });
    await click(page, 'Try with a simulated receiver');
    await page.waitForFunction(() => window.quern.state().port?.simulated === true);
    // What the receiver is, as a user asks first: the traces' headers name it.
    await click(page, 'What is this receiver?');
    await page.waitForFunction(() => window.quern.state().receiver !== null, { timeout: 120000 });
    await waitForEnd(page);
    const traces = {};
    for (const [name, act, option, choice] of [['save', save, '-s', 'without-firmware'], ['write', write, '-f', 'full']]) {
      await act(page);
      // This run's end, not the one before it.
      await page.waitForFunction((o) => window.quern.state().lastRun?.command.includes(o), { timeout: 120000 }, option);
      const { phase } = await waitForEnd(page);
      if (phase !== 'done') throw new Error(`the ${name} ended ${phase}:\n${(await logLines(page)).join('\n')}`);
      traces[name] = await reportTrace(page, context, choice);
    }
    return traces;
  } finally {
    await context.close();
  }
}

const save = (page) => click(page, 'Save firmware');

async function write(page) {
  await setFile(page, '#write-file', join(here, 'small.X'));
  await waitForText(page, '#image-info', /blocks/);
  await writeAlone(page);
  await click(page, 'Write now');
}

requireBuilds();
const server = await serveSite();
try {
  for (const engine of engines) {
    const browser = await launch(engine);
    try {
      for (const [name, trace] of Object.entries(await session(browser, server.url))) {
        const file = join(out, `page-${engine}-${name}.trace`);
        writeFileSync(file, trace);
        console.log(`${file}: recorded`);
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  server.close();
}

// The page against its simulated receiver, used as a person uses it (buttons
// by name, the log by its role, chosen files, downloads), compared with the
// command line against quern-sim: the same bytes saved, the same memory
// written, the same lines printed.
//
// The simulated receiver runs unpaced here (?pace=off, as quern-sim without
// -pace), except where a test needs a run to last; bench/web_bench.mjs
// measures the paced line.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  chooseImageOf, click, countLinks, download, isDisabled, logLines, openPage, setFile, simulatedPageOf,
  startSession, text, waitForEnd, waitForText, waitForWords, writeAlone,
} from './browsers.mjs';
import { programs, quernOnSim, readBytes, referenceImages, run, serveSite, site, terminalLines } from './harness.mjs';

let session;
let dir;
const cli = {};  // the command line's reference runs

const cliRun = (args, input) => quernOnSim(dir, args, input);

before(async () => {
  session = await startSession('quern-web-test-');
  dir = session.dir;

  // new.X, an image unlike the simulator's own firmware, and the same image
  // with one data byte changed behind dotx's back (a stale checksum word).
  const { save, saved, code } = await referenceImages(dir);
  cli.save = save;
  cli.saved = saved;
  // A 16 KiB piece of it, for a write on the paced line.
  writeFileSync(join(dir, 'piece.bin'), code.subarray(0, 0x4000));
  assert.equal(run(programs.dotx, ['convert', '-set-checksums', 'piece.bin', 'piece.X'], { cwd: dir }).status, 0);
  assert.equal(run(programs.dotx, ['convert', 'piece.X', 'piece.bin'], { cwd: dir }).status, 0);
  const bad = readFileSync(join(dir, 'new.X'));
  bad[28 + 8 + 100] ^= 0xFF;
  writeFileSync(join(dir, 'bad.X'), bad);

  cli.write = await cliRun(['-f', 'new.X']);
  assert.equal(cli.write.status, 0, cli.write.stderr);
});

after(() => session?.close());

const simulatedPage = (query) => simulatedPageOf(session, query);

// A write alone, without the backup the page makes first by default.
async function chooseImage(page, file) {
  await chooseImageOf(page, file);
  await writeAlone(page);
}

function simMemory(page, addr, len) {
  return page.evaluate(async ([a, n]) => {
    const { bytes } = await window.quern.port().readMemory(a, n);
    return [...bytes];
  }, [addr, len]);
}

function simStatus(page) {
  return page.evaluate(() => window.quern.port().status());
}

test('save gives the bytes and the lines of quern -s against quern-sim', { timeout: 120000 }, async () => {
  const page = await simulatedPage();
  await click(page, 'Save firmware');
  assert.equal((await waitForEnd(page)).phase, 'done');
  // Named for the receiver and the day by the core's backup job.
  const file = await download(page, session.context, /Download the backup backup-/);
  assert.match(file.name, /^backup-22012345-v7\.30-\d{4}-\d\d-\d\d\.X$/);
  assert.deepEqual(file.bytes, cli.saved);
  assert.deepEqual(await logLines(page), terminalLines(cli.save.stdout + cli.save.stderr).map((l) => l.replace("'saved.X'", `'${file.name}'`)));
  assert.equal(await page.$eval('progress', (p) => p.value), 100);
  await page.close();
});

test('write leaves the image in memory, with the lines of quern -f', { timeout: 120000 }, async () => {
  const page = await simulatedPage();
  await chooseImage(page, join(dir, 'new.X'));
  const info = run(programs.dotx, ['info', 'new.X'], { cwd: dir }).stdout;
  assert.equal(await text(page, '#image-info'), info);
  assert.match(await text(page, '#image-verdict'), /^Do not unplug/);
  await click(page, 'Write now');
  assert.equal((await waitForEnd(page)).phase, 'done');
  assert.deepEqual(await logLines(page), terminalLines(cli.write.stdout + cli.write.stderr));
  const image = readBytes(join(dir, 'new.bin'));
  assert.deepEqual(new Uint8Array(await simMemory(page, 0, image.length)), image);
  // A bootable image: after the reset the receiver runs it.
  await sleep(600);
  assert.equal((await simStatus(page)).mode, 0);
  await page.close();
});

test('a write cancelled half-way leaves the receiver in its monitor; writing again succeeds', { timeout: 180000 }, async () => {
  // Paced, as a real line (about 5 s for the piece): Cancel comes mid-write.
  const page = await simulatedPage('');
  await chooseImage(page, join(dir, 'piece.X'));
  await click(page, 'Write now');
  await page.waitForFunction(() => document.querySelector('progress').value > 20);
  const leaving = () => {
    const e = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(e);
    return e.defaultPrevented;
  };
  assert.equal(await page.evaluate(leaving), true, 'leaving the page during a write asks first');
  await click(page, 'Cancel');
  const end = await waitForEnd(page);
  assert.equal(end.phase, 'failed');
  assert.match((await logLines(page)).at(-1), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (read|write) web-serial: cancelled$/);
  await waitForText(page, '[role=alert]', 'Write cancelled');
  const halted = await simStatus(page);
  assert.equal(halted.mode, 1, 'the receiver stays in its boot monitor');
  assert.deepEqual(await simMemory(page, 0, 4), [0x4E, 0x72, 0x27, 0x00]);

  await click(page, 'Write now');
  assert.equal((await waitForEnd(page)).phase, 'done');
  const image = readBytes(join(dir, 'piece.bin'));
  assert.deepEqual(new Uint8Array(await simMemory(page, 0, image.length)), image);
  assert.equal(await page.evaluate(leaving), false);
  await page.close();
});

test('a cancelled save offers no file', { timeout: 60000 }, async () => {
  // Paced, as a real line: the save is far from its end when it is cancelled.
  const page = await simulatedPage('');
  await click(page, 'Save firmware');
  await waitForText(page, '[role=log]', 'Saving .X format firmware');
  await sleep(300);
  await click(page, 'Cancel');
  assert.equal((await waitForEnd(page)).phase, 'failed');
  await waitForText(page, '[role=alert]', 'Save cancelled. No file was saved.');
  assert.equal(await countLinks(page, /Download the backup backup-/), 0);
  await page.close();
});

test('an image with a stale checksum word, dropped on the page, is refused before anything is sent', { timeout: 60000 }, async () => {
  const page = await simulatedPage();
  const bytes = [...readBytes(join(dir, 'bad.X'))];
  await page.evaluate((data) => {
    const transfer = new DataTransfer();
    transfer.items.add(new File([new Uint8Array(data)], 'bad.X'));
    document.getElementById('firmware').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, bytes);
  await waitForText(page, '#image-info', 'blocks');
  assert.match(await text(page, '#image-info'), /MISMATCH/);
  await waitForWords(page, 'Refused');
  assert.equal(await isDisabled(page, 'Write now'), true);
  // A click on the disabled button, as a person may still try.
  await click(page, 'Write now', { enabled: false });
  const status = await simStatus(page);
  assert.equal(status.bytesIn, 0);
  await page.close();
});

test('the console prints what quern -m prints for the same commands', { timeout: 60000 }, async () => {
  const commands = ['f 80000 20 41', 'u 80000 24', 'uw 80010 8', 'q'];
  const reference = await cliRun(['-m'], commands.map((c) => `${c}\n`).join(''));
  assert.equal(reference.status, 0, reference.stderr);
  const page = await simulatedPage();
  await click(page, 'Console');
  await page.waitForSelector('#terminal', { visible: true });
  for (const [i, command] of commands.entries()) {
    // A function, not a string: the page's policy evaluates no text.
    await page.waitForFunction((n) => window.quern.terminalRows().filter((r) => r.startsWith('enter command:')).length > n, {}, i);
    await page.keyboard.type(command);
    await page.keyboard.press('Enter');
  }
  assert.equal((await waitForEnd(page)).phase, 'done');
  assert.equal((await page.$$('[role=log]')).length, 1, 'the terminal is not a second log');
  // The terminal echoes each command after its prompt; the command line,
  // reading a pipe, does not.
  let expected = reference.stdout;
  for (const command of commands) expected = expected.replace('enter command: ', `enter command\u0000 ${command}\n`);
  expected = expected.replaceAll('enter command\u0000', 'enter command:');
  // Blank rows at the end do not show.
  const trimmed = (lines) => {
    while (lines.length && lines.at(-1) === '') lines.pop();
    return lines;
  };
  assert.deepEqual(trimmed(await page.evaluate(() => window.quern.terminalRows())), trimmed(terminalLines(expected)));
  await page.close();
});

test('without Web Serial the page says which browsers work, and Convert still works', { timeout: 60000 }, async () => {
  const page = await openPage(session.context, session.url, {
    init: () => { delete Object.getPrototypeOf(navigator).serial; },
  });
  await page.waitForSelector('#no-serial', { visible: true });
  assert.match(await text(page, '#no-serial'), /Chrome or Edge/);
  assert.equal(await isDisabled(page, 'Connect'), true);
  assert.equal(await isDisabled(page, 'Try with a simulated receiver'), false);

  assert.equal(run(programs.dotx, ['convert', 'new.X', 'new.hex'], { cwd: dir }).status, 0);
  assert.equal(run(programs.dotx, ['convert', 'new.hex', 'back.X'], { cwd: dir }).status, 0);
  await setFile(page, '#convert-file', join(dir, 'new.hex'));
  await page.select('#convert-to', 'X');
  await click(page, 'Convert');
  const file = await download(page, session.context, /Download new\.X/);
  assert.equal(file.name, 'new.X');
  assert.deepEqual(file.bytes, readBytes(join(dir, 'back.X')));

  // A patched binary: refused as the command line refuses it, then written
  // with its checksum word set when asked.
  await setFile(page, '#convert-file', join(dir, 'code1.bin'));
  await click(page, 'Convert');
  await waitForText(page, '#convert-output', 'use -set-checksums to set it');
  await page.click('#convert-set-checksums');
  await click(page, 'Convert');
  const patched = await download(page, session.context, /Download code1\.X/);
  assert.deepEqual(patched.bytes, readBytes(join(dir, 'new.X')));
  await page.close();
});


test('without JSPI (in the page and in the core\'s worker) the page says what it lacks; Convert and the image\'s verdict work', { timeout: 60000 }, async () => {
  const withoutJspi = 'delete WebAssembly.Suspending; delete WebAssembly.promising;\n';
  // A site of its own whose core worker lacks JSPI too (named for its content).
  const coreWorker = readdirSync(site).find((f) => /^core_worker-.*\.js$/.test(f));
  const own = await serveSite(undefined, { edits: { [`/${coreWorker}`]: (worker) => withoutJspi + worker } });
  try {
    const page = await openPage(session.context, own.url, { init: withoutJspi });
    await page.waitForSelector('#no-serial', { visible: true });
    // It names what this browser lacks, and only that: it has Web Serial.
    assert.match(await text(page, '#no-serial'), /lacks WebAssembly promise integration/);
    assert.equal(await isDisabled(page, 'Connect'), true);
    assert.equal(await isDisabled(page, 'Try with a simulated receiver'), true);
    assert.equal(await page.evaluate(() => new Promise((resolve) => {
      const worker = new Worker(window.quern.assets.core_worker, { type: 'module' });
      worker.onmessage = ({ data }) => { if (data.type === 'loaded') resolve(data.jspi); };
      worker.postMessage({ type: 'load', wasmUrl: 'quern.wasm' });
    })), false, 'the core\'s worker has no JSPI either');

    await setFile(page, '#convert-file', join(dir, 'new.X'));
    await page.select('#convert-to', 'hex');
    await click(page, 'Convert');
    const file = await download(page, session.context, /Download new\.hex/);
    assert.equal(run(programs.dotx, ['convert', 'new.X', 'cli.hex'], { cwd: dir }).status, 0);
    assert.deepEqual(file.bytes, readBytes(join(dir, 'cli.hex')));

    const [chooser] = await Promise.all([page.waitForFileChooser(), click(page, 'Choose the image to write…')]);
    await chooser.accept([join(dir, 'bad.X')]);
    await waitForWords(page, 'Refused');
    await page.close();
  } finally {
    own.close();
  }
});

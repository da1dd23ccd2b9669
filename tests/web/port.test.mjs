// The page's Web Serial port code, with only navigator.serial replaced: a
// stand-in of the same API shape records every open's options and every
// written byte, and plays the receiver's side of a conversation recorded
// from the command line (quern -x against quern-sim): after each write the
// command line made, it answers what the command line read.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  click, isDisabled, logLines, openPage, startSession, waitForEnd, waitForText, waitForWords,
  writeAlone,
} from './browsers.mjs';
import { programs, run, startSim, terminalLines, withoutTimes } from './harness.mjs';

let session;
let dir;
let recorded;   // {events, settings, lines} of quern -x -f small.X

// The receiver's side of a recorded conversation, in the page. events: the
// command line's writes and reads in order ({write: [...]}, {read: [...]});
// vanishAt: the write (counted from 1) during which the adapter is pulled;
// refuse: 'chooser' (the person closes the port chooser) or 'open' (another
// program holds the port); allowed: the port was allowed on an earlier visit.
function installStandIn({ events, vanishAt, refuse, allowed }) {
  const record = { opens: [], closes: 0, writes: [], mismatch: null, requests: 0 };
  window.standIn = record;
  let next = 0;
  let heard = [];
  let gone = false;
  const lost = () => new DOMException('The device has been lost.', 'NetworkError');

  class StandInPort extends EventTarget {
    #open = false;
    #controller = null;
    #setting = null;
    readable = null;
    writable = null;

    getInfo() { return { usbVendorId: 0x0403, usbProductId: 0x6001 }; }

    async open(options) {
      if (gone) throw lost();
      if (refuse === 'open') throw new DOMException('Failed to open serial port.', 'NetworkError');
      if (this.#open) throw new DOMException('The port is already open.', 'InvalidStateError');
      this.#setting = {
        baudRate: options.baudRate, dataBits: options.dataBits, stopBits: options.stopBits,
        parity: options.parity,
      };
      record.opens.push(this.#setting);
      this.#open = true;
      heard = [];
      this.readable = new ReadableStream({ start: (c) => { this.#controller = c; } });
      this.writable = new WritableStream({ write: (chunk) => this.#written(new Uint8Array(chunk)) });
    }

    async close() {
      if (!this.#open) throw new DOMException('The port is already closed.', 'InvalidStateError');
      if (this.readable?.locked || this.writable?.locked) throw new TypeError('locked');
      this.#open = false;
      record.closes += 1;
      try { this.#controller.close(); } catch { /* cancelled by the reader */ }
      this.readable = null;
      this.writable = null;
    }

    #written(bytes) {
      if (gone) throw lost();
      record.writes.push({ setting: this.#setting, bytes: [...bytes] });
      if (record.writes.length === vanishAt) {
        gone = true;
        this.#controller.error(lost());
        this.readable = null;
        this.dispatchEvent(new Event('disconnect'));
        throw lost();
      }
      heard.push(...bytes);
      this.#play();
    }

    #play() {
      while (next < events.length && events[next].write) {
        const expected = events[next].write;
        if (heard.length < expected.length) return;
        const got = heard.splice(0, expected.length);
        if (got.some((b, i) => b !== expected[i])) {
          record.mismatch ??= { at: next, expected, got };
          next = events.length;
          return;
        }
        next += 1;
        const answer = [];
        while (next < events.length && events[next].read) answer.push(...events[next++].read);
        if (answer.length) {
          const controller = this.#controller;
          setTimeout(() => { try { controller.enqueue(new Uint8Array(answer)); } catch { /* closed */ } }, 1);
        }
      }
    }
  }

  let port = new StandInPort();
  const serial = new EventTarget();
  serial.requestPort = async () => {
    if (refuse === 'chooser') throw new DOMException('No port selected by the user.', 'NotFoundError');
    if (gone) {  // plugged in again
      gone = false;
      port = new StandInPort();
    }
    return port;
  };
  serial.getPorts = async () => (allowed ? [port] : []);
  Object.defineProperty(Object.getPrototypeOf(navigator), 'serial', { get: () => serial, configurable: true });
}

// Parses quern -x output: the writes and reads in order, and the line setting
// of every open.
function parseTrace(text) {
  const events = [];
  const settings = [];
  const plain = [];
  const hex = (s) => s.trim().split(/\s+/).filter(Boolean).map((h) => parseInt(h, 16));
  // A progress line ends in "\r": the trace line after it starts there.
  for (const line of text.split(/[\r\n]/)) {
    const m = /^ {4}Port (Write|Read|ReadFull): (.*)$/.exec(line);
    if (m) {
      events.push(m[1] === 'Write' ? { write: hex(m[2]) } : { read: hex(m[2]) });
      continue;
    }
    if (/^ {4}Port /.test(line)) continue;
    const user = /^Reconfiguring port to user baud rate: (\d+) (none|odd|even)-8-1/.exec(line);
    if (user) settings.push({ baudRate: Number(user[1]), dataBits: 8, stopBits: 1, parity: user[2] });
    if (/^Reconfiguring port to fast/.test(line)) settings.push({ baudRate: 38400, dataBits: 8, stopBits: 1, parity: 'odd' });
    if (/^Reconfiguring port to slow/.test(line)) settings.push({ baudRate: 9600, dataBits: 8, stopBits: 1, parity: 'none' });
  }
  // The port is opened at the user setting first, then reopened for each line.
  return { events, settings: [settings[0], ...settings] };
}

before(async () => {
  session = await startSession('quern-web-port-');
  dir = session.dir;
  const data = Buffer.alloc(1000);
  for (let i = 0; i < data.length; i++) data[i] = (i * 7) & 0xFF;
  writeFileSync(join(dir, 'small.bin'), data);
  assert.equal(run(programs.dotx, ['convert', '-set-checksums', '-base', '0x80000', 'small.bin', 'small.X'], { cwd: dir }).status, 0);
  const cliWrite = async (args) => {
    const sim = await startSim([]);
    const r = run(programs.quern, ['-d', sim.pty, ...args, '-f', 'small.X'], { cwd: dir });
    await sim.stop();
    assert.equal(r.status, 0, r.stderr);
    return r;
  };
  recorded = parseTrace((await cliWrite(['-x'])).stdout);
  const plain = await cliWrite([]);
  recorded.lines = terminalLines(plain.stdout + plain.stderr);
});

after(() => session?.close());

async function connectedPage(standIn) {
  const page = await openPage(session.context, session.url, { init: [installStandIn, standIn] });
  await click(page, 'Connect');
  await page.waitForFunction(() => window.quern.state().port !== null && window.quern.state().phase === 'idle');
  await page.evaluate(() => { window.standIn.opens.length = 0; window.standIn.closes = 0; });
  return page;
}

async function writeImage(page, file) {
  const [chooser] = await Promise.all([page.waitForFileChooser(), click(page, 'Choose the image to write…')]);
  await chooser.accept([file]);
  // A write alone, without the backup the page makes first by default.
  await writeAlone(page);
  await click(page, 'Write now');
  await waitForEnd(page, 60000);
}

test('each line setting is a close and an open of the same port, with the bytes of the command line', { timeout: 60000 }, async () => {
  const page = await connectedPage({ events: recorded.events });
  await writeImage(page, join(dir, 'small.X'));
  const record = await page.evaluate(() => window.standIn);
  assert.equal(record.mismatch, null);
  assert.deepEqual(recorded.settings.map((s) => `${s.baudRate} ${s.parity}`).slice(0, 4),
                   ['38400 none', '38400 none', '9600 none', '38400 odd']);
  assert.deepEqual(record.opens, recorded.settings);
  assert.equal(record.closes, record.opens.length);
  const cliWrites = recorded.events.filter((e) => e.write).map((e) => e.write);
  assert.deepEqual(record.writes.map((w) => w.bytes).flat(), cliWrites.flat());
  assert.equal(await page.evaluate(() => window.quern.state().phase), 'done');
  assert.deepEqual(await logLines(page), recorded.lines);
  await page.close();
});

test('a silent line: one second at each setting, then "can\'t find receiver" and what to check', { timeout: 60000 }, async () => {
  const sim = await startSim(['-b', '4800']);  // hears none of the settings tried
  const cli = run(programs.quern, ['-d', sim.pty], { cwd: dir });
  await sim.stop();
  assert.equal(cli.status, 1);

  const page = await connectedPage({ events: [] });
  const started = Date.now();
  await click(page, 'Save firmware');
  await page.waitForFunction(() => window.quern.state().phase === 'failed', { timeout: 20000 });
  const seconds = (Date.now() - started) / 1000;
  const record = await page.evaluate(() => window.standIn);
  assert.deepEqual(record.opens.map((o) => `${o.baudRate} ${o.parity}`),
                   ['38400 none', '38400 none', '38400 odd', '9600 none']);
  assert.ok(seconds >= 3 && seconds < 8, `${seconds} s for three one-second silences`);
  const lines = await logLines(page);
  assert.deepEqual(withoutTimes(lines), withoutTimes(terminalLines(cli.stdout + cli.stderr)));
  await waitForText(page, '[role=alert]', 'Check the cable and the power');
  await page.close();
});

test('an adapter pulled during a write ends the run with "device disconnected"; Connect works again', { timeout: 60000 }, async () => {
  const writes = recorded.events.filter((e) => e.write).length;
  const page = await connectedPage({ events: recorded.events, vanishAt: writes - 3 });
  await writeImage(page, join(dir, 'small.X'));
  const state = await page.evaluate(() => window.quern.state());
  assert.equal(state.phase, 'failed');
  assert.equal(state.port, null);
  const lines = await logLines(page);
  assert.match(lines.at(-1), /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d (read|write) web-serial: device disconnected$/);
  assert.ok(lines.some((l) => l.startsWith('Writing block 0')));
  await waitForText(page, '[role=alert]', 'Plug it in again');
  assert.equal(await isDisabled(page, 'Connect'), false);
  await click(page, 'Connect');
  await page.waitForFunction(() => window.quern.state().port !== null);
  assert.equal(await isDisabled(page, 'Save firmware'), false);
  await page.close();
});

test('Connect tells a port not chosen and a port in use in plain words', { timeout: 60000 }, async () => {
  const cases = [
    { refuse: 'chooser', advice: 'No port chosen: press Connect' },
    { refuse: 'open', advice: 'another program or browser tab is probably using it' },
  ];
  for (const { refuse, advice } of cases) {
    const page = await openPage(session.context, session.url, { init: [installStandIn, { events: [], refuse }] });
    await click(page, 'Connect');
    await waitForText(page, '[role=alert]', advice);
    const state = await page.evaluate(() => window.quern.state());
    assert.equal(state.phase, 'failed', refuse);
    assert.equal(state.port, null, refuse);
    assert.equal(await isDisabled(page, 'Connect'), false, refuse);
    assert.equal(await isDisabled(page, 'Save firmware'), true, refuse);
    await page.close();
  }
});

test('a port allowed on an earlier visit is taken without the chooser', { timeout: 60000 }, async () => {
  const page = await openPage(session.context, session.url, { init: [installStandIn, { events: [], allowed: true }] });
  await waitForWords(page, 'USB serial adapter 0403:6001 (allowed before)');
  assert.equal(await isDisabled(page, 'Save firmware'), false);
  await page.close();
});

// The page's states and transitions (web/view_state.js), in Node: what can
// be pressed along a session, and the advice after each kind of failure.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  ADDRESS_ZERO_NONE, ADDRESS_ZERO_OK, ADDRESS_ZERO_SHORT, OUTCOME_BAD_IMAGE, OUTCOME_CANCELLED,
  OUTCOME_DISCONNECTED, OUTCOME_FAILED, OUTCOME_NO_ANSWER, OUTCOME_NO_PORT, OUTCOME_OK,
  OUTCOME_PORT_REFUSED, OUTCOME_USAGE,
} from '../../web/codes.js';
import { adapterOf } from '../../web/adapters.js';
import { enabled, imageJudgement, initialState, transition } from '../../web/view_state.js';

const pressable = (s) => Object.entries(enabled(s)).filter(([, on]) => on).map(([name]) => name).sort();
const run = (s, events) => events.reduce(transition, s);
const sim = { label: 'simulated receiver', simulated: true };
const goodImage = { name: 'fw.X', ok: true, reason: '' };

test('a session: what can be pressed after each step', () => {
  const steps = [
    [{ type: 'page-ready', serial: true, jspi: true }, ['connect', 'simulate', 'write']],
    [{ type: 'connecting', simulated: true }, []],
    [{ type: 'connected', port: sim }, ['connect', 'console', 'identify', 'save', 'simulate', 'write']],
    [{ type: 'run', job: 'identify' }, ['cancel']],
    [{ type: 'ended', job: 'identify', outcome: OUTCOME_OK, gone: false }, ['connect', 'console', 'identify', 'save', 'simulate', 'write']],
    [{ type: 'image', image: goodImage }, ['checkImage', 'connect', 'console', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'write-starting' }, ['checkImage', 'connect', 'console', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'run', job: 'backup' }, ['cancel']],
    [{ type: 'ended', job: 'backup', outcome: OUTCOME_OK, gone: false }, ['checkImage', 'connect', 'console', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'run', job: 'write' }, ['cancel']],
    [{ type: 'ended', job: 'write', outcome: OUTCOME_OK, gone: false }, ['checkImage', 'connect', 'console', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'written', image: goodImage }, ['checkWrite', 'connect', 'console', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'run', job: 'check' }, ['cancel']],
    [{ type: 'ended', job: 'check', outcome: OUTCOME_OK, gone: false }, ['checkWrite', 'connect', 'console', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'convert-file', file: {} }, ['checkWrite', 'connect', 'console', 'convert', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'run', job: 'convert' }, []],
    [{ type: 'ended', job: 'convert', outcome: OUTCOME_FAILED }, ['checkWrite', 'connect', 'console', 'convert', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'console-opening' }, ['cancel']],
    [{ type: 'run', job: 'console' }, ['cancel']],
    [{ type: 'ended', job: 'console', outcome: OUTCOME_DISCONNECTED, gone: true }, ['connect', 'convert', 'simulate', 'write']],
  ];
  let s = initialState();
  assert.deepEqual(pressable(s), [], 'nothing before the page is ready');
  for (const [event, expected] of steps) {
    s = transition(s, event);
    assert.deepEqual(pressable(s), expected, JSON.stringify(event));
  }
  assert.equal(s.port, null, 'a vanished port is forgotten');
  assert.equal(s.phase, 'failed');
  assert.equal(s.screen, 'terminal', 'the console\'s output stays on screen');
  assert.equal(transition(s, { type: 'run', job: 'save' }).screen, 'log');
});

test('a browser without Web Serial or without JSPI offers what it can', () => {
  const noSerial = transition(initialState(), { type: 'page-ready', serial: false, jspi: true });
  assert.deepEqual(pressable(noSerial), ['simulate', 'write']);
  const noJspi = transition(initialState(), { type: 'page-ready', serial: true, jspi: false });
  assert.equal(noJspi.serial, false, 'no run against a port without JSPI');
  assert.deepEqual(pressable(run(noJspi, [{ type: 'convert-file', file: {} }])), ['convert', 'write']);
});

test('each outcome has its advice; a success has none', () => {
  const cases = [
    [OUTCOME_OK, 'write', /^$/],
    [OUTCOME_CANCELLED, 'write', /press Write now again/],
    [OUTCOME_CANCELLED, 'save', /No file was saved/],
    [OUTCOME_DISCONNECTED, 'save', /Plug it in again/],
    [OUTCOME_PORT_REFUSED, 'save', /another program or browser tab/],
    [OUTCOME_NO_PORT, 'save', /No port chosen/],
    [OUTCOME_NO_ANSWER, 'write', /Check the cable and the power/],
    [OUTCOME_USAGE, 'save', /rate and parity/],
    [OUTCOME_BAD_IMAGE, 'write', /image cannot be written/],
    [OUTCOME_FAILED, 'convert', /could not convert/],
    [OUTCOME_FAILED, 'save', /error shown in the log/],
  ];
  const ready = run(initialState(), [{ type: 'page-ready', serial: true, jspi: true }, { type: 'connected', port: sim }]);
  for (const [outcome, job, advice] of cases) {
    const s = run(ready, [{ type: 'run', job }, { type: 'ended', job, outcome, gone: false }]);
    assert.match(s.advice, advice, `${outcome} ${job}`);
    assert.equal(s.phase, outcome === OUTCOME_OK ? 'done' : 'failed');
  }
  const refused = transition(ready, { type: 'connect-failed', outcome: OUTCOME_PORT_REFUSED });
  assert.match(refused.advice, /another program/);
  assert.equal(transition(refused, { type: 'connecting', simulated: false }).advice, '');
});

test('the advice follows the adapter and the system; a failed backup says that nothing was written', () => {
  const ready = (system) => run(initialState(), [{ type: 'page-ready', serial: true, jspi: true, system }]);
  const prolific = adapterOf({ getInfo: () => ({ usbVendorId: 0x067b, usbProductId: 0x2303 }) });
  const windows = transition(ready('windows'), { type: 'connect-failed', outcome: OUTCOME_PORT_REFUSED, adapter: prolific });
  assert.match(windows.advice, /current Prolific driver refuses/);
  assert.doesNotMatch(windows.advice, /dialout/);
  const linux = transition(ready('linux'), { type: 'connect-failed', outcome: OUTCOME_PORT_REFUSED, adapter: prolific });
  assert.match(linux.advice, /dialout.*snap connect chromium:raw-usb.*another program/s);
  assert.doesNotMatch(linux.advice, /Prolific/);

  const connected = run(ready('linux'), [{ type: 'connected', port: sim, adapter: adapterOf({}) }]);
  const cancelled = run(connected, [{ type: 'run', job: 'backup' }, { type: 'ended', job: 'backup', outcome: OUTCOME_CANCELLED }]);
  assert.equal(cancelled.advice, 'Backup cancelled. No file was saved. The backup did not succeed, so nothing was written.');
  const silent = run(connected, [{ type: 'run', job: 'backup' }, { type: 'ended', job: 'backup', outcome: OUTCOME_NO_ANSWER }]);
  assert.match(silent.advice, /No answer from the receiver.*nothing was written\.$/s);
  // A new port forgets the receiver, the write and its check.
  const known = run(connected, [{ type: 'receiver', record: {} }, { type: 'written', image: goodImage }, { type: 'checked', verdict: {} }]);
  const again = transition(known, { type: 'connected', port: sim, adapter: null });
  assert.deepEqual([again.receiver, again.written, again.check], [null, null, null]);
});

test('an image is refused when dotx\'s verdict says it is not fit to write, in words for the reason', () => {
  const cases = [
    [null, false, /not a readable \.X/],
    [{ readable: false }, false, /not a readable \.X/],
    [{ readable: true, writable: false, staleChecksums: 1, addressZero: ADDRESS_ZERO_OK }, false, /checksum word/],
    [{ readable: true, writable: false, staleChecksums: 0, addressZero: ADDRESS_ZERO_SHORT }, false, /fewer than 8 bytes/],
    [{ readable: true, writable: false, staleChecksums: 1, addressZero: ADDRESS_ZERO_OK, pastMemory: true }, false, /past the receiver’s memory/],
    [{ readable: true, writable: true, staleChecksums: 0, addressZero: ADDRESS_ZERO_NONE }, true, /Do not unplug/],
    [{ readable: true, writable: true, staleChecksums: 0, addressZero: ADDRESS_ZERO_OK }, true, /Do not unplug/],
  ];
  for (const [verdict, ok, reason] of cases) {
    const judged = imageJudgement(verdict);
    assert.equal(judged.ok, ok, JSON.stringify(verdict));
    assert.match(judged.reason, reason);
  }
});

test('a cancel is told as one, Convert keeps the report\'s run, and each job speaks in its own section', () => {
  const ready = run(initialState(), [{ type: 'page-ready', serial: true, jspi: true }, { type: 'connected', port: sim }]);
  const saveRun = { command: ['quern', '-s', 'saved.X'], status: 1, outcome: 'failed', log: ['x'] };
  const cancelled = run(ready, [{ type: 'run', job: 'save' }, { type: 'ended', job: 'save', outcome: OUTCOME_CANCELLED, run: saveRun }]);
  assert.deepEqual([cancelled.phase, cancelled.cancelled, cancelled.section], ['failed', true, 'firmware']);
  const converted = run(cancelled, [{ type: 'run', job: 'convert' },
    { type: 'ended', job: 'convert', outcome: OUTCOME_FAILED, run: { command: ['dotx'], status: 1, outcome: 'failed', log: [] } }]);
  assert.equal(converted.lastRun, saveRun, 'the report keeps the run that talked to the receiver');
  assert.deepEqual([converted.cancelled, converted.section], [false, 'convert']);
  const identified = run(converted, [{ type: 'run', job: 'identify' }, { type: 'ended', job: 'identify', outcome: OUTCOME_NO_ANSWER }]);
  assert.equal(identified.section, 'receiver');
  assert.equal(run(identified, [{ type: 'report', note: 'copied' }]).reportNote, 'copied');
});

test('the guided flow: connect, choose, progress with the time left, a result in plain words', async () => {
  const { guideStep, progressView, resultOf } = await import('../../web/view_state.js');
  const image = { name: 'new.X', ok: true, reason: '' };
  const record = { family: 'SE/SSE/SSi', version: '7.30' };
  const flow = [
    [{ type: 'page-ready', serial: true, jspi: true }, 'connect'],
    [{ type: 'connecting', simulated: true }, 'connect'],
    [{ type: 'connected', port: sim }, 'choose'],
    [{ type: 'run', job: 'identify', at: 0 }, 'progress'],
    [{ type: 'ended', job: 'identify', outcome: OUTCOME_OK }, 'result'],
    [{ type: 'receiver', record }, 'result', 'success', /^This is a SE\/SSE\/SSi receiver with firmware 7\.30\.$/],
    [{ type: 'image', image }, 'result'],
    [{ type: 'write-starting' }, 'result'],
    [{ type: 'run', job: 'backup', at: 0 }, 'progress'],
    [{ type: 'ended', job: 'backup', outcome: OUTCOME_OK }, 'result'],
    [{ type: 'backup-saved', backup: { name: 'backup-1.X', size: 9 } }, 'result'],
    [{ type: 'run', job: 'write', at: 1000 }, 'progress'],
    [{ type: 'ended', job: 'write', outcome: OUTCOME_OK }, 'result'],
    [{ type: 'written', image }, 'result', 'success', /^The firmware new\.X was written/],
    [{ type: 'run', job: 'check', at: 0 }, 'progress'],
    [{ type: 'ended', job: 'check', outcome: OUTCOME_OK }, 'result'],
    [{ type: 'checked', verdict: { exact: false, failed: false, first: 5, bytes: 1, unchecked: 0, lines: [] } }, 'result', 'failure', /does not hold the image/],
    [{ type: 'run', job: 'save', at: 0 }, 'progress'],
    [{ type: 'ended', job: 'save', outcome: OUTCOME_CANCELLED }, 'result', 'cancelled', /^Cancelled\.$/],
    [{ type: 'console-opening' }, 'choose'],
    [{ type: 'ended', job: 'console', outcome: OUTCOME_DISCONNECTED, gone: true }, 'connect'],
  ];
  let s = initialState();
  assert.equal(guideStep(s), 'connect');
  for (const [event, step, kind, words] of flow) {
    s = transition(s, event);
    assert.equal(guideStep(s), step, JSON.stringify(event));
    if (kind) {
      assert.equal(resultOf(s).kind, kind, JSON.stringify(event));
      assert.match(resultOf(s).text, words);
    }
  }
  // The write's backup is named in what to do next.
  const written = run(initialState(), flow.slice(0, 14).map(([e]) => e));
  assert.match(resultOf(written).next, /Keep the backup backup-1\.X/);

  // Time left: from the rate so far for a write, from the wire time for a save.
  assert.deepEqual(progressView('write', { fraction: 0.25, startedAt: 1000, at: 11000 }, 120), { phase: 'Writing the firmware', left: 30 });
  assert.deepEqual(progressView('backup', { fraction: null, startedAt: 0, at: 20000 }, 123), { phase: 'Backing up the firmware first', left: 103 });
  assert.equal(progressView('write', { fraction: 0, startedAt: 0, at: 10 }, 120).left, null, 'no guess before the first records');
  // The state carries the progress: a run starts it, progress events move it.
  const writing = run(initialState(), [{ type: 'run', job: 'write', at: 5 }, { type: 'progress', fraction: 0.5, at: 9 }]);
  assert.deepEqual(writing.progress, { fraction: 0.5, startedAt: 5, at: 9 });
  assert.equal(run(initialState(), [{ type: 'run', job: 'save', at: 0 }]).progress.fraction, null, 'a save has no fraction');
});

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
    [{ type: 'image', image: goodImage }, ['connect', 'console', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'write-starting' }, ['connect', 'console', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'run', job: 'backup' }, ['cancel']],
    [{ type: 'ended', job: 'backup', outcome: OUTCOME_OK, gone: false }, ['connect', 'console', 'identify', 'save', 'simulate', 'write', 'writeNow']],
    [{ type: 'run', job: 'write' }, ['cancel']],
    [{ type: 'ended', job: 'write', outcome: OUTCOME_OK, gone: false }, ['connect', 'console', 'identify', 'save', 'simulate', 'write', 'writeNow']],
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

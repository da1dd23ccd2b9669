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
    [{ type: 'backup-saved', backup: { name: 'backup-1.X', bytes: new Uint8Array(9) } }, 'result'],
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

// ---------------------------------------------------------------------------
// The guided flow as sequences of events, and what each step leaves: the
// step, the result, the downloads offered and where the focus goes.

const offered = (s) => Object.entries(s.downloads).filter(([, d]) => d).map(([slot, d]) => `${slot}:${d.name}`).sort();
const bytes = (n) => new Uint8Array(n).fill(7);

// Follows events from a state; after each step with expectations, checks
// them: step (guideStep), result kind and words (resultOf), downloads
// offered, the focus target (and that a new request was made: the view
// focuses once per request), or that the focus request is unchanged
// (focus: null).
async function follow(start, steps) {
  const { guideStep, resultOf } = await import('../../web/view_state.js');
  let s = start;
  for (const [event, want = {}] of steps) {
    const before = s.focus.token;
    s = transition(s, event);
    const where = JSON.stringify(event, (k, v) => (v instanceof Uint8Array ? `${v.length} bytes` : v));
    if (want.step) assert.equal(guideStep(s), want.step, where);
    if (want.kind) assert.equal(resultOf(s).kind, want.kind, where);
    if (want.text) assert.match(resultOf(s).text, want.text, where);
    if (want.next) assert.match(resultOf(s).next, want.next, where);
    if (want.downloads) assert.deepEqual(offered(s), want.downloads, where);
    if (want.focus) {
      assert.equal(s.focus.target, want.focus, where);
      assert.equal(s.focus.token, before + 1, `a new focus request: ${where}`);
    }
    if (want.focus === null) assert.equal(s.focus.token, before, `no focus request: ${where}`);
  }
  return s;
}

const ended = (job, outcome = OUTCOME_OK, extra = {}) => ({ type: 'ended', job, outcome, ...extra });
const ready = () => transition(initialState(), { type: 'page-ready', serial: true, jspi: true, system: 'linux' });
const connected = () => run(ready(), [{ type: 'connecting', simulated: true }, { type: 'connected', port: sim, adapter: null }]);
const image = { name: 'new.X', ok: true, reason: '' };
const chosen = () => run(connected(), [{ type: 'image', image }]);

test('connect, identify, choose an image: the focus follows what is new', async () => {
  await follow(ready(), [
    [{ type: 'connecting', simulated: true }, { step: 'connect', focus: null }],
    [{ type: 'connected', port: sim, adapter: null }, { step: 'choose', focus: 'port-name' }],
    [{ type: 'run', job: 'identify', at: 0 }, { step: 'progress', focus: null }],
    [{ type: 'progress', fraction: null, at: 5000 }, { step: 'progress', focus: null }],
    [ended('identify'), { step: 'result', focus: null, downloads: [] }],
    [{ type: 'receiver', record: { family: 'SE/SSE/SSi', version: '7.30' } },
      { step: 'result', kind: 'success', text: /firmware 7\.30/, focus: 'result' }],
    [{ type: 'image', image: { name: 'bad.X', ok: false, reason: 'Refused' } }, { focus: null }],
    [{ type: 'image', image }, { focus: 'write-now' }],
  ]);
  // A port taken back without the user's asking moves no focus; an image
  // chosen before any port cannot be written yet.
  await follow(ready(), [
    [{ type: 'connected', port: { label: 'ttyUSB0', simulated: false }, adapter: null }, { focus: null }],
  ]);
  await follow(ready(), [[{ type: 'image', image }, { focus: null }]]);
});

test('back up then write: two files named for what they are, the log goes on, the result names the backup', async () => {
  const s = await follow(chosen(), [
    [{ type: 'write-starting' }, { downloads: [] }],
    [{ type: 'run', job: 'backup', at: 0 }, { step: 'progress' }],
    [{ type: 'output', text: 'Saving 1 of 2\nSaving 2 of 2\n' }],
    [ended('backup'), { focus: null }],
    [{ type: 'backup-saved', backup: { name: 'backup-7.30.X', bytes: bytes(16) } }, { downloads: ['backup:backup-7.30.X'] }],
    [{ type: 'run', job: 'write', at: 10000, keepLog: true }, { step: 'progress' }],
    [{ type: 'output', text: 'Writing 10%\rWriting 50%' }],
    [{ type: 'progress', fraction: 0.5, at: 70000 }],
    [{ type: 'output', text: '\rWriting 100%\nDone\n' }],
    [ended('write'), { focus: null }],
    [{ type: 'written', image: { name: 'new.X', bytes: bytes(4) } },
      { step: 'result', kind: 'success', text: /new\.X was written/, next: /Keep the backup backup-7\.30\.X/, focus: 'result', downloads: ['backup:backup-7.30.X'] }],
  ]);
  assert.equal(s.downloads.backup.what, 'the backup');
  assert.deepEqual(s.log.lines, ['Saving 1 of 2', 'Saving 2 of 2', 'Writing 100%', 'Done'], 'the backup\'s log and the write\'s, one after the other');
  assert.equal(s.backup.size, 16);

  // The time left while it wrote: from the rate so far.
  const { progressView } = await import('../../web/view_state.js');
  const writing = run(chosen(), [{ type: 'run', job: 'write', at: 10000 }, { type: 'progress', fraction: 0.5, at: 70000 }]);
  assert.deepEqual(progressView(writing.job, writing.progress, 120), { phase: 'Writing the firmware', left: 60 });
});

test('a choice: the image for a check focuses the check, another choice puts the result away', async () => {
  const { stepFocus } = await import('../../web/view_state.js');
  // Chosen to check the receiver against: the check is next, not Write now.
  await follow(connected(), [
    [{ type: 'choose', choice: 'check' }, { step: 'choose', focus: null }],
    [{ type: 'image', image }, { focus: 'check-image' }],
    [{ type: 'choose', choice: 'update' }, { focus: null }],
    [{ type: 'image', image }, { focus: 'write-now' }],
  ]);
  // After a result: a new choice shows the choices again, nothing else lost;
  // "do something else" (no choice) takes the focus to them.
  for (const outcome of [OUTCOME_OK, OUTCOME_NO_ANSWER, OUTCOME_CANCELLED]) {
    const s = await follow(chosen(), [
      [{ type: 'run', job: 'save', at: 0 }, { step: 'progress' }],
      [ended('save', outcome), { step: 'result' }],
      [{ type: 'choose', choice: null }, { step: 'choose', focus: 'choose-title' }],
    ]);
    assert.deepEqual([s.phase, s.advice, s.cancelled, s.image, s.port], ['idle', '', false, image, sim], String(outcome));
  }
  // The receiver against an image never written: a difference asks for no write "again".
  const differs = { exact: false, failed: false, first: 5, bytes: 1, unchecked: 0, lines: [], image: 'new.X' };
  await follow(chosen(), [
    [{ type: 'run', job: 'check', at: 0 }, { step: 'progress' }],
    [ended('check'), { step: 'result' }],
    [{ type: 'checked', verdict: differs }, { kind: 'failure', next: /^To give the receiver this image, write it/ }],
  ]);
  const running = run(chosen(), [{ type: 'run', job: 'write', at: 0 }, { type: 'choose', choice: 'check' }]);
  assert.equal(running.phase, 'running', 'a choice stops no run');
  // Each step's first control, where the focus goes when what had it went away with the step before.
  assert.deepEqual(['connect', 'choose', 'progress', 'result'].map(stepFocus), [['connect', 'simulate'], ['choose-title'], ['cancel'], ['result']]);
});

test('a connect that fails after a result: the port in use stays, the failure is told with the port, not as the result', async () => {
  for (const outcome of [OUTCOME_NO_PORT, OUTCOME_PORT_REFUSED]) {
    const s = await follow(chosen(), [
      [{ type: 'run', job: 'save', at: 0 }, { step: 'progress' }],
      [ended('save'), { step: 'result' }],
      [{ type: 'connecting', simulated: false }, { step: 'choose' }],
      [{ type: 'connect-failed', outcome }, { step: 'choose' }],
    ]);
    assert.deepEqual([s.port, s.phase, s.section], [sim, 'failed', 'receiver'], String(outcome));
    assert.notEqual(s.advice, '', String(outcome));
  }
});

test('a failed or cancelled backup says that nothing was written and offers no file from it', async () => {
  // An earlier write's backup, then a new write whose backup fails.
  const earlier = run(chosen(), [{ type: 'write-starting' }, { type: 'run', job: 'backup' }, ended('backup'),
    { type: 'backup-saved', backup: { name: 'old-backup.X', bytes: bytes(8) } }]);
  assert.deepEqual(offered(earlier), ['backup:old-backup.X']);
  const cases = [
    [OUTCOME_NO_ANSWER, 'failure', /No answer from the receiver.*nothing was written\.$/s],
    [OUTCOME_DISCONNECTED, 'failure', /nothing was written\.$/],
    [OUTCOME_CANCELLED, 'cancelled', /^Backup cancelled\. No file was saved\. The backup did not succeed, so nothing was written\.$/],
  ];
  for (const [outcome, kind, next] of cases) {
    const s = await follow(earlier, [
      [{ type: 'write-starting' }, { downloads: [] }],
      [{ type: 'run', job: 'backup', at: 0 }, { step: 'progress' }],
      [ended('backup', outcome), { step: 'result', kind, next, focus: 'result', downloads: [] }],
    ]);
    assert.equal(s.backup, null, outcome);
    assert.equal(s.written, null, outcome);
  }
});

test('a write that fails or is cancelled: its advice, in the result, with the focus on it', async () => {
  const cases = [
    [OUTCOME_NO_ANSWER, 'failure', /^It did not work\.$/, /Check the cable and the power/],
    [OUTCOME_CANCELLED, 'cancelled', /^Cancelled\.$/, /press Write now again/],
    [OUTCOME_BAD_IMAGE, 'failure', /^It did not work\.$/, /image cannot be written/],
  ];
  for (const [outcome, kind, text, next] of cases) {
    const s = await follow(chosen(), [
      [{ type: 'write-starting' }],
      [{ type: 'run', job: 'write', at: 0 }],
      [ended('write', outcome), { step: 'result', kind, text, next, focus: 'result', downloads: [] }],
    ]);
    assert.equal(s.written, null, 'nothing counts as written');
    assert.equal(enabled(s).checkWrite, false);
  }
  // The same failure twice asks for the focus twice: the view moves it each time.
  const once = run(chosen(), [{ type: 'run', job: 'write' }, ended('write', OUTCOME_NO_ANSWER)]);
  const twice = run(once, [{ type: 'run', job: 'write' }, ended('write', OUTCOME_NO_ANSWER)]);
  assert.equal(twice.focus.target, 'result');
  assert.notEqual(twice.focus.token, once.focus.token);
});

test('the check after a write: exact, not exact, or no comparison at all', async () => {
  const written = run(chosen(), [{ type: 'run', job: 'write' }, ended('write'), { type: 'written', image: { name: 'new.X', bytes: bytes(4) } }]);
  const verdict = (v) => ({ exact: false, failed: false, first: null, bytes: 0, unchecked: 0, lines: [], image: 'new.X', ...v });
  const cases = [
    [verdict({ exact: true }), 'success', /^The receiver holds the image\.$/],
    [verdict({ first: 0x1234, bytes: 1 }), 'failure', /^The receiver does not hold the image\.$/],
    [verdict({ failed: true }), 'failure', /could not compare/],
  ];
  for (const [v, kind, text] of cases) {
    const s = await follow(written, [
      [{ type: 'run', job: 'check', at: 0 }, { step: 'progress' }],
      [{ type: 'output', text: 'Saving\n' }],
      [ended('check'), { focus: null }],
      [{ type: 'output', text: 'Files differ\n' }],
      [{ type: 'checked', verdict: v }, { step: 'result', kind, text, focus: 'result' }],
    ]);
    assert.deepEqual(s.log.lines, ['Saving', 'Files differ'], 'the comparison follows the read-back in the log');
    assert.equal(enabled(s).checkWrite, true, 'the check can be run again');
  }
  // A check of the receiver against an image chosen (nothing written), whose read-back fails.
  const s = await follow(chosen(), [
    [{ type: 'run', job: 'check', at: 0 }],
    [ended('check', OUTCOME_NO_ANSWER), { step: 'result', kind: 'failure', next: /No answer/, focus: 'result' }],
  ]);
  assert.equal(s.check, null);
});

test('Save firmware and Convert offer their files; each new run takes its old file away first', async () => {
  const saved = await follow(connected(), [
    [{ type: 'run', job: 'save', at: 0 }, { step: 'progress', downloads: [] }],
    [ended('save'), { step: 'result', kind: 'success', text: /backed up/, focus: null }],
    [{ type: 'saved', file: { name: 'saved.X', bytes: bytes(10) } }, { downloads: ['save:saved.X'], focus: 'download' }],
    [{ type: 'run', job: 'save', at: 0 }, { downloads: [] }],
    [ended('save', OUTCOME_DISCONNECTED, { gone: true }), { step: 'connect', downloads: [] }],
  ]);
  assert.equal(saved.port, null);

  const log = ['Writing 100%', 'Done'];
  const converted = await follow(run(connected(), [{ type: 'run', job: 'write' }, { type: 'output', text: `${log.join('\n')}\n` }, ended('write')]), [
    [{ type: 'convert-file', file: {} }],
    [{ type: 'run', job: 'convert' }, { downloads: [] }],
    [{ type: 'output', text: 'new.X: 2 blocks\n' }],
    [ended('convert'), { focus: null }],
    [{ type: 'converted', file: { name: 'new.X', bytes: bytes(3) } }, { downloads: ['convert:new.X'], focus: 'convert-download' }],
    [{ type: 'run', job: 'convert' }, { downloads: [] }],
    [{ type: 'output', text: 'use -set-checksums to set it\n' }],
    [ended('convert', OUTCOME_FAILED), { focus: 'convert-advice', downloads: [] }],
  ]);
  assert.deepEqual(converted.log.lines, log, 'Convert leaves the firmware\'s log alone');
  assert.equal(converted.convertOutput, 'use -set-checksums to set it\n', 'Convert\'s output is its last run\'s');

  // A failure outside the guided flow's result is read out beside its controls.
  const refused = run(connected(), [{ type: 'console-opening' }, { type: 'run', job: 'console' }, ended('console', OUTCOME_NO_ANSWER)]);
  assert.equal(refused.focus.token, connected().focus.token, 'the console keeps the focus in its terminal');
  const report = run(connected(), [{ type: 'report', file: { name: 'quern-report.txt', bytes: bytes(2) } }, { type: 'report', note: 'copied' }]);
  assert.deepEqual(offered(report), ['report:quern-report.txt']);
  assert.equal(report.reportNote, 'copied');
});

test('the log holds what a terminal shows: lines redrawn in place, a new log per run', async () => {
  const { logLines } = await import('../../web/view_state.js');
  const cases = [
    ['a\nb\n', ['a', 'b'], ''],
    ['Writing  10%\rWriting  55%\rWriting 100%\n', ['Writing 100%'], ''],
    ['long progress line\rshort\n', ['shortprogress line'], ''],
    ['trailing   \n  \n', ['trailing', ''], ''],
    ['Writing 10%\rWriting 20%', [], 'Writing 20%'],
    ['a\r\nb', ['a'], 'b'],
  ];
  for (const [text, lines, line] of cases) {
    // Printed whole, and one character at a time (the core's chunks are any size).
    for (const chunks of [[text], [...text]]) {
      const s = run(connected(), [{ type: 'run', job: 'save' }, ...chunks.map((t) => ({ type: 'output', text: t }))]);
      assert.deepEqual(s.log.lines, lines, JSON.stringify(chunks));
      assert.deepEqual(logLines(s.log), line ? [...lines, line] : lines, JSON.stringify(text));
    }
  }
  // Lines only grow within a log (the view appends what is new), and an
  // earlier state's array is left as it was.
  const first = run(connected(), [{ type: 'run', job: 'save' }, { type: 'output', text: 'one\n' }]);
  const second = transition(first, { type: 'output', text: 'two\n' });
  assert.deepEqual([first.log.lines, second.log.lines], [['one'], ['one', 'two']]);
  assert.equal(second.log.id, first.log.id);
  const unchanged = transition(second, { type: 'output', text: 'partial' });
  assert.equal(unchanged.log.lines, second.log.lines, 'no new array without a new line');
  const again = transition(second, { type: 'run', job: 'identify' });
  assert.deepEqual(again.log.lines, []);
  assert.notEqual(again.log.id, second.log.id, 'a new log, so the view starts again');
  for (const job of ['console', 'convert']) {
    assert.equal(transition(second, { type: 'run', job }).log, second.log, `${job} prints elsewhere`);
  }
});

test('the form\'s values are the state\'s: a field changed keeps the others', () => {
  const s = run(initialState(), [{ type: 'form', values: { rate: '9600', parity: 'odd', backupFirst: true } }, { type: 'form', values: { backupFirst: false } }]);
  assert.deepEqual([s.form.rate, s.form.parity, s.form.backupFirst, s.form.reportTrace], ['9600', 'odd', false, 'without-firmware']);
});

test('the download links: one object URL per file offered, revoked when replaced or hidden', async () => {
  const { DownloadLinks } = await import('../../web/view.js');
  const live = new Set();
  let made = 0;
  const url = {
    createObjectURL: () => { const u = `blob:${++made}`; live.add(u); return u; },
    revokeObjectURL: (u) => { assert.ok(live.delete(u), `revoked once: ${u}`); },
  };
  const link = () => ({ hidden: true, removeAttribute(name) { delete this[name]; } });
  const links = { save: link(), backup: link(), convert: link(), report: link() };
  const view = new DownloadLinks(links, url);
  const none = { save: null, backup: null, convert: null, report: null };
  const saved = { name: 'saved.X', bytes: bytes(5), what: 'the backup' };
  const report = { name: 'quern-report.txt', bytes: bytes(3), what: 'the report' };
  const steps = [
    [none, 0, []],
    [{ ...none, save: saved }, 1, ['save']],
    [{ ...none, save: saved }, 1, ['save']],              // redrawn: no new URL
    [{ ...none, save: saved, report }, 2, ['report', 'save']],
    [{ ...none, save: { ...saved, bytes: bytes(6) }, report }, 3, ['report', 'save']],  // replaced
    [{ ...none, report }, 3, ['report']],                 // hidden
    [none, 3, []],
  ];
  for (const [downloads, urls, shown] of steps) {
    view.render(downloads);
    assert.equal(made, urls, JSON.stringify(shown));
    assert.deepEqual(Object.entries(links).filter(([, l]) => !l.hidden).map(([n]) => n).sort(), shown);
    assert.equal(live.size, shown.length, 'no URL outlives its link');
    for (const n of shown) assert.ok(live.has(links[n].href));
  }
  view.render({ ...none, save: saved, report });
  assert.deepEqual([links.save.textContent, links.save.download, links.report.textContent],
    ['Download the backup saved.X (5 bytes)', 'saved.X', 'Download quern-report.txt']);
  for (const n of ['backup', 'convert']) assert.equal(links[n].href, undefined);
});

test('the verdict on a check from the core\'s comparison', async () => {
  const { checkVerdict } = await import('../../web/view_state.js');
  const lines = ['new.X and check.X hold the same memory (393216 bytes)'];
  assert.deepEqual(checkVerdict({ differ: 0, first: 0, onlyA: 0, onlyB: 0 }, lines),
    { exact: true, failed: false, first: null, bytes: 0, unchecked: 0, lines });
  // What a save always holds and the image may not is no fault.
  assert.equal(checkVerdict({ differ: 0, first: 0, onlyA: 0, onlyB: 131072 }, []).exact, true);
  const v = checkVerdict({ differ: 5, first: 0x12345, onlyA: 256, onlyB: 0 }, []);
  assert.deepEqual([v.exact, v.first, v.bytes, v.unchecked], [false, 0x12345, 5, 256]);
  // A difference at address 0 is still one.
  assert.deepEqual([checkVerdict({ differ: 1, first: 0, onlyA: 0, onlyB: 0 }, []).first], [0]);
  assert.equal(checkVerdict({ differ: 0, first: 0, onlyA: 256, onlyB: 0 }, []).unchecked, 256);
  assert.equal(checkVerdict(null, ['dotx: open check.X: No such file or directory']).failed, true);
});

// One job of the core, several phases: an update with its backup.
test('a job\'s phases: each names the progress and starts its own time, a failure is the phase\'s', async () => {
  const { progressView } = await import('../../web/view_state.js');
  const start = [{ type: 'run', job: 'backup', at: 0 }];
  const backingUp = run(initialState(), [...start, { type: 'progress', fraction: 0.25, at: 30000 }]);
  // The backup's reads tell their fraction: the time left is measured.
  assert.deepEqual(progressView(backingUp.job, backingUp.progress, 123), { phase: 'Backing up the firmware first', left: 90 });
  // Before the first 1 % a save's wire time stands in.
  assert.deepEqual(progressView('save', { fraction: 0, startedAt: 0, at: 20000 }, 123).left, 103);
  assert.equal(progressView('identify', { fraction: null, startedAt: 0, at: 20000 }, 123).left, null, 'identify reads no firmware');
  const writing = run(backingUp, [{ type: 'phase', job: 'write', at: 120000 }, { type: 'progress', fraction: 0.5, at: 140000 }]);
  assert.deepEqual([writing.job, writing.lastJob, writing.status], ['write', 'write', 'Writing the firmware…']);
  assert.deepEqual(writing.progress, { fraction: 0.5, startedAt: 120000, at: 140000 });
  assert.deepEqual(progressView(writing.job, writing.progress, 123), { phase: 'Writing the firmware', left: 20 });
  const checking = run(writing, [{ type: 'phase', job: 'check', at: 200000 }]);
  assert.deepEqual(checking.progress, { fraction: null, startedAt: 200000, at: 200000 });
  assert.equal(checking.status, 'Reading the firmware back…');
  // A job that ends in its check: the advice is the check's.
  const cancelled = run(checking, [{ type: 'ended', job: 'check', outcome: OUTCOME_CANCELLED }]);
  assert.match(cancelled.advice, /^Check cancelled/);
  // The firmware started again, with the reset's wait.
  const restarting = run(initialState(), [{ type: 'run', job: 'identify', at: 0 }, { type: 'phase', restarting: true, at: 500 },
    { type: 'progress', fraction: 1, at: 1500 }]);
  assert.equal(restarting.job, 'identify');
  assert.deepEqual(progressView(restarting.job, restarting.progress, 123), { phase: 'Restarting the receiver’s firmware', left: 1 });
  // No job runs: a late phase changes nothing.
  const idle = initialState();
  assert.equal(transition(idle, { type: 'phase', job: 'write', at: 1 }), idle);
  // The record read on the way by a backup leaves the focus where it is.
  assert.deepEqual(run(backingUp, [{ type: 'receiver', record: {}, quiet: true }]).focus, backingUp.focus);
});

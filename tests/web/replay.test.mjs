// The page's core replays the recorded sessions of tests/traces: quern.wasm
// against sim.wasm's replay (quern-sim -replay), in Node, on a virtual clock
// (a read that waits moves the clock on instead of waiting). Every byte
// quern.wasm writes and every line setting it opens must be the recorded
// ones, in order, and it must end as the recording did.
//
// Environment: QUERN_WEB_BUILD (default build-web).
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { LINE_END } from '../../web/codes.js';
import { WasmProgram, utf8 } from '../../web/wasm_module.js';
import { SimLine } from './sim_line.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const site = join(resolve(root, process.env.QUERN_WEB_BUILD ?? 'build-web'), 'site-test');
const traces = join(root, 'tests', 'traces');
const modules = {};

before(async () => {
  modules.quern = await WebAssembly.compile(readFileSync(join(site, 'quern.wasm')));
});

// sim.wasm replaying a trace (its text or bytes) on a line with a virtual
// clock (tests/web/sim_line.mjs).
const replaying = (trace) => SimLine.start(['-replay', 'session.trace', '-speed', '0'],
  { files: { 'session.trace': typeof trace === 'string' ? utf8(trace) : trace } });

// sim.wasm simulating a receiver that holds the corpus's image.
const simulating = () => SimLine.start(['-firmware', 'small.X'], { files: { 'small.X': readFileSync(join(traces, 'small.X')) } });

async function quernOn(line, consoleLines) {
  const q = { out: '', err: '' };
  q.program = await WasmProgram.start(modules.quern, {
    port_open: (b, d, s, p) => line.open(b, d, s, p),
    port_read: (ptr, cap, timeout) => {
      const got = line.read(cap, timeout);
      if (typeof got === 'number') return got;
      q.program.bytes().set(got, ptr);
      return got.length;
    },
    port_write: (ptr, len) => line.write(q.program.bytes().slice(ptr, ptr + len)),
    port_close: () => line.close(),
    port_error: (ptr, cap) => {
      const t = utf8(line.gone ? 'device disconnected' : 'port closed');
      q.program.bytes().set(t.slice(0, cap), ptr);
      return t.length;
    },
    sleep_ms: (ms) => line.advance(ms),
    now_ms: () => Date.UTC(2027, 0, 2, 0, 0, 0) + line.now,
    local_offset_min: () => 0,
    output: (stream, ptr, len) => {
      if (stream === 1) q.out += q.program.text(ptr, len);
      else q.err += q.program.text(ptr, len);
    },
    read_line: (pptr, plen, buf, cap) => {
      q.out += q.program.text(pptr, plen);
      if (consoleLines.length === 0) return LINE_END;
      const l = utf8(consoleLines.shift());
      q.program.bytes().set(l.slice(0, cap), buf);
      return Math.min(l.length, cap);
    },
    progress: () => {},
    outcome: () => {},
    receiver_record: () => {},
    job_phase: () => {},
    job_file: () => {},
    job_compared: () => {},
    job_verdict: () => {},
  });
  for (const name of readdirSync(traces).filter((n) => n.endsWith('.X'))) {
    q.program.putFile(name, readFileSync(join(traces, name)));
  }
  return q;
}

const corpus = readFileSync(join(traces, 'corpus.list'), 'utf8').split('\n')
  .filter((l) => l.trim() && !l.startsWith('#'))
  .map((l) => l.trim().split(/\s+/))
  .map(([trace, want, ...options]) => ({ trace, want: Number(want), options }));

for (const { trace, want, options } of corpus) {
  test(`quern.wasm replays ${trace}`, async () => {
    const line = await replaying(readFileSync(join(traces, trace)));
    assert.equal(line.status, 0, line.errors);
    let input = [];
    try {
      input = readFileSync(join(traces, trace.replace(/\.trace$/, '.input')), 'utf8').split('\n').filter((l) => l);
    } catch { /* no console input */ }
    const q = await quernOn(line, input);
    const status = q.program.run(q.program.exports.quern_run, ['quern', '-d', 'web-serial', ...options]);
    assert.equal(line.errors, '', `the replay differs\n${q.out}${q.err}`);
    assert.equal(status, want, `${q.out}${q.err}`);
    assert.equal(line.sim.exports.sim_replay_state(), 2, 'the whole trace played');
  });
}

// The page's own recording: quern.wasm's trace of its line, of a save and of
// a write against the simulated receiver, replays in sim.wasm, with the
// firmware bytes and without them.
test('the core records its line, and the recording replays', async () => {
  for (const args of [['-s', 'saved.X'], ['-f', 'small.X']]) {
    const sim = await simulating();
    const rec = await quernOn(sim, []);
    assert.equal(rec.program.run(rec.program.exports.quern_run, ['quern', '-d', 'web-serial', ...args]), 0, rec.out + rec.err);
    const traceOf = (withFirmware) => {
      const n = rec.program.exports.line_trace(withFirmware);
      return rec.program.text(rec.program.exports.line_trace_text(), n);
    };
    for (const withFirmware of [1, 0]) {
      const text = traceOf(withFirmware);
      assert.match(text, /^quern-trace 1\nprogram quern-web \S+\ndate 2027-01-02T00:00:00Z\n/);
      // Memory writes (the firmware's among them) keep their data only when asked.
      assert.equal(/\n\+\d+ host 02 00 80 /.test(text), withFirmware === 1);
      assert.equal(/ host \d+ sha256 [0-9a-f]{64}\n/.test(text), withFirmware === 0);
      assert.match(text, /\n\+\d+ open\n\+\d+ line 38400 none 8 1\n/);
      const line = await replaying(text);
      assert.equal(line.status, 0, line.errors);
      const q = await quernOn(line, []);
      assert.equal(q.program.run(q.program.exports.quern_run, ['quern', '-d', 'web-serial', ...args]), 0, q.out + q.err + line.errors);
      assert.equal(line.errors, '');
      assert.equal(line.sim.exports.sim_replay_state(), 2, `${args} with firmware ${withFirmware}`);
    }
  }
});

test('a trace edited by one byte fails at its event', async () => {
  const text = readFileSync(join(traces, 'save.trace'), 'utf8').replace(/( host 02 00 82 [0-9A-F ]*) 03\n/, '$1 04\n');
  const line = await replaying(text);
  assert.equal(line.status, 0, line.errors);
  const q = await quernOn(line, []);
  q.program.run(q.program.exports.quern_run, ['quern', '-d', 'web-serial', '-s', 'saved.X']);
  assert.match(line.errors, /^quern-sim: replay: event 5: expected host 02 00 82 .*; byte 10 differs: expected 04, got 03\n/);
  assert.equal(line.sim.exports.sim_replay_state(), 3);
});

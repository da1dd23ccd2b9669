// The two browser modules in Node, without a page or a browser: quern.wasm's
// programs, events and verdict, and sim.wasm's engine, through the page's own
// plumbing (web/wasm_module.js).
//
// Node has no JavaScript Promise Integration, so every import here answers
// at once: the port is the simulated receiver of sim.wasm on a line that runs
// on a virtual clock (a read that waits moves the clock on instead of
// waiting).
//
// Environment: QUERN_WEB_BUILD (default build-web).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  ADDRESS_ZERO_NONE, ADDRESS_ZERO_OK, ADDRESS_ZERO_SHORT, FILE_BACKUP, FILE_READ_BACK, LINE_END, OUTCOME_BAD_IMAGE,
  OUTCOME_CANCELLED, OUTCOME_DISCONNECTED, OUTCOME_NO_ANSWER, OUTCOME_NO_PORT, OUTCOME_OK, OUTCOME_USAGE,
  PHASE_BACKING_UP, PHASE_CHECKING, PHASE_IDENTIFYING, PHASE_RESTARTING, PHASE_WRITING, PORT_CANCELLED, PORT_GONE,
  PORT_NONE,
} from '../../web/codes.js';
import { saveSeconds } from '../../web/trust.js';
import { WasmProgram, utf8 } from '../../web/wasm_module.js';
import { SimLine } from './sim_line.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const site = join(resolve(root, process.env.QUERN_WEB_BUILD ?? 'build-web'), 'site-test');
const modules = {};

before(async () => {
  modules.quern = await WebAssembly.compile(readFileSync(join(site, 'quern.wasm')));
});

// quern.wasm with its output, events and port (a SimLine of sim_line.mjs,
// or none: "no port chosen") as the page's worker gives them.
async function quern(line, { consoleLines = [], failWith } = {}) {
  const q = { out: '', err: '', progress: [], outcome: null, error: '' };
  const port = (f) => (...args) => {
    if (!line) {
      q.error = 'no port chosen';
      return PORT_NONE;
    }
    return f(...args);
  };
  q.program = await WasmProgram.start(modules.quern, {
    port_open: port((b, d, s, p) => line.open(b, d, s, p)),
    port_read: port((ptr, cap, timeout) => {
      const got = line.read(cap, timeout);
      if (typeof got === 'number') return got;
      q.program.bytes().set(got, ptr);
      return got.length;
    }),
    port_write: port((ptr, len) => {
      const code = failWith?.(line);
      if (code) {
        q.error = code === PORT_GONE ? 'device disconnected' : 'cancelled';
        return code;
      }
      return line.write(q.program.bytes().slice(ptr, ptr + len));
    }),
    port_close: () => (line ? line.close() : 0),
    port_error: (ptr, cap) => {
      const t = utf8(q.error);
      q.program.bytes().set(t.slice(0, cap), ptr);
      return t.length;
    },
    sleep_ms: (ms) => line?.advance(ms),
    now_ms: () => Date.UTC(2026, 11, 16, 12, 0, 0) + (line ? line.now : 0),
    local_offset_min: () => 60,
    output: (stream, ptr, len) => {
      if (stream === 1) q.out += q.program.text(ptr, len);
      else q.err += q.program.text(ptr, len);
    },
    read_line: (pptr, plen, buf, cap) => {
      q.out += q.program.text(pptr, plen);
      if (consoleLines.length === 0) return LINE_END;
      const l = utf8(consoleLines.shift());
      q.out += `${new TextDecoder().decode(l)}\n`;
      q.program.bytes().set(l.slice(0, cap), buf);
      return Math.min(l.length, cap);
    },
    progress: (sent, total) => q.progress.push([sent, total]),
    outcome: (status, kind) => { q.outcome = { status, kind }; },
    receiver_record: (ptr, len) => {
      q.record = JSON.parse(q.program.text(ptr, len));
      q.events.push('record');
    },
    job_phase: (phase) => q.events.push(`phase ${phase}`),
    job_file: (which, np, nl, ptr, len) => {
      const name = q.program.text(np, nl);
      q.files[name] = q.program.bytes().slice(ptr, ptr + len);
      q.events.push(`file ${which} ${name}`);
    },
    job_compared: (differ, first, onlyA, onlyB) => {
      q.comparison = { differ, first, onlyA, onlyB };
      q.events.push('compared');
    },
    job_verdict: (stale, zero, zeroBytes, writable, past) => {
      q.judged = { stale, zero, zeroBytes, writable: writable === 1, past: past === 1 };
      q.events.push('verdict');
    },
  });
  q.events = [];
  q.files = {};
  q.job = (args) => {
    q.events = [];
    return q.program.run(q.program.exports.job_run, args);
  };
  q.quern = (args) => q.program.run(q.program.exports.quern_run, ['quern', ...args]);
  q.dotx = (args) => q.program.run(q.program.exports.dotx_run, ['dotx', ...args]);
  q.show = () => `--- stdout\n${q.out}--- stderr\n${q.err}`;
  return q;
}

// The simulator's own firmware, and an image unlike it: two 32-bit words of
// one record swapped (the record's and the segment's checksums stay right).
async function images() {
  const gen = (await SimLine.start()).saved('gen.X');
  const conv = await quern(null);
  conv.program.putFile('gen.X', gen);
  assert.equal(conv.dotx(['convert', 'gen.X', 'gen.hex']), 0, conv.show());
  const lines = new TextDecoder().decode(conv.program.takeFile('gen.hex')).split('\n');
  for (let i = 100; i < lines.length; i++) {
    const l = lines[i];
    if (!l.startsWith(':') || l.slice(7, 9) !== '00' || parseInt(l.slice(1, 3), 16) < 8) continue;
    const [w0, w1] = [l.slice(9, 17), l.slice(17, 25)];
    if (w0 === w1) continue;
    lines[i] = l.slice(0, 9) + w1 + w0 + l.slice(25);
    break;
  }
  conv.program.putFile('new.hex', utf8(lines.join('\n')));
  assert.equal(conv.dotx(['convert', 'new.hex', 'new.X']), 0, conv.show());
  return { gen, image: conv.program.takeFile('new.X') };
}

test('save and write against sim.wasm: the simulator\'s firmware saved, the image in its memory, progress as numbers', async () => {
  const { gen, image } = await images();
  assert.ok(gen.length > 0x50000, `the generated firmware (${gen.length} bytes)`);

  const saveLine = await SimLine.start();
  const s = await quern(saveLine);
  assert.equal(s.quern(['-d', 'web-serial', '-s', 'saved.X']), 0, s.show());
  assert.deepEqual(s.outcome, { status: 0, kind: OUTCOME_OK });
  s.program.putFile('gen.X', gen);
  s.out = '';
  // quern -s also saves the chip-select registers; the code is the same.
  s.dotx(['diff', 'saved.X', 'gen.X']);
  assert.match(s.out, /: 0 bytes differ, 6 only in saved\.X, 0 only in gen\.X/);
  assert.deepEqual(saveLine.opens.slice(0, 1), ['38400/8n1']);
  assert.ok(saveLine.opens.includes('9600/8n1') && saveLine.opens.includes('38400/8o1'), saveLine.opens.join(' '));
  assert.equal(saveLine.setting, null, 'the port is closed at the end of the run');

  const writeLine = await SimLine.start();
  const w = await quern(writeLine);
  w.program.putFile('new.X', image);
  assert.equal(w.quern(['-d', 'web-serial', '-f', 'new.X']), 0, w.show());
  assert.match(w.out, /Done\. \d+ bytes written\./);
  // One event per progress line, with its numbers.
  const percents = [...w.out.matchAll(/\((\d+\.\d\d)%\)/g)].map((m) => m[1]);
  assert.deepEqual(w.progress.map(([sent, total]) => (100 * sent / total).toFixed(2)), percents);
  assert.equal(w.progress.at(-1)[0], w.progress.at(-1)[1]);
  w.program.putFile('after.X', writeLine.saved('after.X'));
  assert.equal(w.dotx(['diff', 'after.X', 'new.X']), 0, 'the simulator\'s memory equals the written image');
});

// The virtual line takes the wire time of sim.wasm's line model, so a save
// on it lasts what it would on the wire: the page's estimate of a backup must
// match it at any user rate (the transfer runs on the monitor's own line).
test('the page\'s estimate of a save is its time on the simulated line, at any user rate', async () => {
  const r = await quern(await SimLine.start());
  assert.equal(r.job(['identify', '-d', 'web-serial']), 0, r.show());
  const estimate = saveSeconds(r.record);
  for (const rate of ['9600', '115200']) {
    const line = await SimLine.start(['-b', rate]);
    const s = await quern(line);
    // The page's backup job.
    assert.equal(s.job(['backup', '-d', 'web-serial', '-b', rate]), 0, s.show());
    const seconds = line.now / 1000;
    assert.ok(Math.abs(seconds - estimate) < 0.01 * estimate, `${rate}: ${seconds} s on the line, ${estimate} s estimated`);
  }
});

test('the identify job\'s record holds what the console\'s v and o print', async () => {
  const consoleLine = await SimLine.start();
  const c = await quern(consoleLine, { consoleLines: ['v', 'o', 'q'] });
  assert.equal(c.quern(['-d', 'web-serial', '-m']), 0, c.show());
  const printed = c.out.split('\n');
  const idLine = await SimLine.start();
  const r = await quern(idLine);
  assert.equal(r.job(['identify', '-d', 'web-serial']), 0, r.show());
  assert.deepEqual(r.outcome, { status: 0, kind: OUTCOME_OK });
  assert.deepEqual(r.events, [`phase ${PHASE_IDENTIFYING}`, 'record', `phase ${PHASE_RESTARTING}`]);
  const rec = r.record;
  const row = (l) => printed.find((p) => p.includes(l));
  assert.equal(row('Code Version:'), `  Code Version: ${rec.version}     Date: ${rec.date}`);
  assert.equal(row('Code1:'), `    Code1: ${rec.segments[0].range}   Code2: ${rec.segments[1].range}`);
  assert.equal(row('Checksums:'), `Checksums:    ${rec.segments[0].checksum}               ${rec.segments[1].checksum}`);
  assert.equal(row('name1:'), `   name1:${rec.name1}`);
  assert.equal(row('name2:'), `   name2:${rec.name2}`);
  assert.equal(row('ASCII serial #:'), `ASCII serial #:${rec.serialText.padStart(14)}`);
  assert.equal(row('int serial #:'), `  int serial #:${String(rec.serialNumber).padStart(14)}`);
  const header = printed.findIndex((p) => p.startsWith('Options 00-11'));
  for (let i = 0; i < 12; ++i) {
    const cells = [0, 1, 2, 3, 4].map((col) => rec.options[i + 12 * col]).map((o) => `${o.value}-${o.name.padEnd(11)}`);
    assert.equal(printed[header + 1 + i], cells.join(''));
  }
  assert.equal(rec.options.length, 60);
  assert.deepEqual(rec.options.filter((o) => o.installed).map((o) => o.number),
    rec.options.filter((o) => o.value !== '$00').map((o) => o.number));
  assert.equal(rec.family, 'SE/SSE/SSi');
  assert.equal(rec.foundIn, 'normal');
  assert.match(r.out, /Restarting the receiver's firmware\.\.\.\n/);
  assert.equal(idLine.sim.exports.sim_mode(), 0, 'found running its firmware, it is back there');

  // Found in its monitor (the console left it there), it stays.
  const again = await quern(consoleLine);
  assert.equal(again.job(['identify', '-d', 'web-serial']), 0, again.show());
  assert.equal(again.record.foundIn, 'monitor');
  assert.deepEqual(again.events, [`phase ${PHASE_IDENTIFYING}`, 'record']);
  assert.doesNotMatch(again.out, /Restarting/);
  assert.equal(consoleLine.sim.exports.sim_mode(), 1);

});

// The backup's name: the receiver's serial text and version, the local day.
const backupName = (record) => `backup-${record.serialText}-v${record.version}-2026-12-16.X`;

test('the update job on one run: the backup is the firmware that was there, the image is written and checked', async () => {
  const { gen, image } = await images();
  const line = await SimLine.start();
  const q = await quern(line);
  q.program.putFile('new.X', image);
  assert.equal(q.job(['update', '-d', 'web-serial', '-b', '38400', '-p', 'none', '-image', 'new.X', '-backup', '-check']), 0, q.show());
  assert.deepEqual(q.outcome, { status: 0, kind: OUTCOME_OK });
  const backup = backupName(q.record);
  assert.equal(backup, 'backup-22012345-v7.30-2026-12-16.X');
  assert.deepEqual(q.events, [
    `phase ${PHASE_BACKING_UP}`, 'record', `file ${FILE_BACKUP} ${backup}`, `phase ${PHASE_WRITING}`,
    `phase ${PHASE_CHECKING}`, 'record', `file ${FILE_READ_BACK} check.X`, 'compared',
  ]);
  // The backup holds the firmware that was there (and the chip selects).
  q.program.putFile('gen.X', gen);
  q.out = '';
  q.dotx(['diff', backup, 'gen.X']);
  assert.match(q.out, /: 0 bytes differ, 6 only in backup-[^ ]+, 0 only in gen\.X/);
  assert.deepEqual(q.files[backup], q.program.takeFile(backup));
  // The receiver holds the image, and the check said so.
  q.program.putFile('now.X', line.saved('now.X'));
  assert.equal(q.dotx(['diff', 'new.X', 'now.X']), 0, q.show());
  assert.deepEqual(q.comparison, { differ: 0, first: 0, onlyA: 0, onlyB: 6 });
  // Progress: the backup's reads to the segments' total, then the write's records.
  const reads = q.progress.filter(([, total]) => total === 0x60000);
  assert.deepEqual([reads[0], reads.at(-1)], [[0, 0x60000], [0x60000, 0x60000]]);
  assert.ok(q.progress.some(([sent, total]) => total === image.length - 0 || sent < total), 'the write\'s progress');
  assert.equal(line.sim.exports.sim_mode(), 1, 'the check left the receiver in its monitor, as quern -s does');

  // One byte changed in the receiver's memory: the check job names it, and
  // its comparison counts what dotx diff's lines list.
  const at = 0x101234;
  const was = line.sim.exports.sim_read_memory(at, 1);
  const byte = new Uint8Array(line.sim.exports.memory.buffer, was, 1)[0];
  line.sim.withBytes(Uint8Array.of(byte ^ 0xFF), (p, n) => line.sim.exports.sim_write_memory(at, p, n));
  const c = await quern(line);
  c.program.putFile('new.X', image);
  assert.equal(c.job(['check', '-d', 'web-serial', '-image', 'new.X']), 0, c.show());
  assert.deepEqual(c.events, [`phase ${PHASE_CHECKING}`, 'record', `file ${FILE_READ_BACK} check.X`, 'compared']);
  assert.deepEqual(c.comparison, { differ: 1, first: at, onlyA: 0, onlyB: 6 });
  assert.match(c.out, /\n00101234-00101234 {11}1 byte {3}differ\n/);
  assert.match(c.out, /new\.X and check\.X differ: 1 byte differ, 0 only in new\.X, 6 only in check\.X\n/);
});

test('the update job refuses an image before the port is opened; a cancelled backup writes nothing', async () => {
  const { gen } = await images();
  const stale = gen.slice();
  stale[28 + 8 + 100] ^= 0xFF;
  const short = await quern(null);
  short.program.putFile('short.bin', new Uint8Array(5));
  assert.equal(short.dotx(['convert', 'short.bin', 'short.X']), 0, short.show());
  const cases = [
    ['stale.X', stale, /1 block has a stale checksum word \(MISMATCH in dotx info\)\n$/],
    ['short.X', short.program.takeFile('short.X'), /image has only 5 bytes at address 0; programming needs at least 8\n$/],
    ['text.X', utf8(':00000001FF\n'), /text\.X/],
  ];
  for (const [name, bytes, err] of cases) {
    const line = await SimLine.start();
    const q = await quern(line);
    q.program.putFile(name, bytes);
    assert.equal(q.job(['update', '-d', 'web-serial', '-image', name, '-backup']), 1, name);
    assert.deepEqual(q.outcome, { status: 1, kind: OUTCOME_BAD_IMAGE }, name);
    assert.match(q.err, err, name);
    assert.equal(q.out, `Loading .X format firmware from '${name}'...\n`, name);
    assert.deepEqual([q.events, line.opens, line.hostBytes], [[], [], 0], name);
  }

  for (const [code, kind] of [[PORT_CANCELLED, OUTCOME_CANCELLED], [PORT_GONE, OUTCOME_DISCONNECTED]]) {
    const line = await SimLine.start();
    const q = await quern(line, { failWith: (l) => (l.hostBytes > 5000 ? code : 0) });
    q.program.putFile('fw.X', gen);
    assert.equal(q.job(['update', '-d', 'web-serial', '-image', 'fw.X', '-backup']), 1, q.show());
    assert.deepEqual(q.outcome, { status: 1, kind });
    assert.deepEqual(q.events, [`phase ${PHASE_BACKING_UP}`, 'record']);
    assert.equal(q.program.takeFile(backupName(q.record)), null, 'no backup file');
    assert.doesNotMatch(q.out, /Writing/);
  }
  const none = await quern(null);
  assert.equal(none.job(['backup', '-d', 'web-serial']), 1, none.show());
  assert.deepEqual(none.outcome, { status: 1, kind: OUTCOME_NO_PORT });
  assert.equal(none.job(['update', '-d', 'web-serial']), 2);
  assert.deepEqual(none.outcome, { status: 2, kind: OUTCOME_USAGE });
  // The worker's dry run at load: the update job over quern's dummy link.
  none.program.putFile('fw.X', gen);
  assert.equal(none.job(['update', '-dummy', '-image', 'fw.X']), 0, none.show());
  assert.deepEqual([none.outcome, none.events], [{ status: 0, kind: OUTCOME_OK }, [`phase ${PHASE_WRITING}`]]);
});

test('a run\'s outcome: its kind beside the exit status, and the command line\'s error line', async () => {
  const { gen } = await images();
  const short = await quern(null);
  short.program.putFile('short.bin', new Uint8Array(5));
  assert.equal(short.dotx(['convert', 'short.bin', 'short.X']), 0, short.show());
  const shortImage = short.program.takeFile('short.X');
  const cases = [
    { name: 'no port', line: null, args: ['-s', 'saved.X'], kind: OUTCOME_NO_PORT, status: 1,
      err: /^2026\/12\/16 13:00:00 open web-serial: no port chosen\n$/ },
    { name: 'silence', simArgs: ['-b', '4800'], args: ['-s', 'saved.X'], kind: OUTCOME_NO_ANSWER, status: 1,
      err: /can't find receiver\n$/ },
    { name: 'a vanished port', args: ['-f', 'fw.X'], kind: OUTCOME_DISCONNECTED, status: 1,
      failWith: (l) => (l.hostBytes > 20000 ? PORT_GONE : 0), err: /write web-serial: device disconnected\n$/ },
    { name: 'cancelled', args: ['-f', 'fw.X'], kind: OUTCOME_CANCELLED, status: 1,
      failWith: (l) => (l.hostBytes > 20000 ? PORT_CANCELLED : 0), err: /write web-serial: cancelled\n$/ },
    { name: 'a short address 0', args: ['-f', 'short.X'], kind: OUTCOME_BAD_IMAGE, status: 1,
      err: /image has only 5 bytes at address 0; programming needs at least 8\n$/ },
    { name: 'a bad option', args: ['-b', 'fast'], kind: OUTCOME_USAGE, status: 2, err: /./ },
    { name: 'dummy mode', line: null, args: ['-dummy', '-f', 'fw.X'], kind: OUTCOME_OK, status: 0, err: /^$/ },
  ];
  for (const c of cases) {
    const line = c.line === null ? null : await SimLine.start(c.simArgs);
    const q = await quern(line, { failWith: c.failWith });
    q.program.putFile('fw.X', gen);
    q.program.putFile('short.X', shortImage);
    const args = c.args.includes('-dummy') ? c.args : ['-d', 'web-serial', ...c.args];
    assert.equal(q.quern(args), c.status, `${c.name}\n${q.show()}`);
    assert.deepEqual(q.outcome, { status: c.status, kind: c.kind }, c.name);
    assert.match(q.err, c.err, c.name);
  }
});

test('the judge job\'s verdict on an image is what dotx info shows', async () => {
  const { gen } = await images();
  const q = await quern(null);
  const stale = gen.slice();
  stale[28 + 8 + 100] ^= 0xFF;
  q.program.putFile('gen.X', gen);
  q.program.putFile('stale.X', stale);
  q.program.putFile('none.bin', new Uint8Array(64));
  assert.equal(q.dotx(['convert', '-base', '0x1000', 'none.bin', 'none.X']), 0, q.show());
  q.program.putFile('short.bin', new Uint8Array(5));
  assert.equal(q.dotx(['convert', 'short.bin', 'short.X']), 0, q.show());
  q.program.putFile('text.X', utf8(':00000001FF\n'));
  // Four bytes at 01000008, which the receiver's 24-bit bus puts at 000008.
  q.program.putFile('past.hex', utf8(':020000040100F9\n:0400080001020304EA\n:00000001FF\n'));
  assert.equal(q.dotx(['convert', 'past.hex', 'past.X']), 0, q.show());
  const cases = [
    ['gen.X', { stale: 0, zero: ADDRESS_ZERO_OK, zeroBytes: 0, writable: true, past: false }, /address 0 {9}ok/],
    ['stale.X', { stale: 1, zero: ADDRESS_ZERO_OK, zeroBytes: 0, writable: false, past: false }, /checksum words {4}1 MISMATCH/],
    ['none.X', { stale: 0, zero: ADDRESS_ZERO_NONE, zeroBytes: 0, writable: true, past: false }, /address 0 {9}none/],
    ['short.X', { stale: 0, zero: ADDRESS_ZERO_SHORT, zeroBytes: 5, writable: false, past: false }, /address 0 {9}SHORT/],
    ['past.X', { stale: 0, zero: ADDRESS_ZERO_NONE, zeroBytes: 0, writable: false, past: true }, /receiver memory {3}PAST THE END/],
    ['text.X', null, null],
    ['missing.X', null, null],
  ];
  for (const [path, verdict, info] of cases) {
    q.out = '';
    q.err = '';
    q.judged = null;
    const status = q.job(['judge', '-image', path]);
    assert.deepEqual(q.judged, verdict, path);
    if (info) {
      assert.match(q.out, info, path);
      assert.deepEqual([status, q.outcome, q.events], [0, { status: 0, kind: OUTCOME_OK }, ['verdict']], path);
      const shown = q.out;
      q.out = '';
      q.dotx(['info', path]);
      assert.equal(shown, q.out, `${path}: what dotx info prints`);
    } else {
      assert.deepEqual([status, q.outcome, q.events], [1, { status: 1, kind: OUTCOME_BAD_IMAGE }, []], path);
    }
  }
  assert.match(q.err, /missing\.X: No such file or directory/);
});

test('the console: a dump, then the end of input', async () => {
  const line = await SimLine.start();
  const q = await quern(line, { consoleLines: ['d 0 10'] });
  assert.equal(q.quern(['-d', 'web-serial', '-m']), 0, q.show());
  assert.match(q.out, /enter command: d 0 10\n/);
});

test('sim.wasm answers ENQ with ACK at its user setting only', async () => {
  const line = await SimLine.start();
  assert.equal(line.status, 0, line.errors);
  line.open(38400, 8, 1, 0);
  line.write(Uint8Array.of(0x05));
  assert.deepEqual([...line.read(16, 1000)], [0x06]);
  line.close();
  line.open(9600, 8, 1, 0);
  line.write(Uint8Array.of(0x05));
  assert.equal(line.read(16, 1000).length, 0);
});

// A quick check of the two browser modules without a page or a browser:
//   node cmd/web/smoke_test.mjs build-web/site
// Node has no JavaScript Promise Integration, so every import here answers at
// once: the port is the simulated receiver of sim.wasm on a line that runs on
// a virtual clock (a read that waits moves the clock on instead of waiting).
// It runs dotx info, quern -dummy, and quern's save, write and console
// against the simulator, and checks the results and the line settings that
// the port was opened with. The page's own tests (in a real browser) are
// elsewhere; this is the core's smoke test.
import fs from 'node:fs';
import path from 'node:path';

const site = process.argv[2] ?? 'build-web/site';
const verbose = process.argv.includes('-v');
let failures = 0;

function check(ok, what, detail = '') {
  if (ok) {
    console.log(`ok    ${what}`);
  } else {
    failures++;
    console.log(`FAIL  ${what}${detail ? `\n${detail}` : ''}`);
  }
}

const enc = new TextEncoder();
const dec = new TextDecoder();
const ENOSYS = 52;

// A module with the page's calls: `quern` holds the imports of module "quern".
function instantiate(name, quern) {
  const bytes = fs.readFileSync(path.join(site, `${name}.wasm`));
  const module = new WebAssembly.Module(bytes);
  let instance;
  const wasi = {
    fd_write: () => ENOSYS,
    fd_close: () => ENOSYS,
    fd_seek: () => ENOSYS,
  };
  instance = new WebAssembly.Instance(module, { quern, wasi_snapshot_preview1: wasi });
  instance.exports._initialize();
  return instance;
}

// Memory helpers over an instance.
class Mem {
  constructor(instance) {
    this.x = instance.exports;
  }
  get u8() {
    return new Uint8Array(this.x.memory.buffer);
  }
  text(ptr, len) {
    return dec.decode(this.u8.slice(ptr, ptr + len));
  }
  put(bytes) {
    const ptr = this.x.alloc(bytes.length);
    this.u8.set(bytes, ptr);
    return ptr;
  }
  withBytes(bytes, fn) {
    const ptr = this.put(bytes);
    try {
      return fn(ptr, bytes.length);
    } finally {
      this.x.dealloc(ptr);
    }
  }
  // Calls an export that takes a command line.
  run(fn, args) {
    const block = enc.encode(args.map((a) => `${a}\0`).join(''));
    return this.withBytes(block, (ptr, len) => fn(ptr, len));
  }
  putFile(name, data) {
    const p = enc.encode(name);
    return this.withBytes(p, (pp, pl) => this.withBytes(data, (dp, dl) => this.x.file_put(pp, pl, dp, dl)));
  }
  getFile(name) {
    const p = enc.encode(name);
    return this.withBytes(p, (pp, pl) => {
      const n = this.x.file_size(pp, pl);
      if (n < 0) return null;
      const d = this.x.file_data(pp, pl);
      return this.u8.slice(d, d + n);
    });
  }
}

// The simulated receiver on a line with a virtual clock.
class SimLine {
  constructor(simArgs = []) {
    this.out = '';
    this.sim = new Mem(instantiate('sim', { output: (s, p, n) => (this.out += this.sim.text(p, n)) }));
    this.rc = this.sim.run(this.sim.x.sim_create, ['quern-sim', ...simArgs]);
    this.now = 0;
    this.queue = []; // {at, bytes}
    this.setting = null;
    this.opens = [];
    this.hostBytes = 0;
  }
  advance(ms) {
    this.now += ms;
    this.sim.x.sim_advance(this.now);
  }
  open(baud, dataBits, stopBits, parity) {
    if (this.setting) throw new Error('port_open while open');
    this.setting = { baud, parity };
    this.opens.push(`${baud}/${dataBits}${'noe'[parity]}${stopBits}`);
    return 0;
  }
  close() {
    this.setting = null;
    this.queue = [];
    return 0;
  }
  write(bytes) {
    if (!this.setting) return -1;
    this.hostBytes += bytes.length;
    const n = this.sim.withBytes(bytes, (p, l) =>
      this.sim.x.sim_feed(p, l, this.setting.baud, this.setting.parity, this.now));
    const block = this.sim.u8.slice(this.sim.x.sim_answers(), this.sim.x.sim_answers() + n);
    const view = new DataView(block.buffer);
    for (let i = 0; i < n;) {
      const delay = view.getUint32(i, true);
      const count = view.getUint32(i + 4, true);
      this.queue.push({ at: this.now + delay, bytes: block.slice(i + 8, i + 8 + count) });
      i += 8 + count;
    }
    return bytes.length;
  }
  read(cap, timeoutMs) {
    if (!this.setting) return { rc: -1 };
    const first = this.queue[0];
    if (!first || first.at > this.now + timeoutMs) {
      this.advance(timeoutMs);
      return { rc: 0 };
    }
    if (first.at > this.now) this.advance(first.at - this.now);
    const take = first.bytes.slice(0, cap);
    first.bytes = first.bytes.slice(take.length);
    if (first.bytes.length === 0) this.queue.shift();
    return { rc: take.length, bytes: take };
  }
}

// quern.wasm with its output collected and its port on `line` (or none).
function quernModule(line, consoleLines = []) {
  const state = { out: '', err: '', lastError: '' };
  let mem;
  const imports = {
    port_open: (b, d, s, p) => {
      if (!line) {
        state.lastError = 'no port chosen';
        return -1;
      }
      return line.open(b, d, s, p);
    },
    port_read: (ptr, cap, timeout) => {
      const r = line.read(cap, timeout);
      if (r.rc > 0) mem.u8.set(r.bytes, ptr);
      return r.rc;
    },
    port_write: (ptr, len) => line.write(mem.u8.slice(ptr, ptr + len)),
    port_close: () => (line ? line.close() : 0),
    port_error: (ptr, cap) => {
      const t = enc.encode(state.lastError);
      mem.u8.set(t.slice(0, cap), ptr);
      return t.length;
    },
    sleep_ms: (ms) => line && line.advance(ms),
    now_ms: () => Date.UTC(2026, 11, 16, 12, 0, 0) + (line ? line.now : 0),
    local_offset_min: () => 60,
    output: (stream, ptr, len) => {
      const t = mem.text(ptr, len);
      if (stream === 1) state.out += t;
      else state.err += t;
    },
    read_line: (pptr, plen, buf, cap) => {
      state.out += mem.text(pptr, plen);
      if (consoleLines.length === 0) return -1;
      const l = enc.encode(consoleLines.shift());
      state.out += `${dec.decode(l)}\n`;
      mem.u8.set(l.slice(0, cap), buf);
      return Math.min(l.length, cap);
    },
  };
  mem = new Mem(instantiate('quern', imports));
  mem.state = state;
  return mem;
}

function equalBytes(a, b) {
  return a && b && a.length === b.length && a.every((v, i) => v === b[i]);
}

function show(q) {
  if (verbose) console.log(q.state.out + q.state.err);
  return `--- stdout\n${q.state.out}--- stderr\n${q.state.err}`;
}

// 1. The simulator's generated firmware, saved as a .X.
const first = new SimLine();
check(first.rc === 0, 'sim_create with no options', first.out);
const nameBytes = enc.encode('gen.X');
const saveRc = first.sim.withBytes(nameBytes, (p, l) => first.sim.x.sim_save(p, l));
const gen = first.sim.getFile('gen.X');
check(saveRc === 0 && gen && gen.length > 0x50000, `sim_save gives the generated firmware (${gen?.length} bytes)`);

// 2. dotx info on those bytes.
{
  const q = quernModule(null);
  q.putFile('fw.X', gen);
  const rc = q.run(q.x.dotx_run, ['dotx', 'info', 'fw.X']);
  check(rc === 0 && q.state.out.includes('00000000') && q.state.err === '', 'dotx info fw.X', show(q));
  q.state.out = '';
  q.state.err = '';
  const missing = q.run(q.x.dotx_run, ['dotx', 'info', 'none.X']);
  check(missing === 1 && q.state.err.includes('none.X: No such file or directory'),
    'dotx info of a missing file fails with the command line text', show(q));
}

// 3. quern -dummy -f: no port at all.
{
  const q = quernModule(null);
  q.putFile('fw.X', gen);
  const rc = q.run(q.x.quern_run, ['quern', '-dummy', '-f', 'fw.X']);
  check(rc === 0 && q.state.out.includes('bytes written'), 'quern -dummy -f fw.X', show(q));
}

// 4. No port chosen: the fatal report names the device and the reason.
{
  const q = quernModule(null);
  const rc = q.run(q.x.quern_run, ['quern', '-d', 'web-serial', '-s', 'saved.X']);
  check(rc === 1 && /^2026\/12\/16 13:00:00 open web-serial: no port chosen\n$/m.test(q.state.err),
    'no port: "open web-serial: no port chosen" in local time', show(q));
}

// 5. Save against the simulator: the file equals the simulator's firmware.
{
  const line = new SimLine();
  const q = quernModule(line);
  const rc = q.run(q.x.quern_run, ['quern', '-d', 'web-serial', '-s', 'saved.X']);
  const saved = q.getFile('saved.X');
  check(rc === 0 && saved, `quern -s saved.X against sim.wasm (${line.now} virtual ms)`, show(q));
  q.putFile('gen.X', gen);
  q.state.out = '';
  // quern -s also saves the chip-select registers; the code is the same.
  q.run(q.x.dotx_run, ['dotx', 'diff', 'saved.X', 'gen.X']);
  check(q.state.out.includes(': 0 bytes differ, 6 only in saved.X, 0 only in gen.X'),
    'the saved image holds the simulator\'s firmware', show(q));
  check(line.opens[0] === '38400/8n1' && line.opens.includes('9600/8n1') && line.opens.includes('38400/8o1'),
    `the port was opened at the user setting, then 9600 none, then 38400 odd: ${line.opens.join(' ')}`);
  check(line.setting === null, 'the port is closed at the end of the run');
}

// 6. Write against the simulator: memory equals the image afterwards. The
// image is the firmware with two 32-bit words of one record swapped (the
// record's and the segment's checksums stay right).
{
  const conv = quernModule(null);
  conv.putFile('gen.X', gen);
  check(conv.run(conv.x.dotx_run, ['dotx', 'convert', 'gen.X', 'gen.hex']) === 0, 'dotx convert gen.X gen.hex', show(conv));
  const lines = dec.decode(conv.getFile('gen.hex')).split('\n');
  let swapped = false;
  for (let i = 100; i < lines.length && !swapped; i++) {
    const l = lines[i];
    if (!l.startsWith(':') || l.slice(7, 9) !== '00' || parseInt(l.slice(1, 3), 16) < 8) continue;
    const w0 = l.slice(9, 17);
    const w1 = l.slice(17, 25);
    if (w0 === w1) continue;
    lines[i] = l.slice(0, 9) + w1 + w0 + l.slice(25);
    swapped = true;
  }
  check(swapped, 'an image that differs from the simulator\'s firmware');
  conv.putFile('new.hex', enc.encode(lines.join('\n')));
  check(conv.run(conv.x.dotx_run, ['dotx', 'convert', 'new.hex', 'new.X']) === 0, 'dotx convert new.hex new.X', show(conv));
  const image = conv.getFile('new.X');

  const line = new SimLine();
  const q = quernModule(line);
  q.putFile('new.X', image);
  const rc = q.run(q.x.quern_run, ['quern', '-d', 'web-serial', '-f', 'new.X']);
  check(rc === 0 && q.state.out.includes('bytes written'), `quern -f new.X against sim.wasm (${line.now} virtual ms)`, show(q));
  const after = line.sim.withBytes(enc.encode('after.X'), (p, l) => line.sim.x.sim_save(p, l));
  q.putFile('after.X', line.sim.getFile('after.X'));
  q.state.out = '';
  const same = q.run(q.x.dotx_run, ['dotx', 'diff', 'after.X', 'new.X']);
  check(after === 0 && same === 0, 'the simulator\'s memory equals the written image', show(q));
}

// 7. The console: a dump, then end of input.
{
  const line = new SimLine();
  const q = quernModule(line, ['d 0 10']);
  const rc = q.run(q.x.quern_run, ['quern', '-d', 'web-serial', '-m']);
  check(rc === 0 && q.state.out.includes('enter command: d 0 10\n'), 'quern -m with a dump', show(q));
}

// 8. The port vanishes mid-write: the command line's error line.
{
  const line = new SimLine();
  const q = quernModule(line);
  q.putFile('fw.X', gen);
  const write = line.write.bind(line);
  line.write = (bytes) => (line.hostBytes > 20000 ? -2 : write(bytes));
  const rc = q.run(q.x.quern_run, ['quern', '-d', 'web-serial', '-f', 'fw.X']);
  check(rc === 1 && /write web-serial: device disconnected\n$/.test(q.state.err), 'a vanished port: "device disconnected"', show(q));
}

// 9. The simulator answers ENQ with ACK at its user setting only.
{
  const line = new SimLine();
  line.open(38400, 8, 1, 0);
  line.write(Uint8Array.of(0x05));
  const r = line.read(16, 1000);
  check(r.rc === 1 && r.bytes[0] === 0x06, 'sim.wasm answers ENQ with ACK');
  line.close();
  line.open(9600, 8, 1, 0);
  line.write(Uint8Array.of(0x05));
  check(line.read(16, 1000).rc === 0, 'sim.wasm does not hear ENQ at another rate');
}

console.log(failures === 0 ? 'web smoke test: all passed' : `web smoke test: ${failures} failed`);
process.exit(failures === 0 ? 0 : 1);

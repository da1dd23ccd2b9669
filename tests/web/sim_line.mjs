// The simulated receiver of sim.wasm on a line with a virtual clock, for the
// page's tests in Node: quern.wasm's port imports (base/web_imports.h) answer
// at once, and a read that waits moves the clock on instead of waiting (Node
// has no JavaScript Promise Integration).
//
// It is the line of the page's simulated receiver (web/sim_worker.js and
// web/line.js) with the clock made virtual, and it holds no line model of
// its own: sim.wasm gives the wire time of a byte (sim_wire_us) and decides
// which bytes the receiver hears (sim_feed takes the exact setting the port
// was opened with). A write goes on the wire when it is written, or when the
// bytes before it are through; sim.wasm gets it when its last byte arrives.
// An answer starts after the delay sim.wasm asks for, once the wire back is
// free, and is readable when its last byte has arrived. Closing the port
// loses what has not been read. Beyond the page's worker, a replayed device
// that vanished (sim_hung_up) takes the port with it once the bytes it sent
// before are read: reads, writes and opens then fail as for an unplugged
// port. A second open without a close fails the test.
//
// Environment: QUERN_WEB_BUILD (default build-web): sim.wasm is the test
// site's.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { PORT_FAILED, PORT_GONE } from '../../web/codes.js';
import { WasmProgram, decodeAnswers } from '../../web/wasm_module.js';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const site = join(resolve(root, process.env.QUERN_WEB_BUILD ?? 'build-web'), 'site-test');
let compiled = null;

export class SimLine {
  // args: quern-sim's command line after its name
  // (-replay session.trace -speed 0, -firmware small.X, -b 4800, ...).
  // files: {name: bytes} put into sim.wasm's file store before it starts.
  // The start's exit status is in status, its error lines in errors.
  static async start(args = [], { files = {} } = {}) {
    compiled ??= WebAssembly.compile(readFileSync(join(site, 'sim.wasm')));
    const line = new SimLine();
    line.sim = await WasmProgram.start(await compiled, { output: (_s, p, n) => { line.errors += line.sim.text(p, n); } });
    for (const [name, bytes] of Object.entries(files)) line.sim.putFile(name, bytes);
    line.status = line.sim.run(line.sim.exports.sim_create, ['quern-sim', ...args]);
    return line;
  }

  errors = '';
  now = 0;          // the virtual clock, in ms since the start
  queue = [];       // answers not yet read: {at, bytes}, at when the last byte arrives
  setting = null;   // {baud, dataBits, stopBits, parity} while the port is open
  opens = [];       // every open's setting: '38400/8o1'
  hostBytes = 0;    // bytes the host has written
  gone = false;     // the device vanished
  #hangingUp = false;
  #txFree = 0;      // when the wire to the receiver is free
  #rxFree = 0;      // and the wire back

  advance(ms) {
    this.now += ms;
    this.sim.exports.sim_advance(this.now);
  }

  open(baud, dataBits, stopBits, parity) {
    if (this.gone) return PORT_GONE;
    assert.equal(this.setting, null, 'port_open while open');
    this.setting = { baud, dataBits, stopBits, parity };
    this.opens.push(`${baud}/${dataBits}${'noe'[parity]}${stopBits}`);
    return 0;
  }

  close() {
    this.setting = null;
    this.queue = [];
    return 0;
  }

  write(bytes) {
    if (this.gone) return PORT_GONE;
    if (!this.setting) return PORT_FAILED;
    const { baud, dataBits, stopBits, parity } = this.setting;
    const x = this.sim.exports;
    const wireMs = (n) => x.sim_wire_us(n, baud, dataBits, stopBits, parity) / 1000;
    this.hostBytes += bytes.length;
    const arrival = Math.max(this.now, this.#txFree) + wireMs(bytes.length);
    this.#txFree = arrival;
    const n = this.sim.withBytes(bytes, (p, l) => x.sim_feed(p, l, baud, parity, dataBits, stopBits, arrival));
    for (const { delay, bytes: answer } of decodeAnswers(x.memory, x.sim_answers(), n)) {
      const done = Math.max(arrival + delay, this.#rxFree) + wireMs(answer.length);
      this.#rxFree = done;
      this.queue.push({ at: done, bytes: answer });
    }
    if (x.sim_hung_up()) this.#hangingUp = true;
    return bytes.length;
  }

  // Up to cap bytes of the first answer, once it has arrived; none after
  // timeoutMs of silence.
  read(cap, timeoutMs) {
    if (!this.setting) return PORT_FAILED;
    const first = this.queue[0];
    if (!first && this.#hangingUp) this.gone = true;
    if (this.gone) return PORT_GONE;
    if (!first || first.at > this.now + timeoutMs) {
      this.advance(timeoutMs);
      return new Uint8Array(0);
    }
    if (first.at > this.now) this.advance(first.at - this.now);
    const take = first.bytes.slice(0, cap);
    first.bytes = first.bytes.slice(take.length);
    if (first.bytes.length === 0) this.queue.shift();
    return take;
  }

  // The simulated receiver's code segments as a .X (quern-sim -save).
  saved(path = 'saved.X') {
    assert.equal(this.sim.withText(path, (p, n) => this.sim.exports.sim_save(p, n)), 0, this.errors);
    return this.sim.takeFile(path);
  }
}

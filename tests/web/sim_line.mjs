// The simulated receiver of sim.wasm on a line with a virtual clock, for the
// page's tests in Node: quern.wasm's port imports (base/web_imports.h) answer
// at once, and a read that waits moves the clock on instead of waiting (Node
// has no JavaScript Promise Integration).
//
// The line's queueing is the page's own (web/sim_wire.js, which the page's
// simulated receiver uses on the real clock): sim.wasm gets a write when its
// last byte arrives, an answer is readable once its last byte has arrived,
// and a replayed device that vanished (sim_hung_up) takes the port with it
// once the bytes it sent before are read: reads, writes and opens then fail
// as for an unplugged port. Reads take what has arrived as the page's line
// does (web/line.js), across answers. Closing the port loses what has not
// been read. A second open without a close fails the test.
//
// Environment: QUERN_WEB_BUILD (default build-web): sim.wasm is the test
// site's.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { PORT_FAILED, PORT_GONE } from '../../web/codes.js';
import { takeArrived } from '../../web/line.js';
import { SimWire } from '../../web/sim_wire.js';
import { WasmProgram } from '../../web/wasm_module.js';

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
    line.wire = new SimWire(line.sim);
    return line;
  }

  errors = '';
  now = 0;          // the virtual clock, in ms since the start
  queue = [];       // answers not yet read: {at, bytes}, at when the last byte arrives
  opens = [];       // every open's setting: '38400/8o1'
  hostBytes = 0;    // bytes the host has written
  gone = false;     // the device vanished
  wire = null;      // the line's queueing (web/sim_wire.js)

  // {baud, dataBits, stopBits, parity} while the port is open
  get setting() { return this.wire.setting; }

  advance(ms) {
    this.now += ms;
    this.wire.advance(this.now);
  }

  open(baud, dataBits, stopBits, parity) {
    if (this.gone || this.wire.goneBy(this.now)) return this.#vanish();
    assert.equal(this.setting, null, 'port_open while open');
    this.wire.open({ baud, dataBits, stopBits, parity });
    this.opens.push(`${baud}/${dataBits}${'noe'[parity]}${stopBits}`);
    return 0;
  }

  close() {
    this.wire.close();
    this.queue = [];
    return 0;
  }

  write(bytes) {
    if (this.gone || this.wire.goneBy(this.now)) return this.#vanish();
    if (!this.setting) return PORT_FAILED;
    this.hostBytes += bytes.length;
    this.queue.push(...this.wire.write(bytes, this.now, this.now));
    return bytes.length;
  }

  // Up to cap bytes of what has arrived, once the first answer has; none
  // after timeoutMs of silence.
  read(cap, timeoutMs) {
    if (!this.setting) return PORT_FAILED;
    if (this.gone || (this.wire.goneBy(this.now) && !this.#ready())) return this.#vanish();
    const first = this.queue[0];
    const end = this.now + timeoutMs;
    if (!first || first.at > end) {
      // Silence; the line may go meanwhile.
      const gone = this.wire.goneAt;
      if (gone !== null && gone <= end && !first) {
        this.advance(Math.max(0, gone - this.now));
        return this.#vanish();
      }
      this.advance(timeoutMs);
      return new Uint8Array(0);
    }
    if (first.at > this.now) this.advance(first.at - this.now);
    return takeArrived(this.queue, this.now, cap);
  }

  #ready() {
    return this.queue.length > 0 && this.queue[0].at <= this.now;
  }

  #vanish() {
    this.gone = true;
    return PORT_GONE;
  }

  // The simulated receiver's code segments as a .X (quern-sim -save).
  saved(path = 'saved.X') {
    assert.equal(this.sim.withText(path, (p, n) => this.sim.exports.sim_save(p, n)), 0, this.errors);
    return this.sim.takeFile(path);
  }
}

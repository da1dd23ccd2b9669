// The simulated receiver's line, as time goes on it: when the host's bytes
// reach the receiver, when its answers are back, the receiver's timed events
// (the reboot), and a replayed device that vanished. One queueing for the
// page's simulated receiver (sim_worker.js, on the real clock with its
// timers) and the Node tests' line (tests/web/sim_line.mjs, on a virtual
// clock): it keeps no clock and sets no timer; every call is given the time.
//
// sim.wasm holds the line model (sim/line_model.h): the wire time of a byte
// (sim_wire_us) and which bytes the receiver hears (sim_feed takes the exact
// setting the port was opened with). A write goes on the wire when it was
// sent (never later than it is handed here), or when the bytes before it are
// through; the receiver is fed it when its last byte arrives. An answer
// starts after the delay the receiver asks for, once the wire back is free,
// and is readable when its last byte has arrived (its time, at). With
// pacing off, bytes take no time on the wire (quern-sim without -pace).
//
// A replayed device that vanished (sim_hung_up) hears nothing more, and the
// line is gone once the answers it sent before have arrived (goneAt): from
// then on, once those are read, the line fails as an unplugged port does.
//
// Times are milliseconds on the caller's clock; the receiver's own clock
// starts at zero (the clock's time when it started) and never goes back.

import { decodeAnswers } from './wasm_module.js';

export class SimWire {
  #sim;             // sim.wasm's WasmProgram
  #x;               // its exports
  #pace;
  #zero;
  #engine = 0;      // the receiver's time of its last feed or advance
  #txFree;          // when the wire to the receiver is free
  #rxFree;          // and the wire back
  setting = null;   // {baud, dataBits, stopBits, parity} while the port is open
  goneAt = null;    // when the line is gone (the device vanished), or null

  // sim: sim.wasm's WasmProgram, after sim_create. zero: the clock's time
  // at which the receiver started.
  constructor(sim, { pace = true, zero = 0 } = {}) {
    this.#sim = sim;
    this.#x = sim.exports;
    this.#pace = pace;
    this.#zero = zero;
    this.#txFree = this.#rxFree = zero;
  }

  open(setting) {
    this.setting = { baud: setting.baud, dataBits: setting.dataBits, stopBits: setting.stopBits, parity: setting.parity };
  }

  close() {
    this.setting = null;
  }

  // Whether the line is gone by time now.
  goneBy(now) {
    return this.goneAt !== null && now >= this.goneAt;
  }

  // The host wrote bytes at time sentAt, handed here at time now (port
  // open). The receiver's answers: [{bytes, at}], at when the last byte is
  // back. None once the device has vanished.
  write(bytes, sentAt, now) {
    if (this.goneAt !== null) return [];
    const s = this.setting;
    const x = this.#x;
    const arrival = Math.max(Math.min(now, sentAt), this.#txFree) + this.#wireMs(bytes.length);
    this.#txFree = arrival;
    const length = this.#sim.withBytes(bytes, (p, n) =>
      x.sim_feed(p, n, s.baud, s.parity, s.dataBits, s.stopBits, this.#engineTime(arrival)));
    const answers = [];
    for (const answer of decodeAnswers(x.memory, x.sim_answers(), length)) {
      const at = Math.max(arrival + answer.delay, this.#rxFree) + this.#wireMs(answer.bytes.length);
      this.#rxFree = at;
      answers.push({ bytes: answer.bytes, at });
    }
    this.#checkHangUp(arrival);
    return answers;
  }

  // Lets the receiver's timed events due by time now happen.
  advance(now) {
    this.#x.sim_advance(this.#engineTime(now));
    this.#checkHangUp(now);
  }

  #checkHangUp(t) {
    if (this.goneAt === null && this.#x.sim_hung_up()) this.goneAt = Math.max(t, this.#rxFree);
  }

  #wireMs(count) {
    if (!this.#pace) return 0;
    const s = this.setting;
    return this.#x.sim_wire_us(count, s.baud, s.dataBits, s.stopBits, s.parity) / 1000;
  }

  #engineTime(t) {
    this.#engine = Math.max(this.#engine, t - this.#zero);
    return this.#engine;
  }
}

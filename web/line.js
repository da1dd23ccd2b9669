// The serial line as the core sees it, inside the core's worker: the port
// calls of base/web_imports.h over a MessagePort to the transport that holds
// the port (the page's Web Serial port, or the simulated receiver's worker).
//
// Everything that waits on the line waits here, on the worker's clock: a
// read's time-out, and bytes that are still on the wire. The page's main
// thread, slowed down in a hidden tab, paces nothing.
//
// The line protocol (both transports speak it):
//   core -> transport  {op: 'open', id, baud, dataBits, stopBits, parity}
//                      {op: 'write', id, bytes, at}   at: when it was sent
//                      {op: 'close', id}
//   transport -> core  {op: 'done', id, result, error}  a call's result: >= 0,
//                                        or a port code with its reason
//                      {op: 'data', gen, bytes, at}  received bytes of the open
//                                        whose id is gen, readable from time at
//                                        (0: at once)
//                      {op: 'gone'}      the port vanished
//                      {op: 'offer', info}  the worker may serve the port
//                                        itself (serial_transport.js)
//                      {op: 'detach'}    the page chose another port
//   core -> transport  {op: 'taken'} | {op: 'declined'}  the answer to an
//                                        offer, before any call
// Times are absolute milliseconds (performance.timeOrigin + performance.now()).

import { PORT_CANCELLED, PORT_FAILED, PORT_GONE, PORT_NONE } from './codes.js';

const GONE = 'device disconnected';
// The most that a read waits for bytes on the wire without yielding (ms).
const MAX_MARGIN_MS = 8;

export const wallNow = () => performance.timeOrigin + performance.now();

// Takes from `queue` (chunks {at, bytes} in the order they arrive) the
// bytes that have arrived by `now`, up to cap, as one array; a chunk read in
// part keeps its rest at the queue's head.
export function takeArrived(queue, now, cap) {
  const parts = [];
  let n = 0;
  while (n < cap && queue.length && queue[0].at <= now) {
    const chunk = queue[0];
    const count = Math.min(chunk.bytes.length, cap - n);
    parts.push(chunk.bytes.subarray(0, count));
    n += count;
    if (count === chunk.bytes.length) queue.shift();
    else chunk.bytes = chunk.bytes.subarray(count);
  }
  const out = new Uint8Array(n);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export class Line {
  #port;
  #calls = new Map();
  #nextId = 1;
  #gen = 0;          // id of the current open, 0 while closed
  #gone = false;
  #cancelled = false;
  #queue = [];       // {bytes, at} not yet read
  #wake = null;      // resolves a waiting read
  #late = 1;         // how late a timer fired, on average (ms)
  #margin = 3;       // how much earlier than a due time a timer is set (ms)

  error = '';        // the reason of the last failed call

  #adopt;            // (info) => {link, detach} | null: serves an offer here
  #deciding = null;  // an offer being answered: calls wait for it
  #used = false;     // a call has gone to the offering transport
  #detachTaken = null;

  // port: the MessagePort to the transport, or null (no port chosen). take:
  // what serves an offered port in this worker (takeSerialPort), or null.
  constructor(port, take = null) {
    this.#port = port;
    this.#adopt = take;
    if (port) port.onmessage = ({ data }) => this.#onMessage(data);
  }

  // Stops a port this line took over (the page chose another).
  detach() {
    const detach = this.#detachTaken;
    this.#detachTaken = null;
    detach?.();
  }

  // Cancel: the pending call (or the next one) and every later one fail with
  // "cancelled", until the next run's reset().
  cancel() {
    this.#cancelled = true;
    this.#wakeUp();
  }

  reset() {
    this.#cancelled = false;
    this.error = '';
  }

  get isGone() { return this.#gone; }

  async open(baud, dataBits, stopBits, parity) {
    if (!this.#port) return this.#fail(PORT_NONE, 'no port chosen');
    if (this.#cancelled) return this.#fail(PORT_CANCELLED, 'cancelled');
    if (this.#gen) await this.close();
    const id = this.#nextId++;
    this.#queue = [];
    const { result, error } = await this.#call({ op: 'open', id, baud, dataBits, stopBits, parity });
    if (result < 0) {
      if (result === PORT_GONE) this.#gone = true;
      return this.#fail(result, error);
    }
    this.#gone = false;
    this.#gen = id;
    return 0;
  }

  // Up to cap bytes; 0 bytes (an empty array) after timeoutMs of silence.
  async read(cap, timeoutMs) {
    const check = this.#check();
    if (check) return check;
    const deadline = performance.now() + timeoutMs;
    for (;;) {
      const got = takeArrived(this.#queue, wallNow(), cap);
      if (got.length) return got;
      const failed = this.#check();
      if (failed) return failed;
      const left = deadline - performance.now();
      if (left <= 0) return got;
      const next = this.#queue[0];
      const due = next ? next.at - wallNow() : Infinity;
      if (due <= left) await this.#until(next.at);
      else await this.#sleep(left);
    }
  }

  async write(bytes) {
    const check = this.#check();
    if (check) return check;
    const { result, error } = await this.#call({ op: 'write', id: this.#nextId++, bytes, at: wallNow() }, [bytes.buffer]);
    if (this.#cancelled) return this.#fail(PORT_CANCELLED, 'cancelled');
    if (result < 0) {
      if (result === PORT_GONE) this.#gone = true;
      return this.#fail(result, error);
    }
    return result;
  }

  async close() {
    if (!this.#gen) return this.#gone ? this.#fail(PORT_GONE, GONE) : 0;
    this.#gen = 0;
    this.#queue = [];
    this.#wakeUp();
    const { result, error } = await this.#call({ op: 'close', id: this.#nextId++ });
    if (this.#gone) return this.#fail(PORT_GONE, GONE);
    return result < 0 ? this.#fail(result, error) : 0;
  }

  #fail(code, reason) {
    this.error = reason;
    return code;
  }

  #check() {
    if (this.#cancelled) return this.#fail(PORT_CANCELLED, 'cancelled');
    if (this.#gone && !this.#ready()) return this.#fail(PORT_GONE, GONE);
    if (!this.#gen) return this.#fail(PORT_FAILED, 'port not open');
    return 0;
  }

  #ready() {
    return this.#queue.length > 0 && this.#queue[0].at <= wallNow();
  }

  // Resolves true after ms, or false as soon as #wakeUp() is called.
  #sleep(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.#wake = null;
        resolve(true);
      }, Math.max(0, Math.ceil(ms)));
      this.#wake = () => {
        clearTimeout(timer);
        this.#wake = null;
        resolve(false);
      };
    });
  }

  // Waits until time at (bytes still on the wire arrive then), or less when
  // #wakeUp() is called. A timer fires late by a few milliseconds (Firefox's
  // by about two), and on a paced line every record's answer would lose
  // that (some 5 % of a write's time): the timer is set to fire early by
  // about twice how late the last ones fired, and the rest, a few
  // milliseconds at most, is waited out here without yielding.
  async #until(at) {
    const early = Math.floor(at - wallNow() - this.#margin);
    if (early > 0) {
      const planned = wallNow() + early;
      if (!(await this.#sleep(early))) return;
      const late = Math.max(0, wallNow() - planned);
      this.#late += (late - this.#late) / 8;
      this.#margin = Math.min(MAX_MARGIN_MS, 1 + 2 * this.#late);
    }
    while (wallNow() < at) { /* the last moment before the bytes arrive */ }
  }

  #wakeUp() {
    this.#wake?.();
  }

  async #call(message, transfer = []) {
    if (this.#deciding) await this.#deciding;
    this.#used = true;
    return new Promise((resolve) => {
      this.#calls.set(message.id, resolve);
      this.#port.postMessage(message, transfer);
    });
  }

  // Takes the offered port over when this worker can serve it and no call
  // has gone to the offering transport yet; tells the transport either way.
  async #answerOffer(info) {
    const offering = this.#port;
    let taken = null;
    if (this.#adopt && !this.#used) {
      try {
        taken = await this.#adopt(info);
      } catch {
        taken = null;
      }
    }
    if (taken && !this.#used && this.#port === offering) {
      this.#port = taken.link;
      this.#port.onmessage = ({ data }) => this.#onMessage(data);
      this.#detachTaken = taken.detach;
      offering.postMessage({ op: 'taken' });
    } else {
      taken?.detach();
      offering.postMessage({ op: 'declined' });
    }
    this.#deciding = null;
  }

  #onMessage(data) {
    switch (data.op) {
      case 'done':
        this.#calls.get(data.id)?.(data);
        this.#calls.delete(data.id);
        break;
      case 'data':
        if (data.gen !== this.#gen) break;  // for a port closed since: lost
        this.#queue.push({ bytes: data.bytes, at: data.at });
        this.#wakeUp();
        break;
      case 'gone':
        this.#gone = true;
        this.#wakeUp();
        break;
      case 'offer':
        if (!this.#deciding) this.#deciding = this.#answerOffer(data.info);
        break;
      case 'detach':
        this.detach();
        break;
      default:
        break;
    }
  }
}

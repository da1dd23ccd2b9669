// A Web Serial port as the core's line: serves the line protocol of line.js
// (in the core's worker) over a MessagePort, for the one SerialPort the user
// granted with Connect (or a stand-in of the same shape in the tests).
//
// The port is chosen on the page's main thread: navigator.serial.requestPort()
// needs the person's click there, and a SerialPort cannot be handed to a
// worker. Where the worker has a navigator.serial of its own (Chromium), it
// takes the port over: the transport offers the port's identity first
// ('offer'), and a worker whose getPorts() grants exactly one port of that
// identity serves the line with a SerialTransport of its own ('taken'), so
// that each exchange no longer crosses to the main thread and back (under
// an emulator those two hops cost about 5 ms an exchange); otherwise ('declined',
// in Firefox and with a stand-in) this object serves it. Nothing on the
// line's path waits on a timer: Web Serial settles its promises also in a
// hidden tab, and the time-outs live in the worker.
//
// Web Serial changes a line setting only by close() and open() again; the
// core does exactly that, and the grant stays with this object. While the
// port is open a pump reads port.readable and posts every chunk at once.
//
// Read errors. A parity, framing, break or overrun error (ParityError,
// FramingError, BreakError, BufferOverrunError) is line noise, as on a
// terminal: the chunk it came with is lost, the port gives a new readable
// stream, and the pump goes on with a new reader. The core then hears an
// answer with bytes missing: the monitor's framing finds it short or
// wrong, the exchange fails after the one-second silence, and the chunk is
// asked for again (up to three attempts, each retry printed as
// "CmdReadMemory: read failed: ... Retrying." or its write form), so a save
// or a write loses nothing. Any other read error ("NetworkError: The device
// has been lost.") or a readable stream that ends means the device has gone.
//
// A pulled adapter (as Chromium does it): the pending read rejects with
// "The device has been lost.", the port's `disconnect` follows about 95 ms
// later, and writes after the pull still resolve (only writer.close()
// rejects). So the pull is noticed by the read and by the event, never by
// waiting for a write to fail: the line is told ('gone'), and every call
// fails with "device disconnected" (the core's words) until another port
// is taken. This port object never opens again; a replugged adapter is a
// new SerialPort (port_watch.js takes it back).
//
// A failed open. Chromium says "Failed to open serial port." (NetworkError)
// both for a port that another program holds and for a device that has just
// gone. A port that is no longer connected, or whose `disconnect` comes
// within kDisconnectGraceMs of the failure, has vanished ("device
// disconnected"); otherwise it is busy ("port in use"). Only that failing
// open waits on the timer.

import { PORT_CANCELLED, PORT_FAILED, PORT_GONE, PORT_REFUSED } from './codes.js';

const PARITY_NAMES = ['none', 'odd', 'even'];
const GONE = 'device disconnected';

// How long a failed open waits for the port's `disconnect` (measured about
// 95 ms after the device went) before it calls the port busy.
export const kDisconnectGraceMs = 300;

// Errors of reader.read() after which the port gives a new readable stream.
const LINE_NOISE = new Set(['ParityError', 'FramingError', 'BreakError', 'BufferOverrunError']);

// A failed port.open() as a port code and the reason the core prints;
// vanished(): whether the device has gone (see above).
async function openFailure(e, vanished) {
  if (e?.name === 'NotFoundError') return [PORT_GONE, GONE];
  // InvalidStateError: already open; SecurityError: not allowed.
  if (e?.name === 'InvalidStateError' || e?.name === 'SecurityError') return [PORT_REFUSED, 'port in use'];
  // NetworkError: "Failed to open serial port.": busy, or just gone.
  if (e?.name === 'NetworkError') return (await vanished()) ? [PORT_GONE, GONE] : [PORT_REFUSED, 'port in use'];
  return [PORT_FAILED, e?.message || String(e)];
}

// The port's identity, by which the core's worker finds the same port among
// those its own navigator.serial grants (see takeSerialPort).
function offerInfo(port) {
  const { usbVendorId, usbProductId } = port.getInfo?.() ?? {};
  return { usbVendorId, usbProductId };
}

// In the core's worker: the worker's own SerialPort of the port offered with
// `info`, served by a SerialTransport of the worker, when the worker's
// navigator.serial grants exactly one port of that identity; else null.
// Resolves to {link, detach}: the MessagePort to the line, and what stops
// serving.
//
// Only Chromium's worker takes it (its navigator has userAgentData): its
// Web Serial in a worker was tried with a real driver, a pull, a replug
// and a port vanishing at open. Firefox's worker has a navigator.serial
// too, but a pull of its test port during a run, with the port held by
// the worker, did not end the run with "device disconnected" when tried,
// so Firefox keeps the main thread's transport.
// serial and chromium: the worker's, unless a test gives its own.
export async function takeSerialPort(info, { serial = globalThis.navigator?.serial,
                                             chromium = Boolean(globalThis.navigator?.userAgentData) } = {}) {
  if (typeof serial?.getPorts !== 'function' || !chromium) return null;
  let ports;
  try {
    ports = await serial.getPorts();
  } catch {
    return null;
  }
  const same = ports.filter((p) => {
    const mine = offerInfo(p);
    return mine.usbVendorId === info?.usbVendorId && mine.usbProductId === info?.usbProductId;
  });
  if (same.length !== 1) return null;
  const [ours, theirs] = directLink();
  const transport = new SerialTransport(same[0], ours, { offer: false });
  return { link: theirs, detach: () => transport.detach() };
}

// Two ends of a line within one thread: what one end posts reaches the
// other's onmessage in order, as a microtask. A MessageChannel would do the
// same with a task each way, which under an emulator cost about 2 ms an
// exchange.
function directLink() {
  const end = () => ({
    onmessage: null,
    closed: false,
    postMessage(data) {
      queueMicrotask(() => {
        if (!this.closed && !this.other.closed) this.other.onmessage?.({ data });
      });
    },
    close() { this.closed = true; },
  });
  const a = end();
  const b = end();
  a.other = b;
  b.other = a;
  return [a, b];
}

export class SerialTransport {
  #port;
  #link;             // the MessagePort to the core's line
  #open = false;
  #gen = 0;
  #gone = false;
  #reader = null;
  #writer = null;
  #pump = null;
  #onDisconnect;
  #disconnected = false;  // the port's `disconnect` has fired
  #onEvent = null;         // wakes a failed open that waits for it

  sent = 0;          // bytes written since the transport was made
  noise = 0;         // reads that failed with line noise (bytes lost)

  // link: the MessagePort whose other end the core's worker holds. offer:
  // whether the worker may take the port over (see offerInfo).
  constructor(port, link, { offer = true } = {}) {
    this.#port = port;
    this.#link = link;
    link.onmessage = ({ data }) => this.#serve(data);
    if (offer) link.postMessage({ op: 'offer', info: offerInfo(port) });
    this.#onDisconnect = () => {
      this.#disconnected = true;
      this.#onEvent?.();
      this.#vanish();
    };
    port.addEventListener?.('disconnect', this.#onDisconnect);
  }

  get port() { return this.#port; }
  get isGone() { return this.#gone; }

  // Stops serving (the page chose another port).
  detach() {
    this.#port.removeEventListener?.('disconnect', this.#onDisconnect);
    this.#link.postMessage({ op: 'detach' });
    this.#link.close();
    if (this.#open) this.#shut();
  }

  async #serve(message) {
    if (message.op === 'taken' || message.op === 'declined') return;
    let answer;
    try {
      answer = await this.#call(message);
    } catch (e) {
      answer = { result: PORT_FAILED, error: e?.message || String(e) };
    }
    this.#link.postMessage({ op: 'done', id: message.id, ...answer });
  }

  async #call(m) {
    switch (m.op) {
      case 'open': return this.#openPort(m);
      case 'write': return this.#write(m.bytes);
      case 'close':
        if (this.#open) await this.#shut();
        return this.#gone ? { result: PORT_GONE, error: GONE } : { result: 0 };
      default: return { result: PORT_FAILED, error: `unknown call ${m.op}` };
    }
  }

  async #openPort({ id, baud, dataBits, stopBits, parity }) {
    if (this.#open) await this.#shut();
    try {
      await this.#port.open({
        baudRate: baud, dataBits, stopBits, parity: PARITY_NAMES[parity] ?? 'none',
        bufferSize: 4096, flowControl: 'none',
      });
    } catch (e) {
      const [result, error] = await openFailure(e, () => this.#vanished());
      if (result === PORT_GONE) this.#vanish();
      return { result, error };
    }
    this.#gone = false;
    this.#open = true;
    this.#gen = id;
    // An adapter pulled as the port opened leaves it without streams.
    if (!this.#port.writable) {
      this.#vanish();
      return { result: PORT_GONE, error: GONE };
    }
    this.#writer = this.#port.writable.getWriter();
    this.#pump = this.#runPump(id);
    return { result: 0 };
  }

  async #write(bytes) {
    if (this.#gone) return { result: PORT_GONE, error: GONE };
    if (!this.#open) return { result: PORT_FAILED, error: 'port not open' };
    try {
      await this.#writer.write(bytes);
    } catch (e) {
      if (!this.#open) return { result: PORT_CANCELLED, error: 'cancelled' };
      if (e?.name === 'NetworkError' || this.#disconnected || this.#port.connected === false) {
        this.#vanish();
        return { result: PORT_GONE, error: GONE };
      }
      return { result: PORT_FAILED, error: e?.message || String(e) };
    }
    this.sent += bytes.length;
    return { result: bytes.length };
  }

  // Whether the port's device has gone, after a failed open: at once if the
  // port says so, else after its `disconnect` or kDisconnectGraceMs.
  async #vanished() {
    if (this.#disconnected || this.#port.connected === false) return true;
    await new Promise((resolve) => {
      const timer = setTimeout(resolve, kDisconnectGraceMs);
      this.#onEvent = () => {
        clearTimeout(timer);
        resolve();
      };
    });
    this.#onEvent = null;
    return this.#disconnected || this.#port.connected === false;
  }

  #vanish() {
    if (this.#gone) return;
    this.#gone = true;
    this.#link.postMessage({ op: 'gone' });
  }

  async #runPump(gen) {
    while (this.#open && this.#gen === gen) {
      const readable = this.#port.readable;
      if (!readable) {
        this.#vanish();
        return;
      }
      const reader = readable.getReader();
      this.#reader = reader;
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          if (value?.length) this.#link.postMessage({ op: 'data', gen, bytes: value, at: 0 });
        }
        // The stream ended without our close: the port went away.
        if (this.#open) this.#vanish();
        return;
      } catch (e) {
        if (!this.#open) return;
        if (!LINE_NOISE.has(e?.name)) {
          this.#vanish();
          return;
        }
        this.noise += 1;
      } finally {
        reader.releaseLock();
        this.#reader = null;
      }
    }
  }

  // Releases the reader and writer and closes the port. A port that has
  // vanished may refuse: that is not an error here.
  async #shut() {
    this.#open = false;
    try {
      await this.#reader?.cancel();
    } catch {
      // already gone
    }
    await this.#pump;
    this.#pump = null;
    this.#writer?.releaseLock();
    this.#writer = null;
    try {
      await this.#port.close();
    } catch {
      // a vanished port cannot be closed; nothing stays open
    }
  }
}

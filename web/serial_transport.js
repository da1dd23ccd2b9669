// A Web Serial port as the core's line: serves the line protocol of line.js
// (in the core's worker) over a MessagePort, for the one SerialPort the user
// granted with Connect (or a stand-in of the same shape in the tests).
//
// The port stays on the page's main thread: navigator.serial.requestPort()
// needs the person's click there, and a SerialPort cannot be handed to a
// worker. Nothing here waits on a timer: Web Serial settles its promises
// also in a hidden tab, and the time-outs live in the worker.
//
// Web Serial changes a line setting only by close() and open() again; the
// core does exactly that, and the grant stays with this object. While the
// port is open a pump reads port.readable and posts every chunk at once. A
// parity, framing, break or overrun error is line noise, as on a terminal:
// the bytes are lost and the pump goes on with the new readable stream the
// port gives. A port whose readable stream ends, whose reads fail otherwise
// or which fires `disconnect` has vanished: the line is told ('gone'), and
// every call fails with "device disconnected" until a new port is chosen.

import { PORT_CANCELLED, PORT_FAILED, PORT_GONE, PORT_REFUSED } from './codes.js';

const PARITY_NAMES = ['none', 'odd', 'even'];
const GONE = 'device disconnected';

// Errors of reader.read() after which the port gives a new readable stream.
const LINE_NOISE = new Set(['ParityError', 'FramingError', 'BreakError', 'BufferOverrunError']);

// A failed port.open() as a port code and the reason the core prints.
function openFailure(e) {
  // InvalidStateError: already open; NetworkError: "Failed to open serial
  // port." (another program has it, or the system does not allow it).
  if (e?.name === 'InvalidStateError' || e?.name === 'NetworkError' || e?.name === 'SecurityError') {
    return [PORT_REFUSED, 'port in use'];
  }
  if (e?.name === 'NotFoundError') return [PORT_GONE, GONE];
  return [PORT_FAILED, e?.message || String(e)];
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

  sent = 0;          // bytes written since the transport was made

  // link: the MessagePort whose other end the core's worker holds.
  constructor(port, link) {
    this.#port = port;
    this.#link = link;
    link.onmessage = ({ data }) => this.#serve(data);
    this.#onDisconnect = () => this.#vanish();
    port.addEventListener?.('disconnect', this.#onDisconnect);
  }

  get port() { return this.#port; }
  get isGone() { return this.#gone; }

  // Stops serving (the page chose another port).
  detach() {
    this.#port.removeEventListener?.('disconnect', this.#onDisconnect);
    this.#link.close();
    if (this.#open) this.#shut();
  }

  async #serve(message) {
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
      const [result, error] = openFailure(e);
      if (result === PORT_GONE) this.#gone = true;
      return { result, error };
    }
    this.#gone = false;
    this.#open = true;
    this.#gen = id;
    this.#writer = this.#port.writable.getWriter();
    this.#pump = this.#runPump(id);
    return { result: 0 };
  }

  async #write(bytes) {
    if (this.#gone) return { result: PORT_GONE, error: GONE };
    if (!this.#open) return { result: PORT_FAILED, error: 'port not open' };
    try {
      await this.#writer.write(bytes);
    } catch {
      if (!this.#open) return { result: PORT_CANCELLED, error: 'cancelled' };
      this.#vanish();
      return { result: PORT_GONE, error: GONE };
    }
    this.sent += bytes.length;
    return { result: bytes.length };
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

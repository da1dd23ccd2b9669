// The serial line: quern.wasm's port imports over one Web Serial SerialPort.
//
// The line holds the SerialPort object the user granted with Connect (or the
// simulated receiver's stand-in, which has the same shape) for the whole
// session. Web Serial changes a line setting only by close() and open()
// again; the core does exactly that (port_close, then port_open), and the
// grant stays with this object.
//
// While the port is open a pump reads port.readable into a queue, so that a
// read with a time-out never has to cancel a pending reader.read(). A parity,
// framing, break or overrun error is line noise, as on a terminal: the bytes
// are lost and the pump goes on with the new readable stream the port gives.
// A port whose readable stream ends, whose reads fail with a NetworkError or
// which fires `disconnect` has vanished: every call then fails with
// "device disconnected" until a newly chosen port is opened.
//
// Results follow cmd/web/web_api.h: >= 0 success, PORT_FAILED, PORT_GONE,
// PORT_CANCELLED; after a failure `error` holds the reason.

export const PORT_FAILED = -1;
export const PORT_GONE = -2;
export const PORT_CANCELLED = -3;

const PARITY_NAMES = ['none', 'odd', 'even'];
const GONE = 'device disconnected';
const CANCELLED = 'cancelled';

// Errors of reader.read() after which the port gives a new readable stream.
const LINE_NOISE = new Set(['ParityError', 'FramingError', 'BreakError', 'BufferOverrunError']);

export function parityName(code) {
  return PARITY_NAMES[code] ?? 'none';
}

// The reason for a failed port.open(), in the words the page shows.
function openFailure(e) {
  if (e?.name === 'InvalidStateError') return 'port in use';
  if (e?.name === 'NetworkError') return 'port in use';  // "Failed to open serial port."
  if (e?.name === 'NotFoundError') return GONE;
  return e?.message || String(e);
}

class Failure extends Error {
  constructor(code, reason) {
    super(reason);
    this.code = code;
  }
}

export class SerialLine {
  #port;
  #open = false;
  #gone = false;
  #cancelled = false;
  #reader = null;
  #writer = null;
  #pump = null;
  #queue = [];       // Uint8Array chunks not yet read
  #head = 0;         // bytes of #queue[0] already read
  #wake = null;      // resolves a waiting read
  #onDisconnect;

  error = '';        // the reason of the last failed call
  sent = 0;          // bytes written since the line was made

  constructor(port) {
    this.#port = port;
    this.#onDisconnect = () => this.#vanish();
    port.addEventListener?.('disconnect', this.#onDisconnect);
  }

  get port() { return this.#port; }
  get isOpen() { return this.#open; }
  get isGone() { return this.#gone; }

  // Cancel: the pending call (or the next one) and every later read or write
  // fail with "cancelled", until the next run's reset().
  cancel() {
    this.#cancelled = true;
    this.#wakeUp();
  }

  // Ready for a new run on the same port: forgets an earlier Cancel.
  reset() {
    this.#cancelled = false;
    this.error = '';
  }

  // Stops listening for the port's disconnect (the page chose another port).
  detach() {
    this.#port.removeEventListener?.('disconnect', this.#onDisconnect);
  }

  async open(baud, dataBits, stopBits, parity) {
    return this.#result(async () => {
      this.#check(false);
      if (this.#open) await this.#shut();
      const options = {
        baudRate: baud,
        dataBits,
        stopBits,
        parity: parityName(parity),
        bufferSize: 4096,
        flowControl: 'none',
      };
      try {
        await this.#port.open(options);
      } catch (e) {
        throw new Failure(e?.name === 'NotFoundError' ? PORT_GONE : PORT_FAILED, openFailure(e));
      }
      this.#open = true;
      this.#queue = [];
      this.#head = 0;
      this.#writer = this.#port.writable.getWriter();
      this.#pump = this.#runPump();
      return 0;
    });
  }

  // Up to cap bytes; 0 bytes (an empty array) after timeoutMs of silence.
  async read(cap, timeoutMs) {
    return this.#result(async () => {
      this.#check();
      if (this.#queue.length === 0 && timeoutMs > 0) {
        await this.#waitForBytes(timeoutMs);
        this.#check();
      }
      return this.#take(cap);
    });
  }

  async write(bytes) {
    return this.#result(async () => {
      this.#check();
      try {
        await this.#writer.write(bytes);
      } catch (e) {
        if (this.#cancelled) throw new Failure(PORT_CANCELLED, CANCELLED);
        this.#vanish();
        throw new Failure(PORT_GONE, GONE);
      }
      this.sent += bytes.length;
      this.#check();
      return bytes.length;
    });
  }

  async close() {
    return this.#result(async () => {
      if (this.#open) await this.#shut();
      if (this.#gone) throw new Failure(PORT_GONE, GONE);
      return 0;
    });
  }

  // Runs op; a Failure becomes its code with `error` set.
  async #result(op) {
    try {
      return await op();
    } catch (e) {
      if (!(e instanceof Failure)) throw e;
      this.error = e.message;
      return e.code;
    }
  }

  #check(needOpen = true) {
    if (this.#cancelled) throw new Failure(PORT_CANCELLED, CANCELLED);
    if (this.#gone && this.#queue.length === 0) throw new Failure(PORT_GONE, GONE);
    if (needOpen && !this.#open) throw new Failure(PORT_FAILED, 'port not open');
  }

  #take(cap) {
    const out = new Uint8Array(Math.min(cap, this.#queued()));
    let n = 0;
    while (n < out.length) {
      const chunk = this.#queue[0];
      const count = Math.min(chunk.length - this.#head, out.length - n);
      out.set(chunk.subarray(this.#head, this.#head + count), n);
      n += count;
      this.#head += count;
      if (this.#head === chunk.length) {
        this.#queue.shift();
        this.#head = 0;
      }
    }
    return out;
  }

  #queued() {
    let n = -this.#head;
    for (const chunk of this.#queue) n += chunk.length;
    return n;
  }

  #waitForBytes(ms) {
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.#wake = null;
        resolve();
      }, ms);
      this.#wake = () => {
        clearTimeout(timer);
        this.#wake = null;
        resolve();
      };
    });
  }

  #wakeUp() {
    this.#wake?.();
  }

  #vanish() {
    this.#gone = true;
    this.#wakeUp();
  }

  async #runPump() {
    while (this.#open) {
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
          if (value?.length) {
            this.#queue.push(value);
            this.#wakeUp();
          }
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

  // Releases the reader and writer and closes the port; bytes unread are
  // dropped. A port that has vanished may refuse: that is not an error here.
  async #shut() {
    this.#open = false;
    this.#wakeUp();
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
    this.#queue = [];
    this.#head = 0;
  }
}

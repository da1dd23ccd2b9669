// A stand-in for navigator.serial that behaves as Chromium's real Web Serial
// was measured to behave through a USB adapter and a 16550 in a QEMU guest,
// with the page's own simulated receiver (sim_worker.js, quern-sim's engine)
// at the other end of the line. installStandIn(options) runs in the page
// before its scripts (it is passed as source, so it uses nothing outside
// itself) and leaves its record in window.standIn.
//
// What it does as the real one does:
// - Replies arrive in pieces: pieces 'whole' (as through an FTDI adapter,
//   each answer in one read), '16550' (4 answers in 7 whole, the others in 2
//   to 4 pieces, the first of 6 bytes: 6 + 248, ...), or 'cuts' (answer i of
//   length n cut in two at 1 + i mod (n - 1), so that a save's 254-byte
//   answers are cut at every byte boundary, each boundary several times;
//   record.cuts[n] counts the boundaries used). A later piece comes 1 ms
//   after the one before.
// - open() and close() take openMs / closeMs (cycled; measured 6 to 220 ms).
// - A recoverable read error (readError: {name, answer}): the readable
//   stream errors with a DOMException of that name halfway through the
//   answer-th answer of 254 bytes; the rest of that answer is lost, and
//   port.readable then gives a new stream.
// - close() with a locked reader rejects "Cannot cancel a locked stream.",
//   with a locked writer "Cannot abort a locked stream."; open() of an open
//   port rejects InvalidStateError.
// - busyAtOpen: n: the n-th open fails as a port another program holds
//   (NetworkError "Failed to open serial port.", nothing else happens).
// - vanishAtOpen: n: the device goes just before the n-th open: it fails
//   with the same NetworkError, and `disconnect` comes disconnectMs later.
// - pullAtWrite: n: the device goes during the n-th write: the pending read
//   rejects NetworkError "The device has been lost.", readable turns null,
//   `disconnect` fires disconnectMs (95) later with connected false; writes
//   still resolve (their bytes go nowhere), writer.close() rejects; close()
//   works; the object never opens again. With replugMs, a new SerialPort of
//   the same ids appears that long after the pull (measured 4 to 6 s):
//   `connect` on navigator.serial, and getPorts() gives the new object. The
//   receiver behind it is the same, in the state the pull left it in.
// - granted (default true): getPorts() gives the port at load, as a port
//   granted by policy; requestPort() gives it too.
// Events that the real one sends on a port and on navigator.serial are
// dispatched on both (the real port's parent in the event path is
// navigator.serial).
export function installStandIn(options = {}) {
  const o = {
    info: { usbVendorId: 0x0403, usbProductId: 0x6001 },
    pieces: 'whole',
    openMs: [6, 220, 35, 120, 60],
    closeMs: [12, 90, 6, 150],
    disconnectMs: 95,
    granted: true,
    simArgs: ['-b', '38400', '-p', 'none'],
    ...options,
  };
  const record = {
    opens: [], closes: 0, closeRefusals: [], writes: 0, answers: 0, pieces: 0, cuts: {}, readErrors: [],
    events: [], ports: 1,
  };
  window.standIn = record;
  const note = (what) => record.events.push({ what, t: Math.round(performance.now()) });
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const lost = () => new DOMException('The device has been lost.', 'NetworkError');
  const openFailed = () => new DOMException("Failed to execute 'open' on 'SerialPort': Failed to open serial port.", 'NetworkError');
  const READ_ERRORS = {
    BufferOverrunError: 'A buffer overrun has been detected.',
    FramingError: 'A framing error has been detected.',
    ParityError: 'A parity error has been detected.',
    BreakError: 'A break condition has been detected.',
  };

  // The receiver: the page's simulated receiver in its own worker, spoken
  // to in the core's line protocol (line.js).
  let sim = null;
  let nextId = 1;
  const calls = new Map();
  let onData = null;
  function receiver() {
    if (sim) return sim;
    // The site's files carry content-hashed names; the test site lists them.
    const assets = window.quern?.assets ?? {};
    const worker = new Worker(assets.sim_worker ?? 'sim_worker.js', { type: 'module' });
    const channel = new MessageChannel();
    sim = new Promise((resolve) => {
      worker.addEventListener('message', ({ data }) => {
        if (data.type === 'started') resolve(channel.port2);
        if (data.type === 'reply') calls.get(`w${data.id}`)?.(data);
      });
    });
    worker.postMessage({ type: 'start', wasmUrl: assets.sim_wasm ?? 'sim.wasm', argv: o.simArgs, pace: false });
    worker.postMessage({ type: 'link', port: channel.port1 }, [channel.port1]);
    channel.port2.onmessage = ({ data }) => {
      if (data.op === 'done') calls.get(data.id)?.(data);
      if (data.op === 'data') onData?.(data);
    };
    record.ask = (message) => new Promise((resolve) => {
      const id = nextId++;
      calls.set(`w${id}`, resolve);
      worker.postMessage({ ...message, id });
    });
    // For the tests: the receiver's memory.
    window.standInMemory = async (addr, len) => [...(await record.ask({ type: 'memory', addr, len })).bytes];
    return sim;
  }
  const call = async (message) => {
    const line = await receiver();
    return new Promise((resolve) => {
      calls.set(message.id, resolve);
      line.postMessage(message);
    });
  };

  // The pieces of one answer of n bytes, as cut points.
  const seen = {};
  const cutSets = {};
  function cutsOf(n) {
    const i = (seen[n] = (seen[n] ?? -1) + 1);
    if (n < 2) return [];
    if (o.pieces === 'cuts') {
      const k = 1 + (i % (n - 1));
      const used = (cutSets[n] ??= new Set());
      used.add(k);
      record.cuts[n] = used.size;
      return [k];
    }
    if (o.pieces === '16550') {
      const first = Math.min(6, n - 1);
      const points = [[], [first], [], [first, n >> 1], [], [first, n / 3 | 0, (2 * n) / 3 | 0], []][i % 7];
      return [...new Set(points.filter((k) => k >= 1 && k < n))].sort((a, b) => a - b);
    }
    return [];
  }

  let opens = 0;
  let closes = 0;
  let gone = false;  // the current port's device has gone
  let port = null;
  const serial = new EventTarget();
  const both = (target, type) => {
    target.dispatchEvent(new Event(type));
    serial.dispatchEvent(new Event(type));
  };

  class StandInPort extends EventTarget {
    #open = false;
    #gen = 0;
    #readable = null;
    #controller = null;
    #dead = false;     // this object's device went away: it never opens again
    #chain = Promise.resolve();
    writable = null;
    connected = true;

    getInfo() { return { ...o.info }; }

    get readable() {
      if (!this.#open || this.#dead) return null;
      if (!this.#readable) this.#newReadable();
      return this.#readable;
    }

    #newReadable() {
      this.#readable = new ReadableStream({ start: (c) => { this.#controller = c; } });
    }

    async open(options) {
      opens += 1;
      await sleep(o.openMs[(opens - 1) % o.openMs.length]);
      if (this.#dead) throw openFailed();
      if (this.#open) throw new DOMException('The port is already open.', 'InvalidStateError');
      if (opens === o.busyAtOpen) {
        note('busy');
        throw openFailed();
      }
      if (opens === o.vanishAtOpen) {
        this.#pull();
        throw openFailed();
      }
      const parity = ['none', 'odd', 'even'].indexOf(options.parity ?? 'none');
      const setting = { baudRate: options.baudRate, dataBits: options.dataBits ?? 8, stopBits: options.stopBits ?? 1, parity: options.parity ?? 'none' };
      const id = nextId++;
      const { result, error } = await call({ op: 'open', id, baud: setting.baudRate, dataBits: setting.dataBits, stopBits: setting.stopBits, parity });
      if (result < 0) throw new TypeError(error);
      record.opens.push(setting);
      this.#open = true;
      this.#gen = id;
      this.#newReadable();
      onData = (data) => this.#arrived(data);
      this.writable = new WritableStream({
        write: (chunk) => this.#write(new Uint8Array(chunk)),
        close: () => { if (this.#dead) throw lost(); },
      });
    }

    async close() {
      if (!this.#open) throw new DOMException('The port is already closed.', 'InvalidStateError');
      if (this.#readable?.locked) {
        record.closeRefusals.push('reader');
        throw new TypeError('Cannot cancel a locked stream.');
      }
      if (this.writable?.locked) {
        record.closeRefusals.push('writer');
        throw new TypeError('Cannot abort a locked stream.');
      }
      closes += 1;
      await sleep(o.closeMs[(closes - 1) % o.closeMs.length]);
      this.#open = false;
      try { this.#controller?.close(); } catch { /* cancelled or errored */ }
      this.#readable = null;
      this.writable = null;
      record.closes += 1;
      if (!this.#dead) await call({ op: 'close', id: nextId++ });
    }

    async #write(bytes) {
      if (this.#dead) return;  // the real one resolves: the bytes go nowhere
      record.writes += 1;
      if (record.writes === o.pullAtWrite) {
        this.#pull();
        return;
      }
      const { result, error } = await call({ op: 'write', id: nextId++, bytes, at: performance.timeOrigin + performance.now() });
      if (result < 0) throw new DOMException(error, 'NetworkError');
    }

    #arrived({ gen, bytes }) {
      if (gen !== this.#gen || this.#dead || !this.#open) return;
      record.answers += 1;
      const n = bytes.length;
      const error = o.readError && n === 254 && (record.big = (record.big ?? 0) + 1) === o.readError.answer;
      const points = error ? [n >> 1] : cutsOf(n);
      const parts = [];
      let from = 0;
      for (const k of [...points, n]) {
        parts.push(bytes.slice(from, k));
        from = k;
      }
      parts.forEach((part, j) => {
        this.#chain = this.#chain.then(async () => {
          if (j > 0) await sleep(1);
          if (!this.#open || this.#dead) return;
          if (error && j === 1) {
            // The rest of this answer is lost with the error.
            record.readErrors.push(o.readError.name);
            note(o.readError.name);
            this.#controller.error(new DOMException(READ_ERRORS[o.readError.name], o.readError.name));
            this.#readable = null;
            return;
          }
          record.pieces += 1;
          try { this.#controller.enqueue(part); } catch { /* closed meanwhile */ }
        });
      });
    }

    // The device goes: the read first, the event later.
    #pull() {
      gone = true;
      this.#dead = true;
      note('pulled');
      try { this.#controller?.error(lost()); } catch { /* no stream */ }
      this.#readable = null;
      onData = null;
      call({ op: 'close', id: nextId++ });
      setTimeout(() => {
        this.connected = false;
        note('disconnect');
        both(this, 'disconnect');
      }, o.disconnectMs);
      if (o.replugMs) {
        setTimeout(() => {
          gone = false;
          port = new StandInPort();
          record.ports += 1;
          note('connect');
          port.dispatchEvent(new Event('connect'));
          serial.dispatchEvent(new Event('connect'));
        }, o.replugMs);
      }
    }
  }

  port = new StandInPort();
  serial.requestPort = async () => {
    record.requests = (record.requests ?? 0) + 1;
    if (gone) throw new DOMException('No port selected by the user.', 'NotFoundError');
    return port;
  };
  serial.getPorts = async () => (o.granted && !gone ? [port] : []);
  Object.defineProperty(Object.getPrototypeOf(navigator), 'serial', { get: () => serial, configurable: true });
}

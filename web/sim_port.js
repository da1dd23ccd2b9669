// The simulated receiver as a port: an object with the shape of Web Serial's
// SerialPort (open, close, readable, writable, getInfo, the disconnect
// event) whose other end is the worker of sim_worker.js. The page's serial
// line cannot tell it from a real port.

const PARITY_CODES = { none: 0, odd: 1, even: 2 };

// Time shared with the worker: milliseconds since 1970, sub-millisecond.
const now = () => performance.timeOrigin + performance.now();

function invalidState(message) {
  return new DOMException(message, 'InvalidStateError');
}

export class SimSerialPort extends EventTarget {
  #worker;
  #gen = 0;
  #open = false;
  #readable = null;
  #writable = null;
  #controller = null;
  #replies = new Map();
  #nextId = 1;
  #arriving = [];   // {gen, bytes, at}: answer bytes on their way
  #timer = 0;

  constructor(worker) {
    super();
    this.#worker = worker;
    worker.addEventListener('message', ({ data }) => this.#onMessage(data));
  }

  // Starts a simulated receiver. options: {workerUrl, wasmUrl, baud, parity
  // ('none'|'odd'|'even'), family, monitor, faults, firmware (a .X's bytes),
  // pace}. Rejects with quern-sim's error text when it cannot start.
  static async start(options) {
    const worker = new Worker(options.workerUrl, { type: 'module' });
    const argv = ['-b', String(options.baud), '-p', options.parity ?? 'none'];
    if (options.family) argv.push('-family', String(options.family));
    if (options.monitor) argv.push('-monitor');
    if (options.faults) argv.push('-faults', options.faults);
    const started = new Promise((resolve, reject) => {
      worker.addEventListener('message', ({ data }) => {
        if (data.type === 'started') resolve(data);
      });
      worker.addEventListener('error', (e) => reject(new Error(e.message || 'the simulated receiver did not start')));
    });
    worker.postMessage({
      type: 'start', wasmUrl: options.wasmUrl, argv, firmware: options.firmware, pace: options.pace,
    });
    const { status, errors } = await started;
    if (status !== 0) {
      worker.terminate();
      throw new Error(errors.trim() || `the simulated receiver did not start (status ${status})`);
    }
    return new SimSerialPort(worker);
  }

  getInfo() {
    return {};
  }

  get readable() { return this.#readable; }
  get writable() { return this.#writable; }

  async open(options) {
    if (this.#open) throw invalidState('The port is already open.');
    const parity = PARITY_CODES[options.parity ?? 'none'];
    const dataBits = options.dataBits ?? 8;
    const stopBits = options.stopBits ?? 1;
    if (!(options.baudRate > 0) || parity === undefined || ![7, 8].includes(dataBits) ||
        ![1, 2].includes(stopBits)) {
      throw new TypeError('Invalid serial options.');
    }
    this.#gen += 1;
    this.#open = true;
    const gen = this.#gen;
    this.#worker.postMessage({ type: 'open', gen, baud: options.baudRate, dataBits, stopBits, parity });
    this.#readable = new ReadableStream({
      start: (controller) => { this.#controller = controller; },
      cancel: () => { this.#controller = null; },
    });
    this.#writable = new WritableStream({
      write: (chunk) => {
        if (!this.#open || gen !== this.#gen) throw new DOMException('The port is closed.', 'InvalidStateError');
        const bytes = new Uint8Array(chunk);
        this.#worker.postMessage({ type: 'write', bytes, at: now() }, [bytes.buffer]);
      },
    });
  }

  async close() {
    if (!this.#open) throw invalidState('The port is already closed.');
    if (this.#readable?.locked || this.#writable?.locked) {
      throw new TypeError('Cannot close a port with locked streams.');
    }
    this.#open = false;
    this.#worker.postMessage({ type: 'close' });
    try {
      this.#controller?.close();
    } catch {
      // already cancelled
    }
    this.#controller = null;
    this.#readable = null;
    this.#writable = null;
  }

  async forget() {
    this.#worker.terminate();
  }

  // For the page's tests and benchmark: the code segments as a .X (what
  // quern-sim -save writes), raw memory (read, or changed behind the host's
  // back), and where the receiver listens.
  saveFirmware() { return this.#ask({ type: 'save' }); }
  readMemory(addr, len) { return this.#ask({ type: 'memory', addr, len }); }
  writeMemory(addr, bytes) { return this.#ask({ type: 'poke', addr, bytes }); }
  status() { return this.#ask({ type: 'status' }); }

  #ask(message) {
    const id = this.#nextId++;
    return new Promise((resolve) => {
      this.#replies.set(id, resolve);
      this.#worker.postMessage({ ...message, id });
    });
  }

  // Hands answer bytes to the reader when their last byte has arrived (the
  // worker paces the line); bytes for a port closed since are lost.
  #deliver() {
    clearTimeout(this.#timer);
    while (this.#arriving.length) {
      const next = this.#arriving[0];
      const wait = next.at - now();
      if (wait > 0) {
        this.#timer = setTimeout(() => this.#deliver(), Math.ceil(wait));
        return;
      }
      this.#arriving.shift();
      if (next.gen === this.#gen && this.#open && this.#controller) this.#controller.enqueue(next.bytes);
    }
  }

  #onMessage(data) {
    if (data.type === 'data') {
      this.#arriving.push(data);
      this.#deliver();
    } else if (data.type === 'reply') {
      this.#replies.get(data.id)?.(data);
      this.#replies.delete(data.id);
    }
  }
}

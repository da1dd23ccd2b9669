// The simulated receiver, seen from the page: starts its worker
// (sim_worker.js) and links it to the core's line. The bytes then travel
// between the two workers; the page keeps only the handle, for the tests'
// and the benchmark's look into the receiver.

export class SimReceiver {
  #worker;
  #replies = new Map();
  #nextId = 1;

  constructor(worker) {
    this.#worker = worker;
    worker.addEventListener('message', ({ data }) => {
      if (data.type !== 'reply') return;
      this.#replies.get(data.id)?.(data);
      this.#replies.delete(data.id);
    });
  }

  // Starts a simulated receiver. options: {workerUrl, wasmUrl, baud, parity
  // ('none'|'odd'|'even'), family, monitor, faults, firmware (a .X's bytes),
  // pace}, or {workerUrl, wasmUrl, replay (a recorded session's trace, as
  // quern-sim -replay plays it back at once), pace}. Rejects with
  // quern-sim's error text when it cannot start.
  static async start(options) {
    const worker = new Worker(options.workerUrl, { type: 'module' });
    const argv = [];
    const files = {};
    if (options.replay) {
      files['session.trace'] = options.replay;
      argv.push('-replay', 'session.trace', '-speed', '0');
    } else {
      argv.push('-b', String(options.baud), '-p', options.parity ?? 'none');
      if (options.family) argv.push('-family', String(options.family));
      if (options.monitor) argv.push('-monitor');
      if (options.faults) argv.push('-faults', options.faults);
      if (options.firmware) {
        files['firmware.X'] = options.firmware;
        argv.push('-firmware', 'firmware.X');
      }
    }
    const started = new Promise((resolve, reject) => {
      worker.addEventListener('message', ({ data }) => {
        if (data.type === 'started') resolve(data);
      });
      worker.addEventListener('error', (e) => reject(new Error(e.message || 'the simulated receiver did not start')));
    });
    worker.postMessage({
      type: 'start', wasmUrl: options.wasmUrl, argv, files, pace: options.pace,
    });
    const { status, errors } = await started;
    if (status !== 0) {
      worker.terminate();
      throw new Error(errors.trim() || `the simulated receiver did not start (status ${status})`);
    }
    return new SimReceiver(worker);
  }

  // A new line to the receiver: the MessagePort for the core's worker (the
  // receiver drops the line it had).
  link() {
    const channel = new MessageChannel();
    this.#worker.postMessage({ type: 'link', port: channel.port1 }, [channel.port1]);
    return channel.port2;
  }

  forget() {
    this.#worker.terminate();
  }

  // For the page's tests and benchmark: the code segments as a .X (what
  // quern-sim -save writes), raw memory (read, or changed behind the host's
  // back), and where the receiver listens, its mode and what it heard
  // (bytesIn, writes, bytesOut).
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
}

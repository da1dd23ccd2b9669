// The core, seen from the page: the worker of core_worker.js, which runs
// quern, dotx and the core's jobs, and talks to the page in events (listed
// there). A run
// resolves to {status, outcome, files, verdict, gone}; while it runs the
// page gets what it prints (output), how far a write is (progress) and the
// console's requests for a line (readLine). One run at a time. The end
// also carries record (identify) and diff (dotx with hooks.diff).

export class Core {
  #worker;
  #runs = new Map();  // id -> hooks
  #nextId = 1;
  #warm;

  // loaded: resolves to {jspi} once quern.wasm is compiled, or rejects.
  loaded;

  constructor(workerUrl, wasmUrl) {
    this.#worker = new Worker(workerUrl, { type: 'module' });
    let warmed;
    this.#warm = new Promise((resolve) => { warmed = resolve; });
    this.loaded = new Promise((resolve, reject) => {
      this.#worker.addEventListener('error', (e) => reject(new Error(e.message || 'the core\'s worker did not start')));
      this.#worker.addEventListener('message', ({ data }) => {
        if (data.type === 'loaded') resolve({ jspi: data.jspi });
        else if (data.type === 'load-failed') reject(new Error(data.message));
        else if (data.type === 'warm') warmed();
        else this.#event(data);
      });
    });
    this.#worker.postMessage({ type: 'load', wasmUrl });
  }

  // Resolves when the dry run at load has compiled the core's write path.
  get warm() { return this.#warm; }

  // The line of the chosen port: a MessagePort to its transport, or null.
  setLine(port) {
    this.#worker.postMessage({ type: 'line', port }, port ? [port] : []);
  }

  cancel() {
    this.#worker.postMessage({ type: 'cancel' });
  }

  // Runs `quern ARGS` or `dotx ARGS` (args without the program name), or
  // program 'job' (job_run's command line, the job's name first). hooks:
  // files {path: bytes} put first, take [paths] copied out after, output
  // (stream, text, t), progress (sent, total), readLine async (prompt) =>
  // line | LINE_END | LINE_INTERRUPT, identity {adapter, receiver} for the
  // line trace's header (line_trace.js), and a job's (see job).
  run(program, args, hooks = {}) {
    const id = this.#nextId++;
    return new Promise((resolve) => {
      this.#runs.set(id, { ...hooks, resolve, made: {} });
      this.#worker.postMessage({
        type: 'run', id, program, args, files: hooks.files ?? {}, take: hooks.take ?? [], identity: hooks.identity ?? null,
      });
    });
  }

  // Runs one of the core's jobs (cmd/web/jobs.h): name 'identify', 'backup',
  // 'update', 'check' or 'judge', args its options (the line's and the
  // job's: ['-d', 'web-serial', '-b', RATE, '-p', PARITY, '-image', 'fw.X',
  // '-backup', '-check']). hooks as run's, and the job's events as they
  // come: phase (codes.js PHASE_*), record (the receiver record), file
  // (which: FILE_*, name, bytes), compared ({differ, first, onlyA, onlyB}),
  // judged (the image's verdict, as the worker's verdict event has it).
  // Resolves as run does: files holding the job's files by name, diff its
  // comparison, verdict its verdict.
  job(name, args, hooks = {}) {
    return this.run('job', [name, ...args], hooks);
  }

  async #event(data) {
    const hooks = this.#runs.get(data.id);
    if (!hooks) return;
    switch (data.type) {
      case 'phase':
        hooks.phase?.(data.phase);
        break;
      case 'record':
        hooks.record?.(data.record);
        break;
      case 'file':
        hooks.made[data.name] = data.bytes;
        hooks.file?.(data.which, data.name, data.bytes);
        break;
      case 'compared':
        hooks.compared?.(data.comparison);
        break;
      case 'verdict':
        hooks.judged?.(data.verdict);
        break;
      case 'output':
        hooks.output?.(data.stream, data.text, data.t - performance.timeOrigin);
        break;
      case 'progress':
        hooks.progress?.(data.sent, data.total);
        break;
      case 'read-line': {
        const line = await hooks.readLine(data.prompt);
        this.#worker.postMessage({ type: 'line-read', id: data.id, line });
        break;
      }
      case 'end':
        this.#runs.delete(data.id);
        hooks.resolve({
          status: data.status, outcome: data.outcome, files: { ...hooks.made, ...data.files }, verdict: data.verdict, gone: data.gone,
          diff: data.diff, record: data.record, trace: data.trace,
        });
        break;
      default:
        break;
    }
  }
}

// The core's worker: quern.wasm (quern, dotx and the core's jobs) runs here,
// off the page's main thread, so that its waits (a read's time-out, the
// reset's sleep) and its clock are the worker's, which a hidden tab does
// not slow down.
//
// quern runs and the jobs that talk to a receiver reach the port and the
// console through imports that suspend the module (JavaScript Promise
// Integration); dotx runs and the judge job reach neither and are
// instantiated with plain imports, so Convert and the image's verdict work
// in a browser without JSPI.
//
// The events between the page (core.js) and this worker:
//   page -> worker  load {wasmUrl}
//                   line {port}        the MessagePort of the chosen port's
//                                      transport (line.js), or null
//                   run {id, program: 'quern'|'dotx'|'job', args, files,
//                        take}         job: job_run, args the job's name
//                                      first (cmd/web/jobs.h)
//                   cancel             the running quern's port calls fail
//                                      with "cancelled"
//                   line-read {id, line}  the answer to read-line: a text,
//                                      LINE_END or LINE_INTERRUPT
//   worker -> page  loaded {jspi} | load-failed {message}
//                   warm               the dry run at load is over
//                   output {id, stream, text, t}  what the program prints,
//                                      in order (t: when, absolute ms)
//                   progress {id, sent, total}    bytes of a write, or of
//                                      a job's reads, so far
//                   phase {id, phase}             a job's phase starts
//                                      (codes.js PHASE_*)
//                   record {id, record}           the receiver record
//                   file {id, which, name, bytes} a job's file is complete
//                                      (codes.js FILE_*)
//                   compared {id, comparison}     a check's {differ, first,
//                                      onlyA, onlyB}
//                   verdict {id, verdict}         the judge job's verdict:
//                                      {readable, staleChecksums,
//                                      addressZero, addressZeroBytes,
//                                      writable, pastMemory}
//                   read-line {id, prompt}        the console asks for a line
//                   end {id, status, outcome, files, verdict, diff, record,
//                        gone, trace}  the exit status, the outcome's kind
//                                      (codes.js OUTCOME_*), the files asked
//                                      for (a job's came as file events), a
//                                      job's verdict, comparison (diff) and
//                                      receiver record, or null

import { LINE_END, OUTCOME_FAILED, OUTCOME_OK, PORT_FAILED } from './codes.js';
import { Line, wallNow } from './line.js';
import { WasmProgram, utf8 } from './wasm_module.js';
import { lineTraces } from './line_trace.js';
import { takeSerialPort } from './serial_transport.js';

const jspi = typeof WebAssembly.Suspending === 'function' && typeof WebAssembly.promising === 'function';
let modulePromise = null;
let line = new Line(null);
const lineReads = new Map();  // id -> resolve of a pending read-line

const suspending = (f) => (jspi ? new WebAssembly.Suspending(f) : () => { throw new Error('no JSPI'); });

// The "quern" imports of one run (id): the port, clock, output, console and
// the events. For dotx (async false) nothing suspends.
function imports(id, async, result) {
  let program = null;
  const decoders = [null, new TextDecoder(), new TextDecoder()];
  const common = {
    now_ms: () => Date.now(),
    local_offset_min: (epochMs) => -new Date(epochMs).getTimezoneOffset(),
    output: (stream, ptr, len) => {
      const decoder = decoders[stream === 2 ? 2 : 1];
      const text = decoder.decode(program.bytes().subarray(ptr, ptr + len), { stream: true });
      postMessage({ type: 'output', id, stream, text, t: wallNow() });
    },
    progress: (sent, total) => postMessage({ type: 'progress', id, sent, total }),
    outcome: (status, kind) => { result.outcome = kind; },
    receiver_record: (ptr, len) => {
      result.record = JSON.parse(program.text(ptr, len));
      postMessage({ type: 'record', id, record: result.record });
    },
    // A job's events (cmd/web/web_api.h), passed on as they come.
    job_phase: (phase) => postMessage({ type: 'phase', id, phase }),
    job_file: (which, namePtr, nameLen, ptr, len) => {
      const name = program.text(namePtr, nameLen);
      const bytes = program.bytes().slice(ptr, ptr + len);
      postMessage({ type: 'file', id, which, name, bytes }, [bytes.buffer]);
    },
    job_compared: (differ, first, onlyA, onlyB) => {
      result.comparison = { differ, first, onlyA, onlyB };
      postMessage({ type: 'compared', id, comparison: result.comparison });
    },
    job_verdict: (stale, zero, zeroBytes, writable, past) => {
      result.verdict = { readable: true, staleChecksums: stale, addressZero: zero, addressZeroBytes: zeroBytes,
                         writable: writable === 1, pastMemory: past === 1 };
      postMessage({ type: 'verdict', id, verdict: result.verdict });
    },
    port_error: (ptr, cap) => {
      const reason = utf8(line.error || '');
      program.bytes().set(reason.subarray(0, Math.min(cap, reason.length)), ptr);
      return reason.length;
    },
  };
  const port = async ? {
    port_open: suspending((baud, dataBits, stopBits, parity) => line.open(baud, dataBits, stopBits, parity)),
    port_read: suspending(async (ptr, cap, timeoutMs) => {
      const got = await line.read(cap, timeoutMs);
      if (typeof got === 'number') return got;
      program.bytes().set(got, ptr);
      return got.length;
    }),
    port_write: suspending((ptr, len) => line.write(program.bytes().slice(ptr, ptr + len))),
    port_close: suspending(() => line.close()),
    sleep_ms: suspending((ms) => new Promise((resolve) => setTimeout(resolve, ms))),
    read_line: suspending(async (promptPtr, promptLen, buf, cap) => {
      const prompt = program.text(promptPtr, promptLen);
      const got = await new Promise((resolve) => {
        lineReads.set(id, resolve);
        postMessage({ type: 'read-line', id, prompt });
      });
      if (typeof got === 'number') return got;
      const text = utf8(got).subarray(0, cap);
      program.bytes().set(text, buf);
      return text.length;
    }),
  } : {
    port_open: () => PORT_FAILED,
    port_read: () => PORT_FAILED,
    port_write: () => PORT_FAILED,
    port_close: () => 0,
    sleep_ms: () => {},
    read_line: () => LINE_END,
  };
  const all = { ...common, ...port };
  return { all, bind: (p) => { program = p; } };
}

async function run({ id, program: name, args, files, take, identity }) {
  const result = { outcome: null, record: null, comparison: null, verdict: null };
  // Every job but judge reaches the port (judge runs without JSPI too).
  const async = name === 'quern' || (name === 'job' && args[0] !== 'judge');
  const { all, bind } = imports(id, async, result);
  const program = await WasmProgram.start(await modulePromise, all);
  bind(program);
  program.putFiles(files);
  if (async) line.reset();
  let status;
  if (name === 'job') {
    const entry = async ? WebAssembly.promising(program.exports.job_run) : program.exports.job_run;
    status = await program.run(entry, args);
  } else if (async) {
    status = await program.run(WebAssembly.promising(program.exports.quern_run), ['quern', ...args]);
  } else {
    status = program.run(program.exports.dotx_run, ['dotx', ...args]);
  }
  result.outcome ??= status === 0 ? OUTCOME_OK : OUTCOME_FAILED;
  const out = program.takeFiles(take);
  // The run's own identification, if it made one, else what the page knew.
  const trace = async ? lineTraces(program, { ...identity, receiver: result.record ?? identity?.receiver }) : null;
  return { status, outcome: result.outcome, files: out, verdict: result.verdict, diff: result.comparison, record: result.record, gone: line.isGone, trace };
}

// WebAssembly functions are compiled when first called. A dry run of the
// update job in quern's dummy mode (no port) as soon as the module is there
// compiles those of a write, so that the first real write does not begin
// with that pause.
async function warmUp() {
  const image = await run({ id: 0, program: 'dotx', args: ['convert', 'warm.bin', 'warm.X'],
                            files: { 'warm.bin': new Uint8Array(16) }, take: ['warm.X'] });
  if (jspi && image.files['warm.X']) {
    await run({ id: 0, program: 'job', args: ['update', '-dummy', '-image', 'warm.X'], files: { 'warm.X': image.files['warm.X'] } });
  }
  postMessage({ type: 'warm' });
}

onmessage = async ({ data }) => {
  switch (data.type) {
    case 'load':
      modulePromise = WebAssembly.compileStreaming(fetch(data.wasmUrl));
      try {
        await modulePromise;
      } catch (e) {
        postMessage({ type: 'load-failed', message: e.message });
        return;
      }
      postMessage({ type: 'loaded', jspi });
      warmUp();
      break;
    case 'line':
      line.detach();
      line = new Line(data.port, (info) => takeSerialPort(info));
      break;
    case 'run': {
      let end;
      try {
        end = await run(data);
      } catch (e) {
        postMessage({ type: 'output', id: data.id, stream: 2, text: `${e.message}\n`, t: wallNow() });
        end = { status: 1, outcome: OUTCOME_FAILED, files: {}, verdict: null, diff: null, record: null, gone: false };
      }
      const transfer = Object.values(end.files).filter(Boolean).map((b) => b.buffer);
      postMessage({ type: 'end', id: data.id, ...end }, transfer);
      break;
    }
    case 'cancel':
      line.cancel();
      break;
    case 'line-read':
      lineReads.get(data.id)?.(data.line);
      lineReads.delete(data.id);
      break;
    default:
      break;
  }
};

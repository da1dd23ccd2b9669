// The simulated receiver's worker: quern-sim's engine (sim.wasm) on a line
// paced like a real one.
//
// The page's stand-in port (sim_port.js) posts what the host does: open with
// a line setting, write bytes, close. Bytes travel at the host's setting:
// 1 start bit, the data bits, a parity bit unless parity is none, the stop
// bits, at the host's rate, one byte after the other. Bytes reach the engine
// with the exact setting they were sent at; the engine hears them only when
// it listens at that rate and parity, and a setting other than 8 data bits
// and 1 stop bit is noise to it, as to a real receiver. Its answers travel
// back at the same pace (after the delay the engine asks for) and reach the
// page only while the port is open.
//
// A write starts on the wire when the page wrote it (its time stamp), so the
// time a message takes between the page and this worker is not added to the
// line's. The engine is fed the write at once, stamped with the time its
// last byte arrives; each answer is posted at once too, with the time its
// last byte reaches the host, and the page's port hands it to the reader
// then. With pacing off, bytes arrive at once (quern-sim without -pace).
// Times between the page and the worker are absolute: performance.timeOrigin
// plus performance.now().
//
// Messages in:  start {wasmUrl, argv, firmware, pace}, open {gen, baud,
//               dataBits, stopBits, parity}, close, write {bytes, at},
//               save {id}, memory {id, addr, len}, status {id}
// Messages out: started {status, errors}, data {gen, bytes, at},
//               reply {id, ...}

import { argvBytes, putBytes, wasiImports, withText } from './wasi.js';

let exports = null;
let modulePromise = null;
let pace = true;
let host = null;          // {gen, baud, dataBits, stopBits, parity} while the port is open
let clockZero = 0;
let lastFeed = 0;         // engine time of the last feed (never goes back)
let txFree = 0;           // worker time at which the host-to-receiver wire is free
let rxFree = 0;           // same, receiver to host
let errors = '';
const stats = { bytesIn: 0, writes: 0, bytesOut: 0 };

const now = () => performance.now();

function bitsPerByte(setting) {
  return 1 + setting.dataBits + (setting.parity === 0 ? 0 : 1) + setting.stopBits;
}

function wireMs(count, setting) {
  return pace ? (count * bitsPerByte(setting) * 1000) / setting.baud : 0;
}

async function instantiate(wasmUrl) {
  modulePromise ??= WebAssembly.compileStreaming(fetch(wasmUrl));
  const module = await modulePromise;
  const decoder = new TextDecoder();
  const imports = {
    quern: {
      output(_stream, ptr, len) {
        errors += decoder.decode(new Uint8Array(exports.memory.buffer, ptr, len), { stream: true });
      },
    },
    wasi_snapshot_preview1: wasiImports(module, () => exports.memory),
  };
  const instance = await WebAssembly.instantiate(module, imports);
  exports = instance.exports;
  exports._initialize();
}

function putFile(path, data) {
  const ptr = putBytes(exports, data);
  withText(exports, path, (p, n) => exports.file_put(p, n, ptr, data.length));
  exports.dealloc(ptr);
}

function fileBytes(path) {
  return withText(exports, path, (p, n) => {
    const size = exports.file_size(p, n);
    if (size <= 0) return new Uint8Array(0);
    return new Uint8Array(exports.memory.buffer, exports.file_data(p, n), size).slice();
  });
}

async function start({ wasmUrl, argv, firmware, pace: paced }) {
  await instantiate(wasmUrl);
  pace = paced !== false;
  errors = '';
  const args = [...argv];
  if (firmware) {
    putFile('firmware.X', firmware);
    args.push('-firmware', 'firmware.X');
  }
  const bytes = argvBytes(['quern-sim', ...args]);
  const ptr = putBytes(exports, bytes);
  const status = exports.sim_create(ptr, bytes.length);
  exports.dealloc(ptr);
  clockZero = now();
  lastFeed = 0;
  txFree = rxFree = clockZero;
  postMessage({ type: 'started', status, errors });
}

// Engine time (ms since start) of worker time t, never going back.
function engineTime(t) {
  lastFeed = Math.max(lastFeed, t - clockZero);
  return lastFeed;
}

// Decodes sim_feed's answer records: delay_ms u32, count u32, bytes.
function answers(length) {
  const out = [];
  if (length <= 0) return out;
  const base = exports.sim_answers();
  const view = new DataView(exports.memory.buffer, base, length);
  for (let at = 0; at < length;) {
    const delay = view.getUint32(at, true);
    const count = view.getUint32(at + 4, true);
    out.push({ delay, bytes: new Uint8Array(exports.memory.buffer, base + at + 8, count).slice() });
    at += 8 + count;
  }
  return out;
}

function write(bytes, sentAt) {
  if (!host || !exports) return;
  const setting = host;
  stats.writes += 1;
  stats.bytesIn += bytes.length;
  const sent = Math.min(now(), sentAt - performance.timeOrigin);
  const arrival = Math.max(sent, txFree) + wireMs(bytes.length, setting);
  txFree = arrival;
  if (setting.dataBits !== 8 || setting.stopBits !== 1) return;  // framing noise
  const length = exports.sim_feed(putScratch(bytes), bytes.length, setting.baud, setting.parity,
                                  engineTime(arrival));
  for (const answer of answers(length)) {
    const begin = Math.max(arrival + answer.delay, rxFree);
    const done = begin + wireMs(answer.bytes.length, setting);
    rxFree = done;
    deliver(setting.gen, answer.bytes, done);
  }
}

// A scratch block for fed bytes, grown as needed.
let scratch = { ptr: 0, size: 0 };
function putScratch(bytes) {
  if (bytes.length > scratch.size) {
    exports.dealloc(scratch.ptr);
    scratch = { ptr: exports.alloc(Math.max(bytes.length, 1024)), size: Math.max(bytes.length, 1024) };
  }
  new Uint8Array(exports.memory.buffer, scratch.ptr, bytes.length).set(bytes);
  return scratch.ptr;
}

function deliver(gen, bytes, at) {
  if (!host || host.gen !== gen) return;  // the port was closed meanwhile: lost
  stats.bytesOut += bytes.length;
  postMessage({ type: 'data', gen, bytes, at: performance.timeOrigin + at }, [bytes.buffer]);
}

function reply(id, body, transfer = []) {
  postMessage({ type: 'reply', id, ...body }, transfer);
}

onmessage = async ({ data }) => {
  switch (data.type) {
    case 'start':
      await start(data);
      break;
    case 'open':
      host = { gen: data.gen, baud: data.baud, dataBits: data.dataBits, stopBits: data.stopBits,
               parity: data.parity };
      break;
    case 'close':
      host = null;
      break;
    case 'write':
      write(data.bytes, data.at);
      break;
    case 'save': {
      exports.sim_advance(engineTime(now()));
      const ok = withText(exports, 'saved.X', (p, n) => exports.sim_save(p, n)) === 0;
      const bytes = ok ? fileBytes('saved.X') : new Uint8Array(0);
      reply(data.id, { ok, bytes, errors }, [bytes.buffer]);
      break;
    }
    case 'memory': {
      const ptr = exports.sim_read_memory(data.addr, data.len);
      reply(data.id, { bytes: new Uint8Array(exports.memory.buffer, ptr, data.len).slice() });
      break;
    }
    case 'poke': {
      const ptr = putBytes(exports, data.bytes);
      exports.sim_write_memory(data.addr, ptr, data.bytes.length);
      exports.dealloc(ptr);
      reply(data.id, {});
      break;
    }
    case 'status':
      exports.sim_advance(engineTime(now()));
      reply(data.id, {
        mode: exports.sim_mode(),
        listenBaud: exports.sim_listen_baud(),
        listenParity: exports.sim_listen_parity(),
        ...stats,
      });
      break;
    default:
      break;
  }
};

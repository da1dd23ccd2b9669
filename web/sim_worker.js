// The simulated receiver's worker: quern-sim's engine (sim.wasm) on a line
// paced like a real one, serving the line protocol of line.js to the core's
// worker directly (a MessagePort between the two workers: the page's main
// thread carries no byte of it).
//
// The line's queueing is sim_wire.js's (the Node tests' line uses it too),
// on this worker's clock: bytes travel at the host's setting, one byte after
// the other, for the wire time of the line model (sim/line_model.h, through
// sim.wasm); the engine hears them only when it listens at that rate and
// parity and they are framed 8-1, as a real receiver does. Its answers travel
// back at the same pace (after the delay the engine asks for) and reach the
// host only while the port is open.
//
// A write starts on the wire when the core wrote it (its time stamp). The
// engine is fed the write at once, stamped with the time its last byte
// arrives; each answer is posted at once too, stamped with the time its last
// byte reaches the host, and the core's line hands it to a read from then
// on. With pacing off, bytes arrive at once (quern-sim without -pace). Times
// between the workers are absolute: performance.timeOrigin plus
// performance.now().
//
// A replayed device that vanishes takes the line with it as an unplugged
// port does: once the answers it sent before have reached the host, the
// core's line is told ('gone'), and opens, writes and closes fail with
// "device disconnected".
//
// From the page:  start {wasmUrl, argv, files, pace} (files: {name: bytes}
//                 put into sim.wasm's file store first), link {port} (a
//                 MessagePort for the line protocol; replaces the last),
//                 save {id}, memory {id, addr, len}, status {id}
// To the page:    started {status, errors}, reply {id, ...}

import { WasmProgram } from './wasm_module.js';
import { SimWire } from './sim_wire.js';
import { PORT_FAILED, PORT_GONE } from './codes.js';

const GONE = 'device disconnected';

let sim = null;           // the WasmProgram of sim.wasm
let wire = null;          // the line's queueing (sim_wire.js)
let link = null;          // the MessagePort to the core's line
let gen = 0;              // the id of the open the port is in, 0 while closed
let goneTimer = null;     // tells the line it is gone, when it is due
let told = false;         // the line has been told
let errors = '';
const stats = { bytesIn: 0, writes: 0, bytesOut: 0 };

const now = () => performance.timeOrigin + performance.now();

async function start({ wasmUrl, argv, files = {}, pace }) {
  const module = await WebAssembly.compileStreaming(fetch(wasmUrl));
  const decoder = new TextDecoder();
  sim = await WasmProgram.start(module, {
    output(_stream, ptr, len) {
      errors += decoder.decode(sim.bytes().subarray(ptr, ptr + len), { stream: true });
    },
  });
  errors = '';
  for (const [name, bytes] of Object.entries(files)) sim.putFile(name, bytes);
  const status = sim.run(sim.exports.sim_create, ['quern-sim', ...argv]);
  wire = new SimWire(sim, { pace: pace !== false, zero: now() });
  postMessage({ type: 'started', status, errors });
}

function write(bytes, sentAt) {
  stats.writes += 1;
  stats.bytesIn += bytes.length;
  for (const answer of wire.write(bytes, sentAt, now())) {
    stats.bytesOut += answer.bytes.length;
    link.postMessage({ op: 'data', gen, bytes: answer.bytes, at: answer.at }, [answer.bytes.buffer]);
  }
  watchHangUp();
}

// Once the device has vanished: tells the line when the answers sent before
// have reached the host (a timer may fire early: it waits again then).
function watchHangUp() {
  if (wire.goneAt === null || told || goneTimer !== null) return;
  const due = () => {
    const left = wire.goneAt - now();
    if (left > 0) {
      goneTimer = setTimeout(due, Math.ceil(left));
      return;
    }
    goneTimer = null;
    told = true;
    link?.postMessage({ op: 'gone' });
  };
  due();
}

function advance() {
  wire.advance(now());
  watchHangUp();
}

// The line protocol: every call is answered at once (a write is on the wire
// when it is fed).
function serve(m) {
  let result = 0;
  let error = '';
  switch (m.op) {
    case 'open':
      if (wire.goneBy(now())) {
        result = PORT_GONE;
        error = GONE;
        break;
      }
      if (!(m.baud > 0) || ![0, 1, 2].includes(m.parity) || ![7, 8].includes(m.dataBits) ||
          ![1, 2].includes(m.stopBits)) {
        result = PORT_FAILED;
        error = 'Invalid serial options.';
        break;
      }
      wire.open(m);
      gen = m.id;
      break;
    case 'write':
      if (wire.goneBy(now())) {
        result = PORT_GONE;
        error = GONE;
        break;
      }
      if (!gen) {
        result = PORT_FAILED;
        error = 'The port is closed.';
        break;
      }
      write(m.bytes, m.at);
      result = m.bytes.length;
      break;
    case 'close':
      wire.close();
      gen = 0;
      if (wire.goneBy(now())) {
        result = PORT_GONE;
        error = GONE;
      }
      break;
    default:
      result = PORT_FAILED;
      error = `unknown call ${m.op}`;
  }
  link.postMessage({ op: 'done', id: m.id, result, error });
}

function reply(id, body, transfer = []) {
  postMessage({ type: 'reply', id, ...body }, transfer);
}

onmessage = async ({ data }) => {
  switch (data.type) {
    case 'start':
      await start(data);
      break;
    case 'link':
      link?.close();
      wire?.close();
      gen = 0;
      link = data.port;
      link.onmessage = ({ data: m }) => serve(m);
      break;
    case 'save': {
      advance();
      const ok = sim.withText('saved.X', (p, n) => sim.exports.sim_save(p, n)) === 0;
      const bytes = ok ? sim.takeFile('saved.X') : new Uint8Array(0);
      reply(data.id, { ok, bytes, errors }, [bytes.buffer]);
      break;
    }
    case 'memory': {
      const ptr = sim.exports.sim_read_memory(data.addr, data.len);
      reply(data.id, { bytes: sim.bytes().slice(ptr, ptr + data.len) });
      break;
    }
    case 'poke':
      sim.withBytes(data.bytes, (p, n) => sim.exports.sim_write_memory(data.addr, p, n));
      reply(data.id, {});
      break;
    case 'status':
      advance();
      reply(data.id, {
        mode: sim.exports.sim_mode(),
        listenBaud: sim.exports.sim_listen_baud(),
        listenParity: sim.exports.sim_listen_parity(),
        ...stats,
      });
      break;
    default:
      break;
  }
};

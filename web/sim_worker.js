// The simulated receiver's worker: quern-sim's engine (sim.wasm) on a line
// paced like a real one, serving the line protocol of line.js to the core's
// worker directly (a MessagePort between the two workers: the page's main
// thread carries no byte of it).
//
// Bytes travel at the host's setting, one byte after the other, for the wire
// time of the line model (sim/line_model.h, through sim.wasm's sim_wire_us).
// Bytes reach the engine with the exact setting they were sent at; the
// engine hears them only when it listens at that rate and parity and they
// are framed 8-1, as a real receiver does. Its answers travel back at the same pace (after
// the delay the engine asks for) and reach the host only while the port is
// open.
//
// A write starts on the wire when the core wrote it (its time stamp). The
// engine is fed the write at once, stamped with the time its last byte
// arrives; each answer is posted at once too, stamped with the time its last
// byte reaches the host, and the core's line hands it to a read from then
// on. With pacing off, bytes arrive at once (quern-sim without -pace). Times
// between the workers are absolute: performance.timeOrigin plus
// performance.now().
//
// From the page:  start {wasmUrl, argv, firmware, pace}, link {port} (a
//                 MessagePort for the line protocol; replaces the last),
//                 save {id}, memory {id, addr, len}, status {id}
// To the page:    started {status, errors}, reply {id, ...}

import { decodeAnswers, WasmProgram } from './wasm_module.js';
import { PORT_FAILED } from './codes.js';

let sim = null;           // the WasmProgram of sim.wasm
let pace = true;
let link = null;          // the MessagePort to the core's line
let host = null;          // {gen, baud, dataBits, stopBits, parity} while the port is open
let lastFeed = 0;         // engine time of the last feed (never goes back)
let txFree = 0;           // time at which the host-to-receiver wire is free
let rxFree = 0;           // same, receiver to host
let clockZero = 0;
let errors = '';
const stats = { bytesIn: 0, writes: 0, bytesOut: 0 };

const now = () => performance.timeOrigin + performance.now();

function wireMs(count, setting) {
  if (!pace) return 0;
  return sim.exports.sim_wire_us(count, setting.baud, setting.dataBits, setting.stopBits, setting.parity) / 1000;
}

// Engine time (ms since start) of time t, never going back.
function engineTime(t) {
  lastFeed = Math.max(lastFeed, t - clockZero);
  return lastFeed;
}

async function start({ wasmUrl, argv, firmware, pace: paced }) {
  const module = await WebAssembly.compileStreaming(fetch(wasmUrl));
  const decoder = new TextDecoder();
  sim = await WasmProgram.start(module, {
    output(_stream, ptr, len) {
      errors += decoder.decode(sim.bytes().subarray(ptr, ptr + len), { stream: true });
    },
  });
  pace = paced !== false;
  errors = '';
  const args = [...argv];
  if (firmware) {
    sim.putFile('firmware.X', firmware);
    args.push('-firmware', 'firmware.X');
  }
  const status = sim.run(sim.exports.sim_create, ['quern-sim', ...args]);
  clockZero = now();
  lastFeed = 0;
  txFree = rxFree = clockZero;
  postMessage({ type: 'started', status, errors });
}

function write(bytes, sentAt) {
  if (!host) return;
  const setting = host;
  stats.writes += 1;
  stats.bytesIn += bytes.length;
  const arrival = Math.max(Math.min(now(), sentAt), txFree) + wireMs(bytes.length, setting);
  txFree = arrival;
  const length = sim.withBytes(bytes, (p, n) =>
    sim.exports.sim_feed(p, n, setting.baud, setting.parity, setting.dataBits, setting.stopBits, engineTime(arrival)));
  for (const answer of decodeAnswers(sim.exports.memory, sim.exports.sim_answers(), length)) {
    const begin = Math.max(arrival + answer.delay, rxFree);
    const done = begin + wireMs(answer.bytes.length, setting);
    rxFree = done;
    stats.bytesOut += answer.bytes.length;
    link.postMessage({ op: 'data', gen: setting.gen, bytes: answer.bytes, at: done }, [answer.bytes.buffer]);
  }
}

// The line protocol: every call is answered at once (a write is on the wire
// when it is fed).
function serve(m) {
  let result = 0;
  let error = '';
  switch (m.op) {
    case 'open':
      if (!(m.baud > 0) || ![0, 1, 2].includes(m.parity) || ![7, 8].includes(m.dataBits) ||
          ![1, 2].includes(m.stopBits)) {
        result = PORT_FAILED;
        error = 'Invalid serial options.';
        break;
      }
      host = { gen: m.id, baud: m.baud, dataBits: m.dataBits, stopBits: m.stopBits, parity: m.parity };
      break;
    case 'write':
      if (!host) {
        result = PORT_FAILED;
        error = 'The port is closed.';
        break;
      }
      write(m.bytes, m.at);
      result = m.bytes.length;
      break;
    case 'close':
      host = null;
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
      host = null;
      link = data.port;
      link.onmessage = ({ data: m }) => serve(m);
      break;
    case 'save': {
      sim.exports.sim_advance(engineTime(now()));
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
      sim.exports.sim_advance(engineTime(now()));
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

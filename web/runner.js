// The core's runner: quern.wasm, instantiated afresh for every run, with the
// imports of cmd/web/web_api.h. The port imports suspend the wasm stack
// through JavaScript Promise Integration (WebAssembly.Suspending), so quern's
// protocol code stays synchronous C++ while the page's main thread is free
// between two port calls.

import { PORT_FAILED } from './serial_line.js';
import { argvBytes, putBytes, utf8, wasiImports, withText } from './wasi.js';

export const EXIT_OK = 0;
export const EXIT_FATAL = 1;
export const EXIT_USAGE = 2;
export const LINE_END = -1;
export const LINE_INTERRUPT = -2;

export const DEVICE = 'web-serial';

export function hasJspi() {
  return typeof WebAssembly.Suspending === 'function' && typeof WebAssembly.promising === 'function';
}

// A stand-in for the port when none is chosen: every open fails.
const NO_PORT = {
  error: 'no port chosen',
  async open() { return PORT_FAILED; },
  async read() { return PORT_FAILED; },
  async write() { return PORT_FAILED; },
  async close() { return 0; },
};

export class Core {
  #module;

  constructor(module) {
    this.#module = module;
  }

  static async load(url) {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${url}: ${response.status} ${response.statusText}`);
    return new Core(await WebAssembly.compileStreaming(response));
  }

  // Runs `quern ARGS` (args without the program name). hooks:
  //   line       the SerialLine (or nothing: "no port chosen")
  //   output     (stream, text) for everything quern prints
  //   readLine   async (prompt) => the line, or LINE_END / LINE_INTERRUPT
  //   files      {path: Uint8Array} put into the file store first
  //   take       paths to copy out after the run (null when not there)
  // Resolves to {status, files}.
  async quern(args, hooks, entry = 'quern_run') {
    const { exports } = await this.#instantiate(hooks);
    this.#putFiles(exports, hooks.files);
    const argv = argvBytes(['quern', ...args]);
    const ptr = putBytes(exports, argv);
    const status = await WebAssembly.promising(exports[entry])(ptr, argv.length);
    exports.dealloc(ptr);
    return { status, files: this.#takeFiles(exports, hooks.take) };
  }

  // What the receiver is: quern's command line for the port, through
  // quern_identify. Resolves to {status, record} with the receiver record
  // (parsed), or null when the run failed before it.
  async identify(args, hooks) {
    let text = '';
    const { status } = await this.quern(args, { ...hooks, record: (t) => { text += t; } }, 'quern_identify');
    return { status, record: text ? JSON.parse(text) : null };
  }

  // Runs `dotx ARGS`: synchronous, it reaches no port.
  async dotx(args, hooks) {
    const { exports } = await this.#instantiate(hooks);
    this.#putFiles(exports, hooks.files);
    const argv = argvBytes(['dotx', ...args]);
    const ptr = putBytes(exports, argv);
    const status = exports.dotx_run(ptr, argv.length);
    exports.dealloc(ptr);
    return { status, files: this.#takeFiles(exports, hooks.take) };
  }

  async #instantiate(hooks) {
    let exports = null;
    const bytes = () => new Uint8Array(exports.memory.buffer);
    const line = hooks.line ?? NO_PORT;
    const decoders = [null, new TextDecoder(), new TextDecoder(), new TextDecoder()];
    const quern = {
      port_open: new WebAssembly.Suspending((baud, dataBits, stopBits, parity) =>
        line.open(baud, dataBits, stopBits, parity)),
      port_read: new WebAssembly.Suspending(async (ptr, cap, timeoutMs) => {
        const got = await line.read(cap, timeoutMs);
        if (typeof got === 'number') return got;
        bytes().set(got, ptr);
        return got.length;
      }),
      port_write: new WebAssembly.Suspending((ptr, len) => line.write(bytes().slice(ptr, ptr + len))),
      port_close: new WebAssembly.Suspending(() => line.close()),
      port_error: (ptr, cap) => {
        const reason = utf8(line.error || '');
        bytes().set(reason.subarray(0, Math.min(cap, reason.length)), ptr);
        return reason.length;
      },
      sleep_ms: new WebAssembly.Suspending((ms) => new Promise((resolve) => setTimeout(resolve, ms))),
      now_ms: () => Date.now(),
      local_offset_min: (epochMs) => -new Date(epochMs).getTimezoneOffset(),
      output: (stream, ptr, len) => {
        if (stream === 3) {
          hooks.record?.(decoders[3].decode(bytes().subarray(ptr, ptr + len)));
          return;
        }
        const decoder = decoders[stream === 2 ? 2 : 1];
        hooks.output?.(stream, decoder.decode(bytes().subarray(ptr, ptr + len), { stream: true }));
      },
      read_line: new WebAssembly.Suspending(async (promptPtr, promptLen, buf, cap) => {
        const prompt = new TextDecoder().decode(bytes().slice(promptPtr, promptPtr + promptLen));
        const got = hooks.readLine ? await hooks.readLine(prompt) : LINE_END;
        if (typeof got === 'number') return got;
        const text = utf8(got).subarray(0, cap);
        bytes().set(text, buf);
        return text.length;
      }),
    };
    const imports = {
      quern,
      wasi_snapshot_preview1: wasiImports(this.#module, () => exports.memory),
    };
    const instance = await WebAssembly.instantiate(this.#module, imports);
    exports = instance.exports;
    exports._initialize();
    return { exports };
  }

  #putFiles(exports, files = {}) {
    for (const [path, data] of Object.entries(files)) {
      const ptr = putBytes(exports, data);
      withText(exports, path, (p, n) => exports.file_put(p, n, ptr, data.length));
      exports.dealloc(ptr);
    }
  }

  #takeFiles(exports, paths = []) {
    const out = {};
    for (const path of paths) {
      out[path] = withText(exports, path, (p, n) => {
        const size = exports.file_size(p, n);
        if (size < 0) return null;
        if (size === 0) return new Uint8Array(0);
        const ptr = exports.file_data(p, n);
        return new Uint8Array(exports.memory.buffer, ptr, size).slice();
      });
    }
    return out;
  }
}

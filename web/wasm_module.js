// A WebAssembly module of quern's (quern.wasm, sim.wasm) and its byte
// conventions, in one place for the page's workers and the tests in Node:
// instantiating with the few WASI functions wasi-libc links in, copying bytes
// and texts in and out of the module's memory, command lines, the in-memory
// files, and the simulated receiver's answer records.
//
// Pointers are offsets into the module's `memory`, which may grow during any
// call into the module: every helper makes a new view after a call.

const encoder = new TextEncoder();
const ENOSYS = 52;

export function utf8(text) {
  return encoder.encode(text);
}

// argv as the programs take it: each argument followed by one NUL byte.
export function argvBytes(argv) {
  return utf8(argv.map((a) => `${a}\0`).join(''));
}

// The WASI preview 1 functions a module imports (wasi-libc's stdio links in
// fd_write, fd_close and fd_seek; the programs print only through
// quern.output): fd_write shows a last word of the C++ library before an
// abort in the console, the others answer ENOSYS.
function wasiImports(module, memory) {
  const imports = {};
  for (const { module: from, name } of WebAssembly.Module.imports(module)) {
    if (from !== 'wasi_snapshot_preview1') continue;
    imports[name] = () => ENOSYS;
  }
  if ('fd_write' in imports) {
    imports.fd_write = (fd, iovs, count, written) => {
      const view = new DataView(memory().buffer);
      const decoder = new TextDecoder();
      let total = 0;
      let text = '';
      for (let i = 0; i < count; i++) {
        const ptr = view.getUint32(iovs + 8 * i, true);
        const len = view.getUint32(iovs + 8 * i + 4, true);
        text += decoder.decode(new Uint8Array(memory().buffer, ptr, len));
        total += len;
      }
      if (text) console.warn(`wasm fd ${fd}: ${text}`);
      view.setUint32(written, total, true);
      return 0;
    };
  }
  return imports;
}

// One instance of a module. `quern` is the object of the module's "quern"
// imports; it may use the instance's helpers (bytes(), text()) once made.
export class WasmProgram {
  exports;

  constructor(instance) {
    this.exports = instance.exports;
  }

  // Instantiates `module` (a WebAssembly.Module) and runs its constructors.
  static async start(module, quern) {
    let program = null;
    const imports = {
      quern,
      wasi_snapshot_preview1: wasiImports(module, () => program.exports.memory),
    };
    program = new WasmProgram(await WebAssembly.instantiate(module, imports));
    program.exports._initialize();
    return program;
  }

  // The memory as bytes (a new view: the memory may have grown).
  bytes() {
    return new Uint8Array(this.exports.memory.buffer);
  }

  // A UTF-8 text of the module's memory.
  text(ptr, len) {
    return new TextDecoder().decode(this.bytes().subarray(ptr, ptr + len));
  }

  // Copies bytes into the module (alloc) and returns the pointer; the caller
  // frees it with dealloc.
  put(bytes) {
    const ptr = this.exports.alloc(bytes.length);
    if (bytes.length && !ptr) throw new Error('out of memory in the WebAssembly module');
    this.bytes().set(bytes, ptr);
    return ptr;
  }

  // Calls f(ptr, len) with bytes in the module's memory, then frees them.
  withBytes(bytes, f) {
    const ptr = this.put(bytes);
    try {
      return f(ptr, bytes.length);
    } finally {
      this.exports.dealloc(ptr);
    }
  }

  withText(text, f) {
    return this.withBytes(utf8(text), f);
  }

  // Calls an entry point that takes a command line (program name first):
  // f(argv, len), or through WebAssembly.promising when f reaches an
  // asynchronous import (it then returns a promise).
  run(f, argv) {
    const block = argvBytes(argv);
    const ptr = this.put(block);
    const done = () => this.exports.dealloc(ptr);
    const result = f(ptr, block.length);
    if (result instanceof Promise) return result.finally(done);
    done();
    return result;
  }

  // The in-memory files the programs read and write.
  putFile(path, data) {
    this.withBytes(data, (p, n) => this.withText(path, (t, m) => this.exports.file_put(t, m, p, n)));
  }

  putFiles(files = {}) {
    for (const [path, data] of Object.entries(files)) this.putFile(path, data);
  }

  // A copy of a file's bytes, or null when there is no such file.
  takeFile(path) {
    return this.withText(path, (p, n) => {
      const size = this.exports.file_size(p, n);
      if (size < 0) return null;
      if (size === 0) return new Uint8Array(0);
      const ptr = this.exports.file_data(p, n);
      return this.bytes().slice(ptr, ptr + size);
    });
  }

  takeFiles(paths = []) {
    return Object.fromEntries(paths.map((p) => [p, this.takeFile(p)]));
  }
}

// sim_feed's answer records at ptr (length bytes): delay_ms u32, count u32,
// then count bytes, little-endian. Gives [{delay, bytes}] (copies).
export function decodeAnswers(memory, ptr, length) {
  const out = [];
  if (length <= 0) return out;
  const view = new DataView(memory.buffer, ptr, length);
  for (let at = 0; at < length;) {
    const delay = view.getUint32(at, true);
    const count = view.getUint32(at + 4, true);
    out.push({ delay, bytes: new Uint8Array(memory.buffer, ptr + at + 8, count).slice() });
    at += 8 + count;
  }
  return out;
}

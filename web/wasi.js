// The few WASI preview 1 functions that wasi-libc's start-up and stdio import
// (see "WASI" in cmd/web/web_api.h). The core prints only through
// quern.output, so these are stubs: no environment, no arguments, stdio
// written to the browser's console, 52 (ENOSYS) for anything else, and
// proc_exit (reached only by abort()) throws.

const ENOSYS = 52;

export function wasiImports(module, memory) {
  const view = () => new DataView(memory().buffer);
  const known = {
    environ_sizes_get(count, size) {
      view().setUint32(count, 0, true);
      view().setUint32(size, 0, true);
      return 0;
    },
    environ_get() { return 0; },
    args_sizes_get(count, size) {
      view().setUint32(count, 0, true);
      view().setUint32(size, 0, true);
      return 0;
    },
    args_get() { return 0; },
    clock_time_get(id, _precision, out) {
      const ns = id === 0 ? BigInt(Date.now()) * 1000000n
                          : BigInt(Math.round(performance.now() * 1e6));
      view().setBigUint64(out, ns, true);
      return 0;
    },
    fd_write(fd, iovs, count, written) {
      const v = view();
      let total = 0;
      let text = '';
      for (let i = 0; i < count; i++) {
        const ptr = v.getUint32(iovs + 8 * i, true);
        const len = v.getUint32(iovs + 8 * i + 4, true);
        text += new TextDecoder().decode(new Uint8Array(memory().buffer, ptr, len));
        total += len;
      }
      if (text) console.warn(`wasm fd ${fd}: ${text}`);
      v.setUint32(written, total, true);
      return 0;
    },
    random_get(ptr, len) {
      crypto.getRandomValues(new Uint8Array(memory().buffer, ptr, len));
      return 0;
    },
    proc_exit(code) {
      throw new Error(`the core stopped (exit ${code}): an internal error`);
    },
  };
  const imports = {};
  for (const { module: from, name } of WebAssembly.Module.imports(module)) {
    if (from !== 'wasi_snapshot_preview1') continue;
    imports[name] = known[name] ?? (() => ENOSYS);
  }
  return imports;
}

// Helpers for both modules' byte conventions.
const encoder = new TextEncoder();

export function utf8(text) {
  return encoder.encode(text);
}

// Copies bytes into the module's memory (alloc) and returns the pointer.
export function putBytes(exports, bytes) {
  const ptr = exports.alloc(bytes.length);
  if (bytes.length && !ptr) throw new Error('out of memory in the WebAssembly module');
  new Uint8Array(exports.memory.buffer, ptr, bytes.length).set(bytes);
  return ptr;
}

// Calls f(ptr, len) with text (UTF-8) in the module's memory, then frees it.
export function withText(exports, text, f) {
  const bytes = utf8(text);
  const ptr = putBytes(exports, bytes);
  try {
    return f(ptr, bytes.length);
  } finally {
    exports.dealloc(ptr);
  }
}

// argv as the core takes it: each argument followed by one NUL byte.
export function argvBytes(argv) {
  return utf8(argv.map((a) => `${a}\0`).join(''));
}

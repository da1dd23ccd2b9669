// What the page's tests and benchmark share besides the browsers
// (browsers.mjs): the built site served over HTTP on localhost (a secure
// context, as Web Serial needs), and the native programs of build/ for the
// command line's reference runs.
//
// Environment: QUERN_WEB_BUILD (default build-web), QUERN_BUILD (default
// build).
import { spawn, spawnSync } from 'node:child_process';
import { createReadStream, existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const webBuild = resolve(root, process.env.QUERN_WEB_BUILD ?? 'build-web');
export const site = join(webBuild, 'site');
export const nativeBuild = resolve(root, process.env.QUERN_BUILD ?? 'build');
export const programs = {
  quern: join(nativeBuild, 'cmd/quern/quern'),
  sim: join(nativeBuild, 'cmd/quern-sim/quern-sim'),
  dotx: join(nativeBuild, 'cmd/dotx/dotx'),
};

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.wasm': 'application/wasm',
  '.webmanifest': 'application/manifest+json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

// Serves the site on 127.0.0.1 (a free port); resolves to {url, close}.
// close() also drops the connections a browser keeps open: after it, the
// site is gone as it is without a network. edits: {'/name': (text) => text},
// files served changed (as a site whose file differs).
export function serveSite(dir = site, { edits = {} } = {}) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(dir, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dir) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' });
    if (edits[path]) res.end(edits[path](readFileSync(file, 'utf8')));
    else createReadStream(file).pipe(res);
  });
  return new Promise((ok) => {
    server.listen(0, '127.0.0.1', () => {
      ok({
        url: `http://localhost:${server.address().port}/`,
        close: () => { server.close(); server.closeAllConnections(); },
      });
    });
  });
}

// The lines a terminal shows for a program's output: "\r" returns to the
// line's start and later text overwrites, trailing blanks dropped.
export function terminalLines(text) {
  const lines = [];
  for (const raw of text.split('\n')) {
    let line = [];
    let column = 0;
    for (const ch of raw) {
      if (ch === '\r') { column = 0; continue; }
      line[column++] = ch;
    }
    lines.push(line.join('').replace(/\s+$/, ''));
  }
  if (lines.at(-1) === '') lines.pop();
  return lines;
}

// The fatal report's local time stamp differs between two runs.
export function withoutTimes(lines) {
  return lines.map((l) => l.replace(/^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /, 'TIME '));
}

// Starts quern-sim on a new pseudo-terminal; resolves to {pty, stop()} where
// stop() ends it with SIGTERM and resolves when it has exited.
export function startSim(args = []) {
  const child = spawn(programs.sim, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((ok, fail) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        const pty = out.slice(0, nl).trim();
        ok({
          pty,
          stop: () => new Promise((done) => { child.on('exit', done); child.kill('SIGTERM'); }),
        });
      }
    });
    child.on('error', fail);
    child.on('exit', (code) => fail(new Error(`quern-sim exited (${code}) before naming its terminal`)));
  });
}

// Runs a native program in cwd; returns {status, stdout, stderr} as text.
// quern prints its fatal line on standard error after everything else, so
// stdout + stderr is what a terminal shows.
export function run(program, args, { input, cwd } = {}) {
  const r = spawnSync(program, args, { input, cwd, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// quern against a fresh quern-sim, run in dir (so that file names in its
// output are the same as the page's).
export async function quernOnSim(dir, args, input) {
  const sim = await startSim([]);
  try {
    return run(programs.quern, ['-d', sim.pty, ...args], { cwd: dir, input });
  } finally {
    await sim.stop();
  }
}

// The reference files of a test file, in dir: saved.X, what quern -s saves
// from a fresh quern-sim; code1.bin, its code segment 1 with the bytes
// [from, to) set to fill; new.X, that segment as an image with its checksum
// words set by dotx (unlike the simulator's own firmware), and new.bin, the
// bytes of new.X. Returns the save's run, the saved bytes and code1's bytes.
export async function referenceImages(dir, { fill = 0xA5, from = 0x8000, to = 0x8400 } = {}) {
  const save = await quernOnSim(dir, ['-s', 'saved.X']);
  if (save.status !== 0) throw new Error(`quern -s failed: ${save.stderr}`);
  const dotx = (...args) => {
    const r = run(programs.dotx, args, { cwd: dir });
    if (r.status !== 0) throw new Error(`dotx ${args.join(' ')} failed: ${r.stdout}${r.stderr}`);
  };
  dotx('convert', '-range', '0-0x3FFFF', 'saved.X', 'code1.bin');
  const code = readFileSync(join(dir, 'code1.bin'));
  code.fill(fill, from, to);
  writeFileSync(join(dir, 'code1.bin'), code);
  dotx('convert', '-set-checksums', 'code1.bin', 'new.X');
  dotx('convert', 'new.X', 'new.bin');
  return { save, saved: readBytes(join(dir, 'saved.X')), code };
}

export function requireBuilds() {
  for (const f of [join(site, 'index.html'), join(site, 'quern.wasm'), join(site, 'sim.wasm'), ...Object.values(programs)]) {
    if (!existsSync(f)) throw new Error(`${f} is missing: run make web and make build first`);
  }
}

export function readBytes(path) {
  return new Uint8Array(readFileSync(path));
}

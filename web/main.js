// The page: wires the view to the core's runner, the serial line and the
// simulated receiver. Each button starts one job; the state in view.js says
// what can be pressed.

import '@xterm/xterm/css/xterm.css';
import './style.css';

import { adapterOf, adviceFor, failureKind, systemOf } from './adapters.js';
import { ConsoleView } from './console_view.js';
import { LogView } from './log_view.js';
import { Core, DEVICE, EXIT_OK, EXIT_USAGE, hasJspi } from './runner.js';
import { SerialLine } from './serial_line.js';
import { buildReport, reportFileName } from './report.js';
import { SimSerialPort } from './sim_port.js';
import { backupFileName, checkVerdict } from './trust.js';
import { CONNECTING, DONE, FAILED, IDLE, RUNNING, View, advise, initialState } from './view.js';

const params = new URLSearchParams(location.search);
const $ = (id) => document.getElementById(id);

const view = new View(document);
// Every finished log line with the time it was printed (for the benchmark).
const timeline = [];
const log = new LogView($('log'), (text) => timeline.push({ t: performance.now(), text }));
const consoleView = new ConsoleView($('terminal'));
let state = initialState();
// The core, compiled while the page starts; a run waits for it.
const corePromise = Core.load('quern.wasm');
let line = null;      // the SerialLine of the chosen port
let stderr = '';      // what the current run printed on standard error

function update(patch) {
  state = { ...state, ...patch };
  view.render(state);
}

const rate = () => $('rate').value.trim();
const parity = () => $('parity').value;

// ---------------------------------------------------------------------------
// Ports

function portLabel(port) {
  const { usbVendorId: vendor, usbProductId: product } = port.getInfo();
  const hex = (n) => n.toString(16).padStart(4, '0');
  return vendor === undefined ? 'serial port' : `USB serial adapter ${hex(vendor)}:${hex(product)}`;
}

function usePort(port, label, simulated) {
  const old = line?.port;
  line?.detach();
  if (old && old !== port && old instanceof SimSerialPort) old.forget();
  line = new SerialLine(port);
  const adapter = adapterOf(port);
  adapter.tips = adviceFor('connected', adapter, systemOf());
  port.addEventListener?.('disconnect', () => {
    if (line?.port !== port || state.phase === RUNNING) return;  // a run reports it itself
    line = null;
    update({ port: null, phase: FAILED, advice: adviceText('device disconnected') });
  });
  update({ port: { label, simulated }, adapter, receiver: null, written: null, check: null });
}

async function connect() {
  update({ phase: CONNECTING, job: 'connect', advice: '', status: 'Choose the serial port in the browser’s list…' });
  let port;
  try {
    port = await navigator.serial.requestPort();
  } catch {
    update({ phase: FAILED, job: null, advice: adviceText('no port chosen') });
    return;
  }
  // Open it once now, so that a port in use is told at once.
  try {
    await port.open({ baudRate: Number(rate()) || 38400, parity: parity() });
    await port.close();
  } catch {
    update({ phase: FAILED, job: null, adapter: adapterOf(port), advice: adviceText('port in use', null, adapterOf(port)) });
    return;
  }
  usePort(port, portLabel(port), false);
  update({ phase: IDLE, job: null, status: '' });
}

async function simulate() {
  update({ phase: CONNECTING, job: 'connect', advice: '', status: 'Starting the simulated receiver…' });
  try {
    const port = await SimSerialPort.start({
      workerUrl: 'sim_worker.js',
      wasmUrl: 'sim.wasm',
      baud: rate(),
      parity: parity(),
      family: params.get('family'),
      monitor: params.has('monitor'),
      faults: params.get('faults'),
      pace: params.get('pace') !== 'off',
    });
    const family = params.get('family') === '4400' ? 'Cheetah/7400 MSi' : 'SE/SSE/SSi';
    usePort(port, `simulated receiver (${family}, ${rate()} baud, parity ${parity()})`, true);
    update({ phase: IDLE, job: null, status: '' });
  } catch (e) {
    update({ phase: FAILED, job: null, advice: `The simulated receiver did not start: ${e.message}` });
  }
}

// ---------------------------------------------------------------------------
// Runs

function showOutput(job, stream, text) {
  if (stream === 2) stderr += text;
  if (job === 'console') {
    consoleView.write(text);
    return;
  }
  log.write(text);
  const percents = [...text.matchAll(/\((\d+(?:\.\d+)?)%\)/g)];
  if (percents.length) view.progress(Number(percents.at(-1)[1]) / 100);
  if (/Done\. \d+ bytes written\./.test(text)) view.progress(1);
}

// Advice for the error line a run or Connect ended with: the page's words
// for a cancelled run, the adapter table's for the rest.
function adviceText(errorText, job, adapter = state.adapter) {
  const kind = failureKind(errorText);
  if (kind === 'cancelled') return advise(errorText, job);
  return adviceFor(kind, adapter, systemOf()).join(' ');
}

function lastLine(text) {
  return text.split('\n').map((l) => l.trim()).filter(Boolean).at(-1) ?? '';
}

// Runs quern with the page's port and settings; resolves to {status, files}.
async function runQuern(job, args, { files, take, status, keepLog, entry }) {
  if (job !== 'console' && !keepLog) log.clear();
  stderr = '';
  const reading = ['save', 'backup', 'check', 'identify'].includes(job);  // no percentage while they run
  view.progress(reading ? null : 0);
  line.reset();
  update({ phase: RUNNING, job, advice: '', status, screen: job === 'console' ? 'terminal' : 'log' });
  const command = ['-d', DEVICE, '-b', rate(), '-p', parity(), ...args];
  const hooks = {
    line,
    files,
    take,
    output: (stream, text) => showOutput(job, stream, text),
    readLine: (prompt) => consoleView.readLine(prompt),
  };
  const core = await corePromise;
  const result = entry === 'identify' ? await core.identify(command, hooks) : await core.quern(command, hooks);
  const ok = result.status === EXIT_OK;
  // A save shows no percentage while it runs; a failed write keeps its bar.
  if (reading) view.progress(ok ? 1 : 0);
  let advice = '';
  if (!ok) {
    advice = adviceText(lastLine(stderr), job) ||
      (result.status === EXIT_USAGE ? 'Check the rate and parity fields.' : 'quern stopped with the error shown in the log.');
  }
  log.flush();
  const lastRun = {
    command: ['quern', ...command], status: result.status, outcome: ok ? 'done' : 'failed',
    log: job === 'console' ? consoleView.rows() : log.lines(),
  };
  const gone = line.isGone;
  if (gone) line = null;
  update({ phase: ok ? DONE : FAILED, job: null, status: '', advice, lastRun, ...(gone ? { port: null } : {}) });
  return result;
}

function offerDownload(link, name, bytes) {
  if (link.href) URL.revokeObjectURL(link.href);
  link.href = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  link.download = name;
  link.textContent = `Download ${name} (${bytes.length} bytes)`;
  link.hidden = false;
}

function hideDownload(link) {
  link.hidden = true;
  if (link.href) URL.revokeObjectURL(link.href);
  link.removeAttribute('href');
}

async function save() {
  hideDownload($('download'));
  const { status, files } = await runQuern('save', ['-s', 'saved.X'], {
    take: ['saved.X'], status: 'Saving the receiver’s firmware…',
  });
  if (status === EXIT_OK && files['saved.X']) {
    offerDownload($('download'), 'saved.X', files['saved.X']);
    $('download').focus();
  }
}

// A chosen file's name as the programs get it: no folders, and not taken
// for an option.
function fileName(file, fallback) {
  const name = file.name.replace(/[/\\]/g, '_') || fallback;
  return name.startsWith('-') ? `_${name}` : name;
}

// Shows what dotx info shows for the image chosen for writing; an image with
// a block whose checksum word is wrong, or too few bytes at address 0, is
// refused before anything is sent.
async function chooseImage(file) {
  if (!file || state.phase === RUNNING || state.phase === CONNECTING) return;
  const name = fileName(file, 'firmware.X');
  const bytes = new Uint8Array(await file.arrayBuffer());
  let info = '';
  const { status } = await (await corePromise).dotx(['info', name], {
    files: { [name]: bytes },
    output: (_stream, text) => { info += text; },
  });
  let ok = false;
  let reason;
  if (status !== EXIT_OK) {
    reason = 'This file cannot be written: it is not a readable .X image (see above).';
  } else if (/MISMATCH/.test(info)) {
    reason = 'Refused: a block’s stored checksum word does not match its data (MISMATCH above), and a receiver may refuse to start such firmware. Choose another image, or convert it to .X with “Set the checksum words” for one with correct words.';
  } else if (/address 0\s+SHORT/.test(info)) {
    reason = 'Refused: the image has fewer than 8 bytes at address 0, which programming needs.';
  } else {
    ok = true;
    reason = 'Do not unplug the receiver or its cable, and do not close this page, until the write has finished (about two minutes). An interrupted write leaves the receiver in its boot monitor: write again to finish.';
  }
  update({ image: { name, bytes, info, ok, reason }, advice: '' });
  if (ok && !$('write-now').disabled) $('write-now').focus();
}

// What the receiver is, from the console's v and o (the page's table).
async function identify() {
  const started = performance.now();
  const result = await runQuern('identify', [], { entry: 'identify', status: 'Reading what the receiver is…' });
  if (result.record) update({ receiver: result.record });
  performance.measure('quern-identify', { start: started, end: performance.now() });
}

// Writes the chosen image; with "Save the firmware that is in the receiver
// first" it saves first, offers that as a download, and writes only when the
// save succeeded.
async function writeNow() {
  const { name, bytes } = state.image;
  hideDownload($('backup-download'));
  update({ written: null, check: null, backup: null });
  let keepLog = false;
  if ($('backup-first').checked) {
    let backupName = backupFileName(state.receiver, new Date());
    if (backupName === name) backupName = `_${backupName}`;
    const saved = await runQuern('backup', ['-s', backupName], {
      take: [backupName], status: 'Saving the firmware that is in the receiver first…',
    });
    const backup = saved.files[backupName];
    if (saved.status !== EXIT_OK || !backup) {
      update({ advice: `${state.advice ? `${state.advice} ` : ''}The backup did not succeed, so nothing was written.` });
      return;
    }
    offerDownload($('backup-download'), backupName, backup);
    update({ backup: { name: backupName, size: backup.length } });
    keepLog = true;
  }
  const result = await runQuern('write', ['-f', name], { files: { [name]: bytes }, keepLog, status: 'Writing the firmware…' });
  if (result.status === EXIT_OK) update({ written: { name, bytes } });
}

// Reads the firmware back (a save) and compares it with the image written,
// with dotx diff.
async function checkWrite() {
  const { name, bytes } = state.written;
  const checkName = name === 'check.X' ? 'check-readback.X' : 'check.X';
  update({ check: null });
  const saved = await runQuern('check', ['-s', checkName], { take: [checkName], status: 'Reading the firmware back…' });
  const readBack = saved.files[checkName];
  if (saved.status !== EXIT_OK || !readBack) return;
  let text = '';
  const diff = await (await corePromise).dotx(['diff', name, checkName], {
    files: { [name]: bytes, [checkName]: readBack },
    output: (_stream, t) => { text += t; },
  });
  log.write(text);
  log.flush();
  update({ check: checkVerdict(diff.status, text, name) });
}

// The help report: into the clipboard, and offered as a file.
async function copyReport() {
  const when = new Date();
  const text = buildReport({
    version: state.version,
    browser: navigator.userAgent,
    system: systemOf(),
    adapter: state.port ? state.adapter : null,
    line: { rate: rate(), parity: parity() },
    receiver: state.receiver,
    run: state.lastRun,
    when,
  });
  window.quern.report = text;
  const link = $('report-download');
  offerDownload(link, reportFileName(when), new TextEncoder().encode(text));
  link.textContent = `Download ${link.download}`;
  try {
    await navigator.clipboard.writeText(text);
    update({ status: 'The report is in the clipboard (and can be downloaded as a file).' });
  } catch {
    update({ status: 'The browser did not allow the clipboard: download the report as a file instead.' });
  }
}

async function openConsole() {
  update({ phase: RUNNING, job: 'console', advice: '', status: 'Starting the console…', screen: 'terminal' });
  await consoleView.open();
  await runQuern('console', ['-m'], { status: 'Console: type ? for help, q to leave.' });
}

function cancel() {
  if (state.job === 'console' && consoleView.endInput()) return;
  line?.cancel();
}

// ---------------------------------------------------------------------------
// Convert: dotx convert, in the page

const FORMATS = { X: '.X', hex: '.hex', srec: '.srec', bin: '.bin' };

async function convert() {
  const file = state.convertFile;
  const to = $('convert-to').value;
  const inName = fileName(file, 'image');
  const stem = inName.replace(/\.[^.]*$/, '') || 'image';
  let outName = stem + FORMATS[to];
  if (outName === inName) outName = `${stem}-converted${FORMATS[to]}`;
  const args = ['convert'];
  const base = $('convert-base').value.trim();
  if (base && /\.bin$/i.test(inName)) args.push('-base', base);
  if (to === 'X' && $('convert-set-checksums').checked) args.push('-set-checksums');
  args.push(inName, outName);
  hideDownload($('convert-download'));
  log.clear();
  stderr = '';
  update({ phase: RUNNING, job: 'convert', advice: '', status: 'Converting…', screen: 'log' });
  const bytes = new Uint8Array(await file.arrayBuffer());
  const { status, files } = await (await corePromise).dotx(args, {
    files: { [inName]: bytes },
    take: [outName],
    output: (stream, text) => showOutput('convert', stream, text),
  });
  log.flush();
  const ok = status === EXIT_OK && files[outName];
  if (ok) offerDownload($('convert-download'), outName, files[outName]);
  update({ phase: ok ? DONE : FAILED, job: null, status: '',
           advice: ok ? '' : 'dotx could not convert the file: see the log.' });
}

// ---------------------------------------------------------------------------
// Wiring

function dropTarget(el, onFile) {
  el.addEventListener('dragover', (e) => {
    e.preventDefault();
    el.classList.add('dropping');
  });
  el.addEventListener('dragleave', () => el.classList.remove('dropping'));
  el.addEventListener('drop', (e) => {
    e.preventDefault();
    el.classList.remove('dropping');
    const file = e.dataTransfer?.files?.[0];
    if (file) onFile(file);
  });
}

function wire() {
  const b = view.buttons;
  b.connect.addEventListener('click', connect);
  b.simulate.addEventListener('click', simulate);
  b.save.addEventListener('click', save);
  b.write.addEventListener('click', () => $('write-file').click());
  b.writeNow.addEventListener('click', writeNow);
  b.console.addEventListener('click', openConsole);
  b.cancel.addEventListener('click', cancel);
  b.identify.addEventListener('click', identify);
  b.checkWrite.addEventListener('click', checkWrite);
  b.copyReport.addEventListener('click', copyReport);
  for (const id of ['rate', 'parity']) $(id).addEventListener('input', () => view.render(state));
  b.convert.addEventListener('click', convert);
  $('write-file').addEventListener('change', (e) => {
    chooseImage(e.target.files[0]);
    e.target.value = '';
  });
  $('convert-file').addEventListener('change', (e) => update({ convertFile: e.target.files[0] ?? null }));
  dropTarget($('firmware'), chooseImage);
  dropTarget($('converter'), (file) => update({ convertFile: file }));
  // A file dropped anywhere else is not opened by the browser.
  document.addEventListener('dragover', (e) => e.preventDefault());
  document.addEventListener('drop', (e) => e.preventDefault());
  window.addEventListener('beforeunload', (e) => {
    if (state.phase === RUNNING && state.job === 'write') {
      e.preventDefault();
      e.returnValue = '';
    }
  });
}

// For the page's tests and benchmark.
window.quern = {
  state: () => state,
  port: () => line?.port ?? null,
  line: () => line,
  logLines: () => log.lines(),
  terminalRows: () => consoleView.rows(),
  timeline,
};

// WebAssembly functions are compiled when first called. A dry run in quern's
// dummy mode (no port) as soon as the core is there compiles those of a
// write, so that the first real run does not stall the page while they
// compile. It ends with the dry reset's two-second wait ('quern-warm').
async function warmUp() {
  const core = await corePromise;
  const image = await core.dotx(['convert', 'warm.bin', 'warm.X'], {
    files: { 'warm.bin': new Uint8Array(16) }, take: ['warm.X'],
  });
  if (!image.files['warm.X']) return;
  await core.quern(['-dummy', '-f', 'warm.X'], { files: { 'warm.X': image.files['warm.X'] } });
  performance.mark('quern-warm');
}

async function boot() {
  wire();
  const jspi = hasJspi();
  update({ serial: 'serial' in navigator && jspi, jspi, ready: true, status: '' });
  performance.mark('quern-ready');
  // A port the user allowed on an earlier visit needs no chooser.
  corePromise.then(async (core) => {
    let text = '';
    await core.quern(['-v'], { output: (_stream, t) => { text += t; } });
    update({ version: text.split('\n')[0] });
  }).catch(() => {});
  if (state.serial) {
    const ports = await navigator.serial.getPorts().catch(() => []);
    if (ports.length === 1 && !state.port) usePort(ports[0], `${portLabel(ports[0])} (allowed before)`, false);
  }
  try {
    await corePromise;
    performance.mark('quern-core');
    warmUp();
  } catch (e) {
    update({ ready: false, phase: FAILED, advice: `The page could not load quern’s core: ${e.message}. Reload the page.` });
  }
}

boot();

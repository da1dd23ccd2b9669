// The page: wires the view to the core (core.js, in its worker) and to the
// port's transport (a Web Serial port, or the simulated receiver). Each
// button starts one job; what happens (a click, a form field changed, what
// the core printed and reported) becomes an event for view_state.js's
// transition, and view.js draws the state: nothing here writes to the page
// but the console's terminal (a device, not state).

import '@xterm/xterm/css/xterm.css';
import './style.css';
import './offline.js';

import {
  EXIT_OK, FILE_BACKUP, FILE_READ_BACK, OUTCOME_NO_PORT, OUTCOME_OK, OUTCOME_PORT_REFUSED, PHASE_BACKING_UP,
  PHASE_CHECKING, PHASE_IDENTIFYING, PHASE_RESTARTING, PHASE_WRITING,
} from './codes.js';
import { adapterOf, adviceFor, portName, systemOf } from './adapters.js';
import { ConsoleView } from './console_view.js';
import { Core } from './core.js';
import { PortWatch } from './port_watch.js';
import { buildReport, reportFileName } from './report.js';
import { attachTrace } from './line_trace.js';
import { SerialTransport } from './serial_transport.js';
import { SimReceiver } from './sim_transport.js';
import { View } from './view.js';
import { CONNECTING, RUNNING, checkVerdict, imageJudgement, initialState, logLines, transition } from './view_state.js';

const params = new URLSearchParams(location.search);
const $ = (id) => document.getElementById(id);

const view = new View(document);
// Every finished log line with the time the core printed it (for the benchmark).
const timeline = [];
const consoleView = new ConsoleView($('terminal'));
let state = initialState();
// The core, compiled in its worker while the page starts; a run waits for it.
// The site's files are named for their content (web/build.mjs).
/* global QUERN_ASSETS, QUERN_TEST_HOOKS */
const core = new Core(QUERN_ASSETS.core_worker, QUERN_ASSETS.quern_wasm);
// The chosen port: {transport (SerialTransport) | sim (SimReceiver)}.
let chosen = null;

let frame = 0;

function dispatch(event) {
  state = transition(state, event);
  cancelAnimationFrame(frame);
  frame = 0;
  view.render(state);
}

// What a run prints: drawn at most once a frame (a write prints its
// progress line for every record, and the main thread stays free for the
// port); the next dispatch draws it too (a hidden tab has no frames). An
// output event changes only what the runs printed, so only that is drawn.
function printed(text, t) {
  const { id, lines } = state.log;
  state = transition(state, { type: 'output', text });
  if (state.log.id === id) for (const line of state.log.lines.slice(lines.length)) timeline.push({ t, text: line });
  frame ||= requestAnimationFrame(() => {
    frame = 0;
    view.renderOutput(state);
  });
}

const rate = () => state.form.rate.trim();
const parity = () => state.form.parity;

// ---------------------------------------------------------------------------
// Ports

const portLabel = portName;

// A granted adapter plugged in again is taken back (a new SerialPort).
const portWatch = new PortWatch(navigator.serial, {
  take: (port) => {
    if (chosen) return false;  // another port was chosen meanwhile
    useSerialPort(port, `${portLabel(port)} (plugged in again)`);
    return true;
  },
  busy: () => state.phase === RUNNING || state.phase === CONNECTING,
});

function forgetPort() {
  chosen?.transport?.detach();
  chosen?.sim?.forget();
  chosen = null;
  core.setLine(null);
}

function useSerialPort(port, label) {
  forgetPort();
  const channel = new MessageChannel();
  const transport = new SerialTransport(port, channel.port1);
  core.setLine(channel.port2);
  chosen = { transport };
  portWatch.use(port);
  port.addEventListener?.('disconnect', () => {
    if (chosen?.transport !== transport || state.phase === RUNNING) return;  // a run reports it itself
    forgetPort();
    dispatch({ type: 'port-lost' });
  });
  dispatch({ type: 'connected', port: { label, simulated: false }, adapter: adapterWithTips(port) });
}

// The port's adapter, with the advice shown at Connect for its chip.
function adapterWithTips(port) {
  const adapter = adapterOf(port);
  adapter.tips = adviceFor('connected', adapter, systemOf());
  return adapter;
}

async function connect() {
  dispatch({ type: 'connecting', simulated: false });
  let port;
  try {
    port = await navigator.serial.requestPort();
  } catch {
    dispatch({ type: 'connect-failed', outcome: OUTCOME_NO_PORT });
    return;
  }
  // Open it once now, so that a port in use is told at once.
  try {
    await port.open({ baudRate: Number(rate()) || 38400, parity: parity() });
    await port.close();
  } catch {
    dispatch({ type: 'connect-failed', outcome: OUTCOME_PORT_REFUSED, adapter: adapterOf(port) });
    return;
  }
  useSerialPort(port, portLabel(port));
}

// For the page's tests: a recorded session the simulated receiver plays
// back instead of simulating (window.quern.replay).
let replayed = null;

async function simulate() {
  dispatch({ type: 'connecting', simulated: true });
  try {
    const sim = await SimReceiver.start({
      workerUrl: QUERN_ASSETS.sim_worker,
      wasmUrl: QUERN_ASSETS.sim_wasm,
      baud: rate(),
      parity: parity(),
      family: params.get('family'),
      monitor: params.has('monitor'),
      faults: params.get('faults'),
      pace: params.get('pace') !== 'off',
      replay: replayed,
    });
    forgetPort();
    core.setLine(sim.link());
    chosen = { sim };
    const family = params.get('family') === '4400' ? 'Cheetah/7400 MSi' : 'SE/SSE/SSi';
    dispatch({ type: 'connected', port: { label: `simulated receiver (${family}, ${rate()} baud, parity ${parity()})`, simulated: true },
               adapter: adapterOf(null) });
  } catch (e) {
    dispatch({ type: 'connect-failed', message: e.message });
  }
}

// ---------------------------------------------------------------------------
// Runs

// Runs quern (the console) or dotx (convert) and resolves to the core's end
// of the run.
async function runCore(job, program, args, { files, take } = {}) {
  dispatch({ type: 'run', job, at: performance.now() });
  const result = await core.run(program, args, {
    files,
    take,
    identity: { adapter: state.adapter, receiver: state.receiver },
    output: (stream, text, t) => {
      if (job === 'console') {
        consoleView.write(text);
        return;
      }
      printed(text, t);
    },
    readLine: (prompt) => consoleView.readLine(prompt),
  });
  if (result.gone) forgetPort();
  if (result.trace) lastTrace = result.trace;
  const run = {
    command: [program, ...args], status: result.status,
    outcome: result.outcome === 0 ? 'done' : 'failed',
    log: job === 'console' ? consoleView.rows() : state.convertOutput.split('\n'),
  };
  dispatch({ type: 'ended', job, outcome: result.outcome, gone: result.gone, run });
  return result;
}

const quernArgs = (args) => ['-d', 'web-serial', '-b', rate(), '-p', parity(), ...args];

// The page's job of each phase of the core's update job.
const UPDATE_PHASES = { [PHASE_BACKING_UP]: 'backup', [PHASE_WRITING]: 'write', [PHASE_CHECKING]: 'check' };

// Runs one of the core's jobs (cmd/web/jobs.h: identify, backup, update,
// check) as the page's job `job` ('identify', 'save', 'backup' or 'write',
// 'check') and draws its events: its phases, progress and what it printed
// as they come, the backup as soon as it is saved; the receiver's record,
// a save's file and a check's verdict after the end, as a job's result.
// Resolves to the core's end.
async function runJob(job, name, args, { files = {} } = {}) {
  dispatch({ type: 'run', job, at: performance.now() });
  const named = args.indexOf('-image');
  const image = named < 0 ? null : { name: args[named + 1], bytes: files[args[named + 1]] };
  let wrote = false;  // a check followed the write: the write is done
  let shown = 0;
  let record = null;
  let saved = null;
  let comparison = null;
  let diffText = null;  // what the check printed after its read-back: dotx diff's lines
  const result = await core.job(name, quernArgs(args), {
    files,
    identity: { adapter: state.adapter, receiver: state.receiver },
    output: (_stream, text, t) => {
      if (diffText !== null) diffText += text;
      printed(text, t);
    },
    // The view is drawn at most ten times a second for the progress.
    progress: (done, total) => {
      const at = performance.now();
      if (at - shown < 100 && done < total) return;
      shown = at;
      dispatch({ type: 'progress', fraction: total > 0 ? done / total : 0, at });
    },
    phase: (phase) => {
      const at = performance.now();
      if (phase === PHASE_RESTARTING) {
        dispatch({ type: 'phase', restarting: true, at });
        return;
      }
      if (phase === PHASE_CHECKING && state.job === 'write') wrote = true;
      const next = phase === PHASE_IDENTIFYING ? 'identify' : name === 'backup' ? 'save' : UPDATE_PHASES[phase];
      if (next !== state.job) dispatch({ type: 'phase', job: next, at });
    },
    record: (r) => { record = r; },
    file: (which, fileName, bytes) => {
      if (which === FILE_READ_BACK) diffText = '';
      else if (which === FILE_BACKUP && name === 'backup') saved = { name: fileName, bytes };
      else if (which === FILE_BACKUP) dispatch({ type: 'backup-saved', backup: { name: fileName, bytes } });
    },
    compared: (c) => { comparison = c; },
  });
  // The phase the job ended in is the one its advice is about.
  const ended = state.job;
  // A read shows its last fraction; a failed write keeps its bar.
  if (ended !== 'write') dispatch({ type: 'progress', fraction: result.status === EXIT_OK ? 1 : state.progress?.fraction ?? 0, at: performance.now() });
  if (result.gone) forgetPort();
  if (result.trace) lastTrace = result.trace;
  const run = {
    command: [name, ...quernArgs(args)], status: result.status,
    outcome: result.outcome === OUTCOME_OK ? 'done' : 'failed', log: logLines(state.log),
  };
  dispatch({ type: 'ended', job: ended, outcome: result.outcome, gone: result.gone, run });
  if (record) dispatch({ type: 'receiver', record, quiet: job !== 'identify' });
  const ok = result.status === EXIT_OK;
  if (wrote || (ok && ended === 'write')) dispatch({ type: 'written', image });
  if (ok && saved) dispatch({ type: 'saved', file: saved });
  if (ok && comparison) {
    dispatch({ type: 'checked', verdict: { ...checkVerdict(comparison, (diffText ?? '').split('\n').filter(Boolean)), image: image.name } });
  }
  return result;
}

// Save firmware: the core's backup job, into a file named for the receiver
// and the day.
async function save() {
  await runJob('save', 'backup', []);
}

// A chosen file's name as the programs get it: no folders, and not taken
// for an option.
function fileName(file, fallback) {
  const name = file.name.replace(/[/\\]/g, '_') || fallback;
  return name.startsWith('-') ? `_${name}` : name;
}

// Shows what dotx info shows for the image chosen for writing, and refuses
// it before anything is sent when the core's verdict says that the page
// must not write it (the judge job, which needs no port).
async function chooseImage(file) {
  if (!file || state.phase === RUNNING || state.phase === CONNECTING) return;
  const name = fileName(file, 'firmware.X');
  const bytes = new Uint8Array(await file.arrayBuffer());
  let info = '';
  const { verdict } = await core.job('judge', ['-image', name], {
    files: { [name]: bytes },
    output: (_stream, text) => { info += text; },
  });
  dispatch({ type: 'image', image: { name, bytes, info, ...imageJudgement(verdict) } });
}

// What the receiver is: the console's v and o, as the page's table.
async function identify() {
  const started = performance.now();
  await runJob('identify', 'identify', []);
  performance.measure('quern-identify', { start: started, end: performance.now() });
}

// Writes the chosen image: the core's update job. With "Save the firmware
// that is in the receiver first" it saves that first (offered as a
// download at once) and writes only when the save succeeded.
async function writeNow() {
  const { name, bytes } = state.image;
  dispatch({ type: 'write-starting' });
  const backup = state.form.backupFirst;
  await runJob(backup ? 'backup' : 'write', 'update', ['-image', name, ...(backup ? ['-backup'] : [])], { files: { [name]: bytes } });
}

// Reads the firmware back and compares it with the image written (or else
// the image chosen: a check of the receiver against an image), as dotx diff
// does: its lines for the log, its comparison as data.
async function checkWrite() {
  const { name, bytes } = state.written ?? state.image;
  await runJob('check', 'check', ['-image', name], { files: { [name]: bytes } });
}

// The help report: into the clipboard, and offered as a text file. Nothing
// is sent anywhere.
let lastTrace = null;  // the last run's line trace, both forms

async function copyReport() {
  const when = new Date();
  const text = attachTrace(buildReport({
    version: state.version,
    browser: navigator.userAgent,
    system: state.system,
    adapter: state.port ? state.adapter : null,
    line: { rate: rate(), parity: parity() },
    receiver: state.receiver,
    run: state.lastRun,
    when,
  }), lastTrace, state.form.reportTrace);
  dispatch({ type: 'report', file: { name: reportFileName(when), bytes: new TextEncoder().encode(text) } });
  try {
    await navigator.clipboard.writeText(text);
    dispatch({ type: 'report', note: 'The report is in the clipboard (and can be downloaded as a file).' });
  } catch {
    dispatch({ type: 'report', note: 'The browser did not allow the clipboard: download the report as a file instead.' });
  }
}

async function openConsole() {
  dispatch({ type: 'console-opening' });
  await consoleView.open();
  await runCore('console', 'quern', quernArgs(['-m']));
}

function cancel() {
  if (state.job === 'console' && consoleView.endInput()) return;
  core.cancel();
}

// ---------------------------------------------------------------------------
// Convert: dotx convert, in the core's worker (it needs no JSPI)

const FORMATS = { X: '.X', hex: '.hex', srec: '.srec', bin: '.bin' };

async function convert() {
  const file = state.convertFile;
  const { convertTo: to, convertBase, setChecksums } = state.form;
  const inName = fileName(file, 'image');
  const stem = inName.replace(/\.[^.]*$/, '') || 'image';
  let outName = stem + FORMATS[to];
  if (outName === inName) outName = `${stem}-converted${FORMATS[to]}`;
  const args = ['convert'];
  const base = convertBase.trim();
  if (base && /\.bin$/i.test(inName)) args.push('-base', base);
  if (to === 'X' && setChecksums) args.push('-set-checksums');
  args.push(inName, outName);
  const bytes = new Uint8Array(await file.arrayBuffer());
  const { status, files } = await runCore('convert', 'dotx', args, { files: { [inName]: bytes }, take: [outName] });
  if (status === EXIT_OK && files[outName]) dispatch({ type: 'converted', file: { name: outName, bytes: files[outName] } });
}

// ---------------------------------------------------------------------------
// Wiring

function dropTarget(el, onFile) {
  el.addEventListener('dragover', (e) => {
    e.preventDefault();
    if (state.dropping !== el.id) dispatch({ type: 'dragging', over: el.id });
  });
  el.addEventListener('dragleave', () => dispatch({ type: 'dragging', over: null }));
  el.addEventListener('drop', (e) => {
    e.preventDefault();
    dispatch({ type: 'dragging', over: null });
    const file = e.dataTransfer?.files?.[0];
    if (file) onFile(file);
  });
}

function wire() {
  const b = view.buttons;
  b.connect.addEventListener('click', connect);
  b.simulate.addEventListener('click', simulate);
  b.save.addEventListener('click', save);
  // The image for a choice: to write it, or to check the receiver against it.
  b.write.addEventListener('click', () => { dispatch({ type: 'choose', choice: 'update' }); $('write-file').click(); });
  b.checkChoose.addEventListener('click', () => { dispatch({ type: 'choose', choice: 'check' }); $('write-file').click(); });
  b.chooseAgain.addEventListener('click', () => dispatch({ type: 'choose', choice: null }));
  b.writeNow.addEventListener('click', writeNow);
  b.writeAgain.addEventListener('click', writeNow);
  b.console.addEventListener('click', openConsole);
  b.cancel.addEventListener('click', cancel);
  b.identify.addEventListener('click', identify);
  b.checkWrite.addEventListener('click', checkWrite);
  b.checkImage.addEventListener('click', checkWrite);
  $('copy-report').addEventListener('click', copyReport);
  // A form field changed: its value into the state.
  const field = (e) => {
    const name = view.fieldOf(e.target);
    if (name) dispatch({ type: 'form', values: { [name]: view.formValues()[name] } });
  };
  document.addEventListener('input', field);
  document.addEventListener('change', field);
  b.convert.addEventListener('click', convert);
  $('write-file').addEventListener('change', (e) => {
    chooseImage(e.target.files[0]);
    e.target.value = '';
  });
  $('convert-file').addEventListener('change', (e) => dispatch({ type: 'convert-file', file: e.target.files[0] ?? null }));
  dropTarget($('firmware'), chooseImage);
  dropTarget($('converter'), (file) => dispatch({ type: 'convert-file', file }));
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

// For the page's tests and benchmark, in the site built for them only
// (web/build.mjs defines QUERN_TEST_HOOKS; the users' site has none).
if (QUERN_TEST_HOOKS) {
  window.quern = {
    state: () => state,
    // The simulated receiver (its memory and status), or the Web Serial
    // port's transport.
    port: () => chosen?.sim ?? chosen?.transport ?? null,
    terminalRows: () => consoleView.rows(),
    terminalSize: () => consoleView.size(),
    // Writes text into the console's terminal as the receiver's bytes are.
    terminalWrite: (text) => consoleView.write(text),
    // The next simulated receiver plays this trace (its bytes) back.
    replay: (trace) => { replayed = trace; },
    assets: QUERN_ASSETS,
    timeline,
  };
}

async function boot() {
  wire();
  // The form as the browser shows it (a reload may have kept what was set).
  dispatch({ type: 'form', values: view.formValues() });
  const jspi = typeof WebAssembly.Suspending === 'function' && typeof WebAssembly.promising === 'function';
  dispatch({ type: 'page-ready', serial: 'serial' in navigator, jspi, system: systemOf() });
  // The site's version, as the page's foot shows it (web/build.mjs writes it
  // into index.html: the project's version and a hash of the site's files).
  const version = document.querySelector('meta[name="quern-version"]')?.content;
  dispatch({ type: 'version', text: `quern ${version && version !== 'QUERN_VERSION' ? version : 'unknown'} (the page)` });
  performance.mark('quern-ready');
  // A port the user allowed on an earlier visit needs no chooser.
  if (state.serial) {
    const ports = await navigator.serial.getPorts().catch(() => []);
    if (ports.length === 1 && !state.port) useSerialPort(ports[0], `${portLabel(ports[0])} (allowed before)`);
  }
  core.warm.then(() => performance.mark('quern-warm'));
  try {
    await core.loaded;
    performance.mark('quern-core');
  } catch (e) {
    dispatch({ type: 'load-failed', message: e.message });
  }
}

boot();

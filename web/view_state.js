// The page's state, and how events change it: one pure function
// (transition) and what can be pressed in a state (enabled). No DOM here:
// view.js draws a state, main.js turns clicks and the core's events into
// events for transition. tests/web/view_state.test.mjs runs these in Node.
//
//   phase    idle        nothing runs (also before the first port is chosen)
//            connecting  the browser's port chooser is open, or the
//                        simulated receiver is starting
//            running     quern or dotx runs (job: save, write, console,
//                        convert)
//            done        the last run ended well
//            failed      the last run or Connect failed (advice says why)
//   ready    the core is loaded (until then nothing can be pressed)
//   serial   the page can reach serial ports: the browser has Web Serial
//            (webSerial) and JSPI, which every run of quern needs
//   jspi     the browser has WebAssembly JavaScript Promise Integration
//   port     {label, simulated} of the chosen port, or null
//   image    the image chosen for Write firmware: {name, info, ok, reason}
//   convertFile  the file chosen for Convert, or null
//   screen   what shows the last run's output: 'log', or 'terminal' from the
//            console's start until another run starts
//   status   a few words on what is going on
//   advice   what to do after a failure, in plain words
//   system   the browser's system (adapters.js systemOf)
//   adapter  the chosen port's adapter (adapters.js adapterOf), or null
//   receiver the receiver record of the last identification, or null
//   backup   {name, size} of the backup saved before the last write, or null
//   written  {name, bytes} of the image last written in full, or null
//   check    the verdict of the check after that write (trust.js), or null
//   lastRun  {command, status, outcome, log} of the last run, for the report
//   version  the page's quern version line
//   (jobs also: identify, backup (the save before a write), check)
//
// Events:
//   {type: 'page-ready', serial, jspi, system}   the page has started (runs wait for the core)
//   {type: 'version', text}              the core's version line
//   {type: 'load-failed', message}
//   {type: 'connecting', simulated}      Connect or the simulated receiver
//   {type: 'connected', port, adapter}   port: {label, simulated}
//   {type: 'connect-failed', outcome, message, adapter}  outcome: codes.js OUTCOME_*
//   {type: 'port-lost'}                  the adapter went away between runs
//   {type: 'console-opening'}            the terminal loads
//   {type: 'run', job}                   quern or dotx starts
//   {type: 'ended', job, outcome, gone, run}  it ended; gone: the port
//                                        vanished; run: lastRun
//   {type: 'receiver', record}           what the receiver is
//   {type: 'write-starting'}             Write now pressed: the last backup,
//                                        write and check are forgotten
//   {type: 'backup-saved', backup}       {name, size}
//   {type: 'written', image}             {name, bytes}: the write succeeded
//   {type: 'checked', verdict}           the check after the write
//   {type: 'image', image}               an image chosen for writing
//   {type: 'convert-file', file}

import { adviceFor, failureKind } from './adapters.js';
import {
  OUTCOME_BAD_IMAGE, OUTCOME_CANCELLED, OUTCOME_DISCONNECTED, OUTCOME_NO_ANSWER,
  OUTCOME_NO_PORT, OUTCOME_OK, OUTCOME_PORT_REFUSED, OUTCOME_USAGE,
} from './codes.js';

export const IDLE = 'idle';
export const CONNECTING = 'connecting';
export const RUNNING = 'running';
export const DONE = 'done';
export const FAILED = 'failed';

export function initialState() {
  return {
    phase: IDLE,
    job: null,
    ready: false,
    serial: false,
    webSerial: false,
    jspi: false,
    port: null,
    image: null,
    convertFile: null,
    screen: 'log',
    status: 'Loading…',
    advice: '',
    system: 'other',
    adapter: null,
    receiver: null,
    backup: null,
    written: null,
    check: null,
    lastRun: null,
    version: '',
  };
}

// Which buttons can be pressed.
export function enabled(s) {
  const free = s.ready && s.phase !== RUNNING && s.phase !== CONNECTING;
  const withPort = free && s.port !== null;
  return {
    connect: free && s.serial,
    simulate: free && s.jspi,
    save: withPort,
    write: free,
    writeNow: withPort && s.image?.ok === true,
    console: withPort,
    cancel: s.phase === RUNNING && ['save', 'write', 'console', 'identify', 'backup', 'check'].includes(s.job),
    convert: free && s.convertFile !== null,
    identify: withPort,
    checkWrite: withPort && s.written !== null,
  };
}

const RUNNING_WORDS = {
  save: 'Saving the receiver’s firmware…',
  write: 'Writing the firmware…',
  console: 'Console: type ? for help, q to leave.',
  convert: 'Converting…',
  identify: 'Reading what the receiver is…',
  backup: 'Saving the firmware that is in the receiver first…',
  check: 'Reading the firmware back…',
};

const NOTHING_WRITTEN = 'The backup did not succeed, so nothing was written.';

// The next state after an event.
export function transition(s, e) {
  switch (e.type) {
    case 'page-ready':
      return { ...s, ready: true, serial: e.serial && e.jspi, webSerial: e.serial, jspi: e.jspi, status: '',
               system: e.system ?? s.system };
    case 'version':
      return { ...s, version: e.text };
    case 'load-failed':
      return { ...s, ready: false, phase: FAILED, status: '',
               advice: `The page could not load quern’s core: ${e.message}. Reload the page.` };
    case 'connecting':
      return { ...s, phase: CONNECTING, job: 'connect', advice: '',
               status: e.simulated ? 'Starting the simulated receiver…' : 'Choose the serial port in the browser’s list…' };
    case 'connected':
      return { ...s, phase: IDLE, job: null, status: '', port: e.port, adapter: e.adapter ?? null,
               receiver: null, written: null, check: null };
    case 'connect-failed': {
      const adapter = e.adapter ?? s.adapter;
      return { ...s, phase: FAILED, job: null, status: '', adapter,
               advice: e.message ? `The simulated receiver did not start: ${e.message}` : advice(e.outcome, 'connect', adapter, s.system) };
    }
    case 'port-lost':
      return { ...s, port: null, phase: FAILED, advice: advice(OUTCOME_DISCONNECTED, null, s.adapter, s.system) };
    case 'console-opening':
      return { ...s, phase: RUNNING, job: 'console', advice: '', status: 'Starting the console…', screen: 'terminal' };
    case 'run':
      return { ...s, phase: RUNNING, job: e.job, advice: '', status: RUNNING_WORDS[e.job] ?? 'Running…',
               screen: e.job === 'console' ? 'terminal' : 'log' };
    case 'ended': {
      const ok = e.outcome === OUTCOME_OK;
      let words = ok ? '' : advice(e.outcome, e.job, s.adapter, s.system);
      if (!ok && e.job === 'backup') words = `${words} ${NOTHING_WRITTEN}`.trim();
      return { ...s, phase: ok ? DONE : FAILED, job: null, status: '', advice: words, lastRun: e.run ?? s.lastRun,
               ...(e.gone ? { port: null } : {}) };
    }
    case 'receiver':
      return { ...s, receiver: e.record };
    case 'write-starting':
      return { ...s, backup: null, written: null, check: null };
    case 'backup-saved':
      return { ...s, backup: e.backup };
    case 'written':
      return { ...s, written: e.image, check: null };
    case 'checked':
      return { ...s, check: e.verdict };
    case 'image':
      return { ...s, image: e.image, advice: '' };
    case 'convert-file':
      return { ...s, convertFile: e.file };
    default:
      throw new Error(`unknown event ${e.type}`);
  }
}

// Advice in plain words for how a run (or Connect) ended: the page's words
// for a cancelled run, the adapter table's (adapters.js) for the port's and
// the line's troubles, chosen by the chip and the system.
export function advice(outcome, job, adapter = null, system = 'other') {
  switch (outcome) {
    case OUTCOME_OK:
      return '';
    case OUTCOME_CANCELLED:
      switch (job) {
        case 'write': return 'Write cancelled. The receiver stays in its boot monitor; press Write now again to finish.';
        case 'save': return 'Save cancelled. No file was saved.';
        case 'backup': return 'Backup cancelled. No file was saved.';
        case 'check': return 'Check cancelled. Nothing was compared.';
        case 'identify': return 'Cancelled. A receiver that had already entered its boot monitor stays there: switch it off and on to restart its firmware.';
        default: return 'Cancelled.';
      }
    case OUTCOME_DISCONNECTED:
    case OUTCOME_PORT_REFUSED:
    case OUTCOME_NO_PORT:
    case OUTCOME_NO_ANSWER:
      return adviceFor(failureKind(outcome), adapter, system).join(' ');
    case OUTCOME_USAGE:
      return 'Check the rate and parity fields.';
    case OUTCOME_BAD_IMAGE:
      return 'The image cannot be written: see the error in the log.';
    default:
      return job === 'convert' ? 'dotx could not convert the file: see the log.' : 'quern stopped with the error shown in the log.';
  }
}

// Whether an image chosen for writing may be written, and what to tell: the
// rule is dotx's (verdict.writable); the details only choose the words.
export function imageJudgement(verdict) {
  if (!verdict?.readable) {
    return { ok: false, reason: 'This file cannot be written: it is not a readable .X image (see above).' };
  }
  if (verdict.writable) {
    return { ok: true, reason: 'Do not unplug the receiver or its cable, and do not close this page, until the write has finished (about two minutes). An interrupted write leaves the receiver in its boot monitor: write again to finish.' };
  }
  if (verdict.pastMemory) {
    return { ok: false, reason: 'Refused: the image holds bytes past the receiver’s memory, which ends at address 00FFFFFF; the receiver would write them over its low memory (see “receiver memory” above).' };
  }
  if (verdict.staleChecksums > 0) {
    return { ok: false, reason: 'Refused: a block’s stored checksum word does not match its data (MISMATCH above), and a receiver may refuse to start such firmware. Choose another image, or convert it to .X with “Set the checksum words” for one with correct words.' };
  }
  return { ok: false, reason: 'Refused: the image has fewer than 8 bytes at address 0, which programming needs.' };
}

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
//   check    the verdict of the check after that write (checkVerdict), or null
//   lastRun  {command, status, outcome, log} of the last run that talked to
//            a receiver (not a Convert), for the report
//   progress {fraction, startedAt, at} of the running job, or null
//   lastJob  the job that ran last (names the progress bar after it ended)
//   cancelled  the last run ended because the user cancelled it
//   section  where the status and advice are shown: beside the controls of
//            the job they are about ('receiver': Connect and What is this
//            receiver?; 'firmware': save, write, check, console; 'convert')
//   reportNote  what Copy report did (beside its button), or ''
//   version  the page's quern version line
//   form     the form's values, as the user set them (the runs read them
//            here): {rate, parity, backupFirst, reportTrace, convertTo,
//            convertBase, setChecksums}
//   downloads  what the page offers to download, by link: {save, backup,
//            convert, report}, each {name, bytes, what} ("the firmware
//            saved", "the backup", ...) or null; view.js makes the links
//   convertOutput  what dotx printed for the last Convert
//   log      the log of the last runs that talked to a receiver: {id,
//            lines, line, column}: lines finished (append only; a new id
//            when the log starts again), the line being written (the
//            progress line, redrawn in place) and where the next
//            character goes in it
//   focus    {target, token}: what gets the focus after a job ends or a
//            file is chosen (an element's id: 'result', 'download',
//            'write-now', ...); a new token for every request, so that the
//            view moves the focus once per request
//   dropping the section a file is dragged over ('firmware', 'converter'),
//            or null
//   choice   what the user chose to do with an image: 'update' (write it)
//            or 'check' (the receiver against it), or null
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
//   {type: 'run', job, at, keepLog}      quern or dotx starts; the log
//                                        starts again unless keepLog (a
//                                        write after its backup), Convert or
//                                        the console (they print elsewhere)
//   {type: 'output', text}               what the run printed (the log, or
//                                        Convert's output)
//   {type: 'form', values}               form values changed ({rate: '9600'})
//   {type: 'dragging', over}             a file dragged over a section's id, or
//                                        null: it left or was dropped
//   {type: 'saved', file}                {name, bytes}: Save firmware's file
//   {type: 'converted', file}            {name, bytes}: Convert's file
//   {type: 'ended', job, outcome, gone, run}  it ended; gone: the port
//                                        vanished; run: lastRun
//   {type: 'receiver', record, quiet}    what the receiver is (quiet: read
//                                        on the way by a backup or check,
//                                        the focus stays)
//   {type: 'write-starting'}             Write now pressed: the last backup,
//                                        write and check are forgotten
//   {type: 'backup-saved', backup}       {name, bytes}
//   {type: 'written', image}             {name, bytes}: the write succeeded
//   {type: 'checked', verdict}           the check after the write
//   {type: 'image', image}               an image chosen for writing
//   {type: 'convert-file', file}
//   {type: 'report', note, file}         Copy report did its work; file:
//                                        {name, bytes} of the report
//   {type: 'progress', fraction, at}     a run's progress (fraction 0..1 of
//                                        the phase's transfer, or null before
//                                        a read has told any), at ms
//   {type: 'phase', job, at}             the next phase of the core's job
//                                        (an update: backup, write, check),
//                                        or {type: 'phase', restarting: true,
//                                        at}: the receiver's firmware is
//                                        started again
//   {type: 'choose', choice}             a choice of what to do ('update',
//                                        'check'), or null: do something
//                                        else (the result is put away)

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
    lastJob: null,
    progress: null,
    cancelled: false,
    section: 'receiver',
    reportNote: '',
    version: '',
    form: {
      rate: '38400', parity: 'none', backupFirst: true, reportTrace: 'without-firmware',
      convertTo: 'X', convertBase: '0', setChecksums: false,
    },
    downloads: { save: null, backup: null, convert: null, report: null },
    convertOutput: '',
    log: { id: 0, lines: [], line: '', column: 0 },
    focus: { target: null, token: 0 },
    dropping: null,
    choice: null,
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
    // The receiver against the image chosen, before it is written.
    checkImage: withPort && s.image?.ok === true && s.written?.name !== s.image.name,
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

// Jobs that read: they have no fraction until their reads tell one (a
// save's reads do; identify's are too few).
export const READING_JOBS = ['save', 'backup', 'check', 'identify'];
// Jobs whose reads are a save of the whole firmware.
const SAVING_JOBS = ['save', 'backup', 'check'];

const NOTHING_WRITTEN = 'The backup did not succeed, so nothing was written.';

// The section whose controls start a job.
export function sectionOf(job) {
  if (job === 'identify' || job === 'connect' || job === null) return 'receiver';
  return job === 'convert' ? 'convert' : 'firmware';
}

// Where each section's advice is shown (the focus goes there when a job
// ends with advice and no result is shown).
const ADVICE_OF = { receiver: 'receiver-advice', firmware: 'advice', convert: 'convert-advice' };

// The download link each job's run empties when it starts.
const DOWNLOAD_OF_RUN = { save: 'save', backup: 'backup', convert: 'convert' };

// A request to move the focus to target (an element's id).
const focusOn = (s, target) => ({ target, token: s.focus.token + 1 });

const offer = (s, slot, file, what) => ({ ...s.downloads, [slot]: file ? { name: file.name, bytes: file.bytes, what } : null });

// The log after text was printed, as a terminal shows it: "\n" ends a line,
// "\r" returns to the line's start, so the progress line is redrawn in place
// and what is written after it overwrites it character by character (a
// shorter text leaves the tail visible). Finished lines lose their trailing
// blanks.
function printed(log, text) {
  let { line, column } = log;
  let added = null;
  for (const ch of text) {
    if (ch === '\n') {
      (added ??= []).push(line.replace(/\s+$/, ''));
      line = '';
      column = 0;
    } else if (ch === '\r') {
      column = 0;
    } else {
      line = line.slice(0, column) + ch + line.slice(column + 1);
      column += 1;
    }
  }
  return { id: log.id, lines: added ? [...log.lines, ...added] : log.lines, line, column };
}

// The log's lines as shown, the unfinished one included (the report's).
export function logLines(log) {
  const line = log.line.replace(/\s+$/, '');
  return line ? [...log.lines, line] : log.lines;
}

// The next state after an event.
export function transition(s, e) {
  switch (e.type) {
    case 'page-ready':
      return { ...s, ready: true, serial: e.serial && e.jspi, webSerial: e.serial, jspi: e.jspi, status: '',
               system: e.system ?? s.system };
    case 'version':
      return { ...s, version: e.text };
    case 'load-failed':
      return { ...s, ready: false, phase: FAILED, status: '', section: 'receiver',
               advice: `The page could not load quern’s core: ${e.message}. Reload the page.` };
    case 'connecting':
      // A new port puts the last result away: a connect that fails is told
      // with the port, and the port in use stays.
      return { ...s, phase: CONNECTING, job: 'connect', lastJob: null, advice: '', cancelled: false, section: 'receiver',
               status: e.simulated ? 'Starting the simulated receiver…' : 'Choose the serial port in the browser’s list…' };
    case 'connected':
      return { ...s, phase: IDLE, job: null, status: '', port: e.port, adapter: e.adapter ?? null,
               receiver: null, written: null, check: null,
               // The simulated receiver started from its button: its name is what is new.
               focus: e.port?.simulated ? focusOn(s, 'port-name') : s.focus };
    case 'connect-failed': {
      const adapter = e.adapter ?? s.adapter;
      return { ...s, phase: FAILED, job: null, status: '', adapter, section: 'receiver',
               advice: e.message ? `The simulated receiver did not start: ${e.message}` : advice(e.outcome, 'connect', adapter, s.system) };
    }
    case 'port-lost':
      return { ...s, port: null, phase: FAILED, section: 'receiver', cancelled: false, advice: advice(OUTCOME_DISCONNECTED, null, s.adapter, s.system) };
    case 'console-opening':
      return { ...s, phase: RUNNING, job: 'console', advice: '', cancelled: false, section: 'firmware',
               status: 'Starting the console…', screen: 'terminal' };
    case 'run': {
      const empties = DOWNLOAD_OF_RUN[e.job];
      // Convert and the console print elsewhere: the firmware's log stays.
      const logStarts = e.job !== 'console' && e.job !== 'convert' && !e.keepLog;
      return { ...s, phase: RUNNING, job: e.job, lastJob: e.job, advice: '', cancelled: false, section: sectionOf(e.job),
               progress: { fraction: READING_JOBS.includes(e.job) ? null : 0, startedAt: e.at ?? 0, at: e.at ?? 0 },
               status: RUNNING_WORDS[e.job] ?? 'Running…',
               screen: e.job === 'console' ? 'terminal' : 'log',
               downloads: empties ? offer(s, empties, null) : s.downloads,
               convertOutput: e.job === 'convert' ? '' : s.convertOutput,
               log: logStarts ? { id: s.log.id + 1, lines: [], line: '', column: 0 } : s.log };
    }
    case 'output':
      return s.job === 'convert'
        ? { ...s, convertOutput: s.convertOutput + e.text }
        : { ...s, log: printed(s.log, e.text) };
    case 'dragging':
      return { ...s, dropping: e.over };
    case 'form':
      return { ...s, form: { ...s.form, ...e.values } };
    case 'ended': {
      const ok = e.outcome === OUTCOME_OK;
      let words = ok ? '' : advice(e.outcome, e.job, s.adapter, s.system);
      if (!ok && e.job === 'backup') words = `${words} ${NOTHING_WRITTEN}`.trim();
      // Convert talks to no receiver: the report keeps the run before it.
      const lastRun = e.job === 'convert' ? s.lastRun : e.run ?? s.lastRun;
      const next = { ...s, phase: ok ? DONE : FAILED, job: null, status: '', advice: words, lastRun,
                     cancelled: e.outcome === OUTCOME_CANCELLED, section: sectionOf(e.job),
                     ...(e.gone ? { port: null } : {}) };
      // Advice is read out where the result shows, or beside the job's controls.
      if (words && e.job !== 'console') {
        next.focus = focusOn(s, guideStep(next) === 'result' ? 'result' : ADVICE_OF[next.section]);
      }
      return next;
    }
    case 'receiver':
      return { ...s, receiver: e.record, focus: e.quiet ? s.focus : focusOn(s, 'result') };
    case 'write-starting':
      return { ...s, backup: null, written: null, check: null, downloads: offer(s, 'backup', null) };
    case 'backup-saved':
      return { ...s, backup: { name: e.backup.name, size: e.backup.bytes.length },
               downloads: offer(s, 'backup', e.backup, 'the backup') };
    case 'written':
      return { ...s, written: e.image, check: null, focus: focusOn(s, 'result') };
    case 'checked':
      return { ...s, check: e.verdict, focus: focusOn(s, 'result') };
    case 'saved':
      return { ...s, downloads: offer(s, 'save', e.file, 'the backup'), focus: focusOn(s, 'download') };
    case 'converted':
      return { ...s, downloads: offer(s, 'convert', e.file, 'the converted image'), focus: focusOn(s, 'convert-download') };
    case 'image': {
      const next = { ...s, image: e.image, advice: '' };
      // A writable image: Write now is next, or the check it was chosen for.
      const on = enabled(next);
      if (s.choice === 'check' && on.checkImage) next.focus = focusOn(s, 'check-image');
      else if (e.image.ok && on.writeNow) next.focus = focusOn(s, 'write-now');
      return next;
    }
    case 'choose': {
      // A new choice puts the last result away; nothing else changes.
      const over = s.phase === DONE || s.phase === FAILED;
      const next = { ...s, choice: e.choice ?? null };
      if (over) Object.assign(next, { phase: IDLE, advice: '', status: '', cancelled: false });
      if (e.choice == null) next.focus = focusOn(s, 'choose-title');
      return next;
    }
    case 'convert-file':
      return { ...s, convertFile: e.file };
    case 'report':
      return { ...s, reportNote: e.note ?? s.reportNote, downloads: e.file ? offer(s, 'report', e.file, 'the report') : s.downloads };
    case 'progress':
      return s.progress ? { ...s, progress: { ...s.progress, fraction: e.fraction, at: e.at } } : s;
    case 'phase': {
      if (s.phase !== RUNNING) return s;
      const at = e.at ?? 0;
      if (e.restarting) {
        return { ...s, status: 'Restarting the receiver’s firmware…', progress: { fraction: null, startedAt: at, at, restarting: true } };
      }
      return { ...s, job: e.job, lastJob: e.job, status: RUNNING_WORDS[e.job] ?? s.status,
               progress: { fraction: READING_JOBS.includes(e.job) ? null : 0, startedAt: at, at } };
    }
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

// ---------------------------------------------------------------------------
// The guided flow: which step a state is in, the progress view's words and
// time left, and the result's words. Pure functions of the state.

export const STEPS = ['connect', 'choose', 'progress', 'result'];

// connect: no port yet; choose: a port, nothing run yet (or the result was
// put away); progress: a job runs; result: the last job's end is shown.
export function guideStep(s) {
  if (s.phase === RUNNING && s.job !== 'console' && s.job !== 'convert') return 'progress';
  if (!s.port) return 'connect';
  if ((s.phase === DONE || s.phase === FAILED) && s.lastJob && s.lastJob !== 'convert' && s.lastJob !== 'console') return 'result';
  return 'choose';
}

// Where the focus goes when a step starts and what had it is gone (the
// button pressed is hidden with its step): the step's first control that
// can take it, in this order.
export function stepFocus(step) {
  return { connect: ['connect', 'simulate'], choose: ['choose-title'], progress: ['cancel'], result: ['result'] }[step] ?? [];
}

const PHASE_OF_JOB = {
  save: 'Backing up the firmware', backup: 'Backing up the firmware first', write: 'Writing the firmware',
  check: 'Checking: reading the firmware back', identify: 'Reading what the receiver is',
};

// The reset's wait when the receiver's firmware is started again (the
// core's kResetWaitMs).
const RESTART_SECONDS = 2;

// The progress view: {phase, left} where left is the time left in seconds,
// from the rate measured so far (the fraction of the phase's transfer: a
// write's records, a save's reads), or before that from the save's wire
// time on the monitor's line, or null.
// progress: {fraction (0..1 or null), startedAt, at, restarting} in
// milliseconds; readSeconds: a save's wire time.
export function progressView(job, progress, readSeconds) {
  if (progress?.restarting) {
    return { phase: 'Restarting the receiver’s firmware', left: Math.max(0, RESTART_SECONDS - (progress.at - progress.startedAt) / 1000) };
  }
  const phase = PHASE_OF_JOB[job] ?? 'Working';
  if (!progress) return { phase, left: null };
  const elapsed = Math.max(0, (progress.at - progress.startedAt) / 1000);
  if (progress.fraction !== null && progress.fraction > 0.01) {
    return { phase, left: Math.max(0, (elapsed * (1 - progress.fraction)) / progress.fraction) };
  }
  if (SAVING_JOBS.includes(job) && readSeconds > 0) return { phase, left: Math.max(0, readSeconds - elapsed) };
  return { phase, left: null };
}

// The verdict on a check, from the core's comparison of the image (first)
// with the firmware read back ({differ, first, onlyA, onlyB}, or null when
// none was made) and dotx diff's lines: {exact (no byte that both hold
// differs), first (the first address where they differ), bytes (how many
// differ), unchecked (bytes of the image outside what a save reads back:
// only the code segments and the chip-select values are saved), lines,
// failed}. Bytes only the read-back holds do not count.
export function checkVerdict(comparison, lines) {
  if (!comparison) return { exact: false, failed: true, first: null, bytes: 0, unchecked: 0, lines };
  const exact = comparison.differ === 0;
  return { exact, failed: false, first: exact ? null : comparison.first, bytes: comparison.differ, unchecked: comparison.onlyA, lines };
}

// The result of the last job in plain words: {kind: 'success' | 'failure' |
// 'cancelled', text, next}.
export function resultOf(s) {
  const job = s.lastJob;
  if (s.phase === FAILED) {
    return { kind: s.cancelled ? 'cancelled' : 'failure', text: s.cancelled ? 'Cancelled.' : 'It did not work.', next: s.advice };
  }
  switch (job) {
    case 'identify':
      return s.receiver
        ? { kind: 'success', text: `This is a ${s.receiver.family} receiver with firmware ${s.receiver.version}.`, next: 'Its details are below. Choose what to do next.' }
        : { kind: 'success', text: 'The receiver answered.', next: '' };
    case 'save':
      return { kind: 'success', text: 'The receiver’s firmware is backed up.', next: 'Download the file and keep it: writing it back restores the receiver.' };
    case 'write':
      return {
        kind: 'success',
        text: `The firmware ${s.written?.name ?? ''} was written; the receiver restarts with it.`.replace('  ', ' '),
        next: `${s.backup ? `Keep the backup ${s.backup.name}: writing it back restores the old firmware. ` : ''}Check the write reads the firmware back and compares it with the image.`,
      };
    case 'check':
      if (!s.check || s.check.failed) return { kind: 'failure', text: 'The check could not compare the two images.', next: 'See the comparison below.' };
      return s.check.exact
        ? { kind: 'success', text: 'The receiver holds the image.', next: 'Nothing more to do.' }
        : { kind: 'failure', text: 'The receiver does not hold the image.',
            // Before it was ever written, a difference is no fault.
            next: s.written && s.written.name === (s.check.image ?? s.written.name) ? 'Write the image again.' : 'To give the receiver this image, write it (Update the firmware).' };
    default:
      return { kind: 'success', text: 'Done.', next: '' };
  }
}

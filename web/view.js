// The view: one state, and every control enabled, shown or hidden from it.
//
//   phase    idle        nothing runs (also before the first port is chosen)
//            connecting  the browser's port chooser is open, or the
//                        simulated receiver is starting
//            running     quern or dotx runs (job: save, write, console,
//                        convert)
//            done        the last run ended well
//            failed      the last run or Connect failed (advice says why)
//   ready    the core is loaded (until then nothing can be pressed)
//   serial   the browser has Web Serial (and JSPI, which every run needs)
//   jspi     the browser has WebAssembly JavaScript Promise Integration
//   port     {label, simulated} of the chosen port, or null
//   image    the image chosen for Write firmware: {name, info, ok, reason}
//   convertFile  the file chosen for Convert, or null
//   screen   what shows the last run's output: 'log', or 'terminal' from the
//            console's start until another run starts
//   adapter  adapterOf() of the chosen port (adapters.js), or null
//   receiver the receiver record of the last identification, or null
//   backup   {name, size} of the backup saved before the last write, or null
//   written  {name, bytes} of the image last written in full, or null
//   check    checkVerdict() of the check after that write, or null
//   lastRun  {command, status, outcome, log} of the last run, for the report
//   (jobs also: identify, backup, check)

import { aboutTime, saveSeconds } from './trust.js';

const hex8 = (n) => (n ?? 0).toString(16).toUpperCase().padStart(8, '0');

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
    jspi: false,
    port: null,
    image: null,
    convertFile: null,
    screen: 'log',
    status: 'Loading…',
    advice: '',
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
    copyReport: s.ready,
  };
}

const NO_SERIAL = 'This browser cannot reach serial ports (it has no Web Serial): to save or write a receiver\'s firmware, use Chrome or Edge, version 137 or later, on a desktop computer (Windows, macOS, Linux or ChromeOS). Convert and the simulated receiver work here too.';
const NO_JSPI = 'This browser cannot run quern against a port (it lacks Web Serial and WebAssembly promise integration): to save or write a receiver\'s firmware or try the simulated receiver, use Chrome or Edge, version 137 or later, on a desktop computer (Windows, macOS, Linux or ChromeOS). Convert works here too.';

const PHASE_WORDS = {
  idle: '', connecting: 'Connecting…', running: 'Running…', done: 'Done.', failed: 'Failed.',
};

export class View {
  #el;

  constructor(doc) {
    const $ = (id) => doc.getElementById(id);
    this.#el = {
      buttons: {
        connect: $('connect'), simulate: $('simulate'), save: $('save'), write: $('write'),
        writeNow: $('write-now'), console: $('console'), cancel: $('cancel'), convert: $('convert'),
        identify: $('identify'), checkWrite: $('check-write'), copyReport: $('copy-report'),
      },
      adapter: $('adapter'),
      receiverPanel: $('receiver-panel'),
      receiverOptions: $('receiver-options'),
      receiverLeft: $('receiver-left'),
      backupTime: $('backup-time'),
      check: $('check'),
      checkResult: $('check-result'),
      checkVerdict: $('check-verdict'),
      checkLines: $('check-lines'),
      doc,
      noSerial: $('no-serial'),
      portName: $('port-name'),
      status: $('status'),
      advice: $('advice'),
      image: $('image'),
      imageName: $('image-name'),
      imageInfo: $('image-info'),
      imageVerdict: $('image-verdict'),
      terminal: $('terminal'),
      log: $('log'),
      progress: $('progress'),
      rate: $('rate'),
      parity: $('parity'),
    };
  }

  get buttons() { return this.#el.buttons; }

  render(s) {
    const e = this.#el;
    const on = enabled(s);
    for (const [name, button] of Object.entries(e.buttons)) button.disabled = !on[name];
    const busy = s.phase === RUNNING || s.phase === CONNECTING;
    e.rate.disabled = busy;
    e.parity.disabled = busy;
    e.noSerial.hidden = s.serial || !s.ready;
    e.noSerial.textContent = s.jspi ? NO_SERIAL : NO_JSPI;
    e.portName.textContent = s.port
      ? `Port: ${s.port.label}.`
      : 'No port chosen yet: press Connect, or try the simulated receiver.';
    e.status.textContent = s.phase === RUNNING || s.phase === CONNECTING || !s.advice
      ? (s.status || PHASE_WORDS[s.phase]) : PHASE_WORDS[s.phase];
    e.advice.textContent = s.advice;
    e.advice.hidden = !s.advice;
    e.image.hidden = !s.image;
    if (s.image) {
      e.imageName.textContent = s.image.name;
      e.imageInfo.textContent = s.image.info;
      // During the write, the progress and the log take its place on screen.
      e.imageInfo.hidden = s.phase === RUNNING;
      e.imageVerdict.textContent = s.image.reason;
      e.imageVerdict.className = s.image.ok ? 'warning' : 'refusal';
    }
    e.adapter.hidden = !s.adapter;
    if (s.adapter) {
      e.adapter.textContent = s.adapter.usb
        ? `Adapter: ${s.adapter.chip}, USB vendor ${s.adapter.id.slice(0, 4)} product ${s.adapter.id.slice(5)}.`
        : `Adapter: ${s.adapter.chip}.`;
      if (s.adapter.tips?.length) e.adapter.textContent += ` ${s.adapter.tips.join(' ')}`;
    }
    this.#renderReceiver(s.receiver);
    e.backupTime.textContent = `(${aboutTime(saveSeconds(e.rate.value, e.parity.value, s.receiver))} at ${e.rate.value.trim() || '?'} baud, before the write)`;
    e.check.hidden = !s.written;
    e.checkResult.hidden = !s.check;
    if (s.check) {
      const v = s.check;
      const name = s.written?.name ?? '';
      e.checkVerdict.textContent = v.failed ? 'The check could not compare the two images: see below.'
        : !v.exact ? `The receiver does not hold the image: the first differing address is ${hex8(v.first)}, and ${v.bytes} byte${v.bytes === 1 ? '' : 's'} differ${v.bytes === 1 ? 's' : ''}. Write it again.`
          : v.unchecked === 0 ? `The receiver holds exactly the image ${name}.`
            : `The receiver holds the image ${name} wherever a save reads (its code segments); ${v.unchecked} byte${v.unchecked === 1 ? '' : 's'} of the image lie outside them and could not be checked.`;
      e.checkVerdict.className = v.exact ? 'exact' : 'differs';
      e.checkLines.textContent = v.lines.join('\n');
    }
    e.terminal.hidden = s.screen !== 'terminal';
    e.log.hidden = s.screen === 'terminal';
    document.title = s.phase === RUNNING && s.job === 'write'
      ? `Writing… – quern` : 'quern – firmware for 4000-series receivers';
  }

  #renderReceiver(r) {
    const e = this.#el;
    e.receiverPanel.hidden = !r;
    if (!r || e.shown === r) return;
    e.shown = r;
    const cell = (id, text) => { e.doc.getElementById(id).textContent = text; };
    cell('rx-family', r.family);
    cell('rx-names', `${r.name1} / ${r.name2}`);
    cell('rx-serial', `${r.serialText} (${r.serialNumber})`);
    cell('rx-version', r.version);
    cell('rx-date', r.date);
    r.segments.forEach((g, i) => cell(`rx-code${i + 1}`, `${g.range}, checksum ${g.checksum}`));
    const installed = r.options.filter((o) => o.installed).map((o) => `${o.value}-${o.name}`);
    cell('rx-installed', installed.length ? installed.join('  ') : 'none');
    // The console's layout: the options run downward, 12 rows of 5.
    const table = e.receiverOptions;
    table.replaceChildren();
    for (let row = 0; row < 12; ++row) {
      const tr = e.doc.createElement('tr');
      for (let col = 0; col < 5; ++col) {
        const o = r.options[row + 12 * col];
        const td = e.doc.createElement('td');
        td.textContent = o ? `${o.value}-${o.name}` : '';
        tr.append(td);
      }
      table.append(tr);
    }
    e.receiverLeft.textContent = r.foundIn === 'monitor'
      ? 'The receiver was in its boot monitor and stays there: write firmware to leave it, or switch it off and on.'
      : 'The receiver was running its firmware and has been restarted into it.';
  }

  // The progress bar: a fraction 0..1, or null for "not known".
  progress(fraction) {
    const p = this.#el.progress;
    if (fraction === null) p.removeAttribute('value');
    else p.value = Math.round(fraction * 10000) / 100;
  }
}

// What a cancelled run leaves, in plain words (the adapter table in
// adapters.js advises on every other failure), or '' for another error.
export function advise(errorText, job) {
  if (!/cancelled/.test(errorText)) return '';
  switch (job) {
    case 'write': return 'Write cancelled. The receiver stays in its boot monitor; press Write now again to finish.';
    case 'save': return 'Save cancelled. No file was saved.';
    case 'backup': return 'Backup cancelled. No file was saved.';
    case 'check': return 'Check cancelled. Nothing was compared.';
    default: return 'Cancelled.';
  }
}

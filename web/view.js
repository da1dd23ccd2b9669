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
    cancel: s.phase === RUNNING && ['save', 'write', 'console'].includes(s.job),
    convert: free && s.convertFile !== null,
  };
}

const NO_SERIAL = 'This browser cannot reach serial ports (it has no Web Serial): to save or write a receiver\'s firmware, use Chrome or Edge 137 or later, or Firefox 151 or later, on a desktop computer. Convert and the simulated receiver work here too.';
const NO_JSPI = 'This browser cannot run quern against a port (it lacks WebAssembly promise integration): to save or write a receiver\'s firmware or try the simulated receiver, use Chrome or Edge 137 or later, or Firefox 151 or later, on a desktop computer. Convert works here too.';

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
      },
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
    e.terminal.hidden = s.screen !== 'terminal';
    e.log.hidden = s.screen === 'terminal';
    document.title = s.phase === RUNNING && s.job === 'write'
      ? `Writing… – quern` : 'quern – firmware for 4000-series receivers';
  }

  // The progress bar: a fraction 0..1, or null for "not known".
  progress(fraction) {
    const p = this.#el.progress;
    if (fraction === null) p.removeAttribute('value');
    else p.value = Math.round(fraction * 10000) / 100;
  }
}

// Advice in plain words for the error line a run ended with (the fatal
// report or a command-line error), or '' when there is nothing to add.
export function advise(errorText, job) {
  const t = errorText;
  if (/cancelled/.test(t)) {
    return job === 'write'
      ? 'Write cancelled. The receiver stays in its boot monitor; press Write now again to finish.'
      : job === 'save' ? 'Save cancelled. No file was saved.' : 'Cancelled.';
  }
  if (/device disconnected/.test(t)) {
    return 'The serial adapter went away (cable pulled?). Plug it in again, press Connect, and run again: an interrupted write is safe to repeat.';
  }
  if (/port in use/.test(t)) {
    return 'The port could not be opened: another program or browser tab is probably using it. Close it there, then try again. (On Linux your user also needs access to serial ports: the dialout group.)';
  }
  if (/no port chosen/.test(t)) {
    return 'No port chosen: press Connect and pick your USB-serial adapter in the browser\'s list.';
  }
  if (/can't find receiver/.test(t)) {
    return 'No answer from the receiver. Check the cable and the power: the receiver switched on, an RS-232 adapter (not TTL), straight-through or null-modem cable as the port needs, and rate and parity as set in the receiver. Then try again.';
  }
  return '';
}

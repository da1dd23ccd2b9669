// The view: draws a state of view_state.js (every control enabled, shown or
// hidden from it) and the progress bar.

import { CONNECTING, RUNNING, enabled } from './view_state.js';

const BROWSERS = 'use Chrome or Edge 137 or later, or Firefox 151 or later, on a desktop computer';
const NO_SERIAL = `This browser cannot reach serial ports (it has no Web Serial): to save or write a receiver's firmware, ${BROWSERS}. Convert and the simulated receiver work here too.`;
// What a browser without JSPI lacks: promise integration, and perhaps Web
// Serial too.
const noJspi = (webSerial) => `This browser cannot run quern against a port (it lacks ${webSerial ? '' : 'Web Serial and '}WebAssembly promise integration, JSPI): to save or write a receiver's firmware or try the simulated receiver, ${BROWSERS}. Convert works here too.`;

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
    e.noSerial.textContent = s.jspi ? NO_SERIAL : noJspi(s.webSerial);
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

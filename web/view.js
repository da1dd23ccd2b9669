// The view: draws a state of view_state.js (every control enabled, shown or
// hidden from it, the form's values, the progress bar, the log, the download
// links, Convert's output) and moves the focus where the state asks.

import { TRANSFER_LINE, aboutTime, saveSeconds } from './trust.js';
import { LogView } from './log_view.js';
import { CONNECTING, FAILED, RUNNING, enabled, guideStep, progressView, resultOf, stepFocus } from './view_state.js';

const hex8 = (n) => (n ?? 0).toString(16).toUpperCase().padStart(8, '0');
const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

const BROWSERS = 'use Chrome or Edge 137 or later, or Firefox 151 or later, on a desktop computer';
const NO_SERIAL = `This browser cannot reach serial ports (it has no Web Serial): to save or write a receiver's firmware, ${BROWSERS}. Convert and the simulated receiver work here too.`;
// What a browser without JSPI lacks: promise integration, and perhaps Web
// Serial too.
const noJspi = (webSerial) => `This browser cannot run quern against a port (it lacks ${webSerial ? '' : 'Web Serial and '}WebAssembly promise integration, JSPI): to save or write a receiver's firmware or try the simulated receiver, ${BROWSERS}. Convert works here too.`;

const PHASE_WORDS = {
  idle: '', connecting: 'Connecting…', running: 'Running…', done: 'Done.', failed: 'Failed.',
};

// The words of a state's phase: a run the user cancelled is not a failure.
const phaseWords = (s) => (s.cancelled ? 'Cancelled.' : PHASE_WORDS[s.phase]);

// The progress bar's name while (and after) a job runs.
const PROGRESS_WORDS = {
  save: 'Progress of the save', backup: 'Progress of the backup', write: 'Progress of the write',
  check: 'Progress of the check', identify: 'Progress of the identification', convert: 'Progress of the conversion',
  console: 'Progress',
};

const OPTION_COLUMNS = 5;
const OPTION_ROWS = 12;

// The form's fields: the state's name and the element's id.
const FIELDS = {
  rate: 'rate', parity: 'parity', backupFirst: 'backup-first', reportTrace: 'report-trace',
  convertTo: 'convert-to', convertBase: 'convert-base', setChecksums: 'convert-set-checksums',
};

// Buttons that can be pressed when another can: choosing an image to check
// the receiver against is choosing one to write; another choice after a
// result needs only that nothing runs; Write again is Write now.
const SAME_AS = { checkChoose: 'write', chooseAgain: 'write', writeAgain: 'writeNow' };

// The files a job's result offers, by the state's name.
const RESULT_FILES = { save: ['save'], backup: ['backup'], write: ['backup'], check: ['backup'] };

// The download links, by the state's name.
const DOWNLOAD_LINKS = { save: 'download', backup: 'backup-download', convert: 'convert-download', report: 'report-download' };

export class View {
  #el;
  #focused = 0;  // the focus request last served
  #step = 'connect';  // the step of the guided flow drawn last
  #consoleShown = false;  // the running console's terminal was brought into view
  #links;
  #log;

  constructor(doc, url = URL) {
    const $ = (id) => doc.getElementById(id);
    this.#el = {
      buttons: {
        connect: $('connect'), simulate: $('simulate'), save: $('save'), write: $('write'),
        writeNow: $('write-now'), console: $('console'), cancel: $('cancel'), convert: $('convert'),
        identify: $('identify'), checkWrite: $('check-write'), checkImage: $('check-image'),
        checkChoose: $('check-choose'), chooseAgain: $('choose-again'), writeAgain: $('write-again'),
      },
      // The guided flow's steps: what shows at each.
      sections: {
        receiver: $('receiver'), progress: $('progress-view'), choose: $('choose'), more: $('more'),
      },
      receiverTitle: $('receiver-title'),
      portDetails: $('port-details'),
      portSummary: $('port-summary'),
      progressTitle: $('progress-title'),
      progressWarning: $('progress-warning'),
      checkImageName: $('check-image-name'),
      resultFiles: { save: $('download').parentElement, backup: $('backup-download').parentElement },
      times: [$('save-time'), $('update-time'), $('check-choice-time')],
      copyReport: $('copy-report'),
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
      // Each section's status and advice, beside its own controls.
      status: { receiver: $('receiver-status'), firmware: $('status'), convert: $('convert-status') },
      advice: { receiver: $('receiver-advice'), firmware: $('advice'), convert: $('convert-advice') },
      reportStatus: $('report-status'),
      checkTime: $('check-time'),
      image: $('image'),
      imageName: $('image-name'),
      imageInfo: $('image-info'),
      imageVerdict: $('image-verdict'),
      terminal: $('terminal'),
      log: $('log-box'),
      terminalHint: $('terminal-hint'),
      steps: [...doc.querySelectorAll('#steps li')],
      result: $('result'),
      resultText: $('result-text'),
      resultNext: $('result-next'),
      progressPhase: $('progress-phase'),
      progressLabel: $('progress-label'),
      progress: $('progress'),
      rate: $('rate'),
      parity: $('parity'),
      fields: Object.fromEntries(Object.entries(FIELDS).map(([name, id]) => [name, $(id)])),
      convertOutput: $('convert-output'),
      dropTargets: [$('firmware'), $('converter')],
    };
    this.#links = new DownloadLinks(Object.fromEntries(Object.entries(DOWNLOAD_LINKS).map(([name, id]) => [name, $(id)])), url);
    this.#log = new LogView($('log'), { lineEl: $('log-line'), box: $('log-box') });
  }

  get buttons() { return this.#el.buttons; }

  // The form's values as the page shows them ({rate, parity, ...}).
  formValues() {
    return Object.fromEntries(Object.entries(this.#el.fields).map(([name, el]) => [name, el.type === 'checkbox' ? el.checked : el.value]));
  }

  // Which form value an element holds, or undefined.
  fieldOf(el) {
    return Object.entries(this.#el.fields).find(([, f]) => f === el)?.[0];
  }

  render(s) {
    const e = this.#el;
    const on = enabled(s);
    for (const [name, button] of Object.entries(e.buttons)) button.disabled = !on[SAME_AS[name] ?? name];
    const busy = s.phase === RUNNING || s.phase === CONNECTING;
    e.rate.disabled = busy;
    e.parity.disabled = busy;
    e.noSerial.hidden = s.serial || !s.ready;
    e.noSerial.textContent = s.jspi ? NO_SERIAL : noJspi(s.webSerial);
    e.portName.textContent = s.port
      ? `Port: ${s.port.label}.`
      : 'No port chosen yet: press Connect, or try the simulated receiver.';
    const step = guideStep(s);
    const status = s.phase === RUNNING || s.phase === CONNECTING || !s.advice
      ? (s.status || phaseWords(s)) : phaseWords(s);
    // Each job's words beside its own controls: Convert's in Convert; a
    // job's in the progress view and then its result; the port's (and the
    // console's) with the port.
    const shownIn = s.section === 'convert' ? 'convert' : step === 'progress' || step === 'result' ? 'firmware' : 'receiver';
    for (const [section, el] of Object.entries(e.status)) el.textContent = section === shownIn ? status : '';
    for (const [section, el] of Object.entries(e.advice)) {
      const words = section === shownIn ? s.advice : '';
      el.textContent = words;
      el.hidden = !words;
    }
    e.reportStatus.textContent = s.reportNote;
    e.image.hidden = !s.image || s.choice === 'check';
    e.checkImageName.hidden = !s.image || s.choice !== 'check';
    if (s.image) e.checkImageName.textContent = s.image.ok ? `The image: ${s.image.name}.` : s.image.reason;
    if (s.image) {
      e.imageName.textContent = s.image.name;
      e.imageInfo.textContent = s.image.info;
      // During the write, the progress and the log take its place on screen.
      e.imageInfo.hidden = s.phase === RUNNING;
      // Once this image is written, the warning not to unplug is over.
      const written = s.written?.name === s.image.name && s.phase !== RUNNING;
      e.imageVerdict.textContent = written
        ? `${s.image.name} was written, and the receiver restarts with it. You can unplug it now.` : s.image.reason;
      e.imageVerdict.className = written ? 'exact' : s.image.ok ? 'warning' : 'refusal';
    }
    e.copyReport.disabled = !s.ready;
    e.adapter.hidden = !s.adapter || !s.port;
    if (s.adapter) {
      const a = s.adapter;
      e.adapter.textContent = a.usb ? `Adapter: ${a.chip}, USB vendor ${a.id.slice(0, 4)} product ${a.id.slice(5)}.` : `Adapter: ${a.chip}.`;
      if (a.tips?.length) e.adapter.textContent += ` ${a.tips.join(' ')}`;
    }
    this.#renderReceiver(s.receiver);
    // The receiver's table is the identification's result.
    e.receiverPanel.hidden = !s.receiver || s.lastJob !== 'identify' || step !== 'result';
    // A save runs on the boot monitor's line whatever the port's rate.
    const readTime = `${aboutTime(saveSeconds(s.receiver))} at ${TRANSFER_LINE.baud} baud`;
    e.backupTime.textContent = `(${readTime}, before the write)`;
    for (const el of e.times) setText(el, aboutTime(saveSeconds(s.receiver)));
    e.checkTime.textContent = `reads the firmware back and compares it with the image (${readTime})`;
    // The way on after a write (or its check): check it (again).
    e.check.hidden = !s.written || step !== 'result' || !['write', 'check'].includes(s.lastJob);
    // The way on after a write that failed or was cancelled (its backup too): again.
    e.buttons.writeAgain.hidden = !(step === 'result' && s.phase === FAILED && ['write', 'backup'].includes(s.lastJob) && on.writeNow);
    // The result offers the files of its own job (a write's backup stays with the write's check).
    for (const [slot, li] of Object.entries(e.resultFiles)) li.hidden = !(RESULT_FILES[s.lastJob] ?? []).includes(slot);
    e.buttons.checkImage.hidden = !on.checkImage;
    e.checkResult.hidden = !s.check || s.lastJob !== 'check';
    if (s.check) this.#renderCheck(s.check, s.check.image ?? s.written?.name ?? '', s.written?.name === (s.check.image ?? s.written?.name));
    e.terminal.hidden = s.screen !== 'terminal';
    // A console that starts is brought into view (its terminal draws only
    // while it is on screen), once it has its size.
    const consoleOn = s.phase === RUNNING && s.job === 'console';
    if (consoleOn && !this.#consoleShown && e.terminal.offsetHeight > 0) {
      e.terminal.scrollIntoView({ block: 'nearest' });
      this.#consoleShown = true;
    }
    if (!consoleOn) this.#consoleShown = false;
    e.terminalHint.hidden = s.screen !== 'terminal';
    // The bar says what progresses.
    const what = PROGRESS_WORDS[s.job] ?? PROGRESS_WORDS[s.lastJob] ?? 'Progress';
    e.progressLabel.textContent = what;
    this.#renderProgress(s);
    this.#renderGuide(s);
    e.log.hidden = s.screen === 'terminal';
    this.renderOutput(s);
    this.#renderForm(s.form);
    this.#links.render(s.downloads);
    for (const el of e.dropTargets) el.classList.toggle('dropping', s.dropping === el.id);
    this.#moveFocus(s.focus);
    this.#stepFocus(step);
    e.doc.title = s.phase === RUNNING && s.job === 'write'
      ? `Writing… – quern` : 'quern – firmware for 4000-series receivers';
  }

  // What the runs printed: the log and Convert's output (all that an
  // 'output' event changes, so drawn alone after one).
  renderOutput(s) {
    const e = this.#el;
    this.#log.render(s.log);
    const converted = s.convertOutput.replace(/\s+$/, '');
    setText(e.convertOutput, converted);
    e.convertOutput.hidden = !converted;
  }

  // A field is set only where it differs, so that typing is not disturbed.
  #renderForm(form) {
    for (const [name, el] of Object.entries(this.#el.fields)) {
      if (el.type === 'checkbox') {
        if (el.checked !== form[name]) el.checked = form[name];
      } else if (el.value !== form[name]) {
        el.value = form[name];
      }
    }
  }

  // Moves the focus once per request, to what a job ended with, so that a
  // screen reader reads the result (and a keyboard goes on from there); a
  // hidden or disabled target is left alone.
  #moveFocus({ target, token }) {
    if (token === this.#focused) return;
    this.#focused = token;
    const el = target && this.#el.doc.getElementById(target);
    if (!el || el.hidden || el.disabled) return;
    if (!el.matches('a[href], button, input, select')) {
      el.tabIndex = -1;
      el.classList.add('result');
    }
    el.focus();
  }

  // A new step whose controls replace those that had the focus (the button
  // pressed is hidden with its step): the focus goes to the step's first
  // control, so that a keyboard or a screen reader goes on from there.
  #stepFocus(step) {
    if (step === this.#step) return;
    this.#step = step;
    const doc = this.#el.doc;
    const had = doc.activeElement;
    if (had && had !== doc.body && had.checkVisibility?.() !== false) return;
    for (const id of stepFocus(step)) {
      const el = doc.getElementById(id);
      if (!el || el.disabled || el.checkVisibility?.() === false) continue;
      el.focus();
      return;
    }
  }

  // again: the image checked is the one written (a difference is then a fault to write over).
  #renderCheck(v, name, again) {
    const e = this.#el;
    e.checkVerdict.textContent = v.failed ? 'The check could not compare the two images: see below.'
      : !v.exact ? `The receiver does not hold the image: the first differing address is ${hex8(v.first)}, and ${plural(v.bytes, 'byte')} differ.${again ? ' Write it again.' : ''}`
        : v.unchecked === 0 ? `The receiver holds exactly the image ${name}.`
          : `The receiver holds the image ${name} wherever a save reads (its code segments); ${plural(v.unchecked, 'byte')} of the image lie outside them and could not be checked.`;
    e.checkVerdict.className = v.exact ? 'exact' : 'differs';
    e.checkLines.textContent = v.lines.join('\n');
  }

  // The receiver's table: what the console's v and o print.
  #renderReceiver(r) {
    const e = this.#el;
    if (!r || e.shown === r) return;
    e.shown = r;
    const cell = (id, text) => { e.doc.getElementById(id).textContent = text; };
    cell('rx-family', r.family);
    cell('rx-names', `${r.name1} / ${r.name2}`);
    cell('rx-serial', serialOf(r));
    cell('rx-version', r.version);
    cell('rx-date', r.date);
    r.segments.forEach((g, i) => cell(`rx-code${i + 1}`, `${g.range}, checksum ${g.checksum}`));
    const installed = r.options.filter((o) => o.installed).map((o) => `${o.value}-${o.name}`);
    const item = (text) => Object.assign(e.doc.createElement('li'), { textContent: text });
    e.doc.getElementById('rx-installed').replaceChildren(...(installed.length ? installed : ['none']).map(item));
    // The console's layout: the options run downward, 12 rows of 5, under
    // the console's column headers (in the table's head).
    const rows = [];
    for (let row = 0; row < OPTION_ROWS; ++row) {
      const tr = e.doc.createElement('tr');
      for (let col = 0; col < OPTION_COLUMNS; ++col) {
        const o = r.options[row + OPTION_ROWS * col];
        const td = e.doc.createElement('td');
        td.textContent = o ? `${o.value}-${o.name}` : '';
        tr.append(td);
      }
      rows.push(tr);
    }
    e.receiverOptions.tBodies[0].replaceChildren(...rows);
    e.receiverLeft.textContent = r.foundIn === 'monitor'
      ? 'The receiver was in its boot monitor and stays there: write firmware to leave it, or switch it off and on.'
      : 'The receiver was running its firmware and has been restarted into it.';
  }

  // The step of the guided flow, and the last job's result.
  #renderGuide(s) {
    const e = this.#el;
    const step = guideStep(s);
    const shown = { receiver: step !== 'progress', progress: step === 'progress',
                    // (where nothing can connect, what can be done without a receiver shows: an image's verdict)
                    choose: step === 'choose' || step === 'result' || (s.ready && !s.jspi), more: step !== 'connect' || s.lastRun !== null };
    for (const [name, el] of Object.entries(e.sections)) el.hidden = !shown[name];
    e.receiverTitle.textContent = step === 'connect' ? 'Connect the receiver' : 'The port';
    e.chooseTitle ??= e.doc.getElementById('choose-title');
    setText(e.chooseTitle, step === 'result' ? 'Or do something else' : 'Choose what to do');
    // The port's settings: open to connect, put away once connected (still
    // one click away to change the port).
    if (step !== this.#step && (step === 'connect' || this.#step === 'connect')) e.portDetails.open = step === 'connect';
    setText(e.portSummary, step === 'connect' ? 'The receiver’s port' : 'Change the port or its settings');
    for (const li of e.steps) {
      if (li.dataset.step === step) li.setAttribute('aria-current', 'step');
      else li.removeAttribute('aria-current');
    }
    e.result.hidden = step !== 'result';
    if (step === 'result') {
      const r = resultOf(s);
      e.result.className = `result-panel ${r.kind}`;
      setText(e.resultText, r.text);
      // A failure's advice is the alert below it, said once.
      setText(e.resultNext, r.kind !== 'success' && r.next === s.advice ? '' : r.next);
    }
  }

  // The progress bar and the phase with the time left.
  #renderProgress(s) {
    const e = this.#el;
    if (s.progress) this.#bar(s.progress.fraction);
    if (s.phase === RUNNING && s.progress && s.job !== 'console' && s.job !== 'convert') {
      const { phase, left } = progressView(s.job, s.progress, saveSeconds(s.receiver));
      setText(e.progressTitle, phase);
      setText(e.progressPhase, left === null ? 'working out the time left…' : `${aboutTime(left)} left`);
    } else {
      setText(e.progressPhase, '');
    }
    e.progressWarning.hidden = !(s.phase === RUNNING && (s.job === 'write' || s.job === 'backup'));
  }

  // The progress bar: a fraction 0..1, or null for "not known"; its value
  // is also told in words.
  #bar(fraction) {
    const p = this.#el.progress;
    if (fraction === null) {
      p.removeAttribute('value');
      p.setAttribute('aria-valuetext', 'under way, no percentage yet');
    } else {
      p.value = Math.round(fraction * 10000) / 100;
      p.setAttribute('aria-valuetext', `${Math.floor(fraction * 100)} percent`);
    }
  }
}

// The download links of the state's downloads ({name: {name, bytes} or
// null}): one object URL for each file offered, made when it is offered and
// revoked when another replaces it or the link is hidden.
export class DownloadLinks {
  #links;
  #url;
  #shown = {};  // name: {bytes, href}

  constructor(links, url = URL) {
    this.#links = links;
    this.#url = url;
  }

  render(downloads) {
    for (const [name, link] of Object.entries(this.#links)) {
      const file = downloads[name];
      const shown = this.#shown[name];
      if (shown?.bytes === file?.bytes) continue;
      if (shown) {
        this.#url.revokeObjectURL(shown.href);
        delete this.#shown[name];
      }
      if (!file) {
        link.hidden = true;
        link.removeAttribute('href');
        continue;
      }
      const href = this.#url.createObjectURL(new Blob([file.bytes], { type: 'application/octet-stream' }));
      this.#shown[name] = { bytes: file.bytes, href };
      link.href = href;
      link.download = file.name;
      // The flow's files say what they are: "Download the backup backup-….X (393 216 bytes)".
      const what = NAMED.includes(name) && file.what ? `${file.what} ` : '';
      link.textContent = name === 'report' ? `Download ${file.name}` : `Download ${what}${file.name} (${grouped(file.bytes.length)} bytes)`;
      link.hidden = false;
    }
  }
}

// The downloads named for what they are (Convert's and the report's keep their file's name alone).
const NAMED = ['save', 'backup'];

// 393216 as "393 216" (a no-break space between the groups).
export function grouped(n) {
  return String(n).replace(/\B(?=(\d{3})+$)/g, '\u00a0');
}

// Sets a text only when it changes (a live region reads out every change).
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

// The serial number once: the receiver's text, or its number where the text
// is empty; both only where they disagree.
export function serialOf(r) {
  const text = r.serialText.trim();
  if (!text) return String(r.serialNumber);
  return /^\d+$/.test(text) && Number(text) === r.serialNumber ? text : `${text} (number ${r.serialNumber})`;
}

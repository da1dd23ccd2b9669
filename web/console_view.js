// The monitor console's terminal: xterm.js shows what quern -m prints and
// edits the command lines it asks for (read_line): typing, Backspace, the
// arrow keys Left/Right within the line and Up/Down through earlier lines,
// Enter; Control-C interrupts and Control-D on an empty line ends the input,
// as in quern's own line editor.

import { LINE_END, LINE_INTERRUPT } from './codes.js';
import { constructedStyleElements } from './xterm_styles.js';

// Links in what the receiver sends (OSC 8, or text that looks like an
// address) open nothing: the receiver is outside input.
const NO_LINKS = { activate() {}, allowNonHttpProtocols: false };

// The terminal is as wide as its box (a phone's too), never less than this
// many columns; a line wider than the box (a dump's is 78 columns) wraps onto
// the next row, and the rows are as many as a classic terminal's.
const MIN_COLS = 20;
const ROWS = 24;

export class ConsoleView {
  #term = null;
  #el;
  #history = [];
  #pending = null;  // {resolve, chars, cursor, recall}
  #fit = null;

  constructor(el) {
    this.#el = el;
  }

  // Loads xterm.js (on first use only, to keep the page's start small).
  async open() {
    if (!this.#term) {
      const [{ Terminal }, { FitAddon }] = await Promise.all([import('@xterm/xterm'), import('@xterm/addon-fit')]);
      constructedStyleElements(this.#el.ownerDocument);
      this.#term = new Terminal({
        linkHandler: NO_LINKS,
        rows: ROWS,
        cols: 80,
        convertEol: true,
        cursorBlink: true,
        screenReaderMode: true,
        fontFamily: 'ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace',
        fontSize: 14,
      });
      this.#fit = new FitAddon();
      this.#term.loadAddon(this.#fit);
      this.#term.open(this.#el);
      // Wider or narrower with its box (a window resized, a phone turned).
      new ResizeObserver(() => this.#resize()).observe(this.#el);
      // Shift+Tab is not the terminal's: it leaves it, as the page says.
      this.#term.attachCustomKeyEventHandler((e) => !(e.key === 'Tab' && e.shiftKey));
      this.#term.onData((data) => this.#key(data));
    }
    this.#term.reset();
    this.#resize();
    this.#term.focus();
  }

  // Columns from the box's width and the terminal's measured cell width.
  #resize() {
    const size = this.#el.hidden ? undefined : this.#fit.proposeDimensions();
    if (!size || !Number.isFinite(size.cols)) return;
    const cols = Math.max(MIN_COLS, size.cols);
    if (cols !== this.#term.cols) this.#term.resize(cols, ROWS);
  }

  // The terminal's columns and rows, as fitted to its box.
  size() {
    return this.#term ? { cols: this.#term.cols, rows: this.#term.rows } : null;
  }

  write(text) {
    this.#term?.write(text);
  }

  // The text on the terminal's screen and scroll-back, one string per line
  // as it was printed: a line wrapped at the box's edge is whole again.
  rows() {
    const buffer = this.#term?.buffer.active;
    if (!buffer) return [];
    const out = [];
    for (let i = 0; i < buffer.length; i++) {
      const line = buffer.getLine(i);
      const text = line.translateToString(!buffer.getLine(i + 1)?.isWrapped);
      if (line.isWrapped && out.length) out[out.length - 1] += text;
      else out.push(text);
    }
    return out.map((r) => r.replace(/\s+$/, ''));
  }

  // Shows the prompt and resolves with the line the user enters, LINE_END or
  // LINE_INTERRUPT.
  readLine(prompt) {
    this.#term.write(prompt);
    return new Promise((resolve) => {
      this.#pending = { resolve, chars: [], cursor: 0, recall: this.#history.length };
    });
  }

  // The page's Cancel: a pending line ends the console's input. Returns
  // whether one was pending.
  endInput() {
    if (!this.#pending) return false;
    this.#finish(LINE_END, '\n');
    return true;
  }

  #finish(result, echo) {
    const { resolve } = this.#pending;
    this.#pending = null;
    this.#term.write(echo);
    resolve(result);
  }

  #key(data) {
    const p = this.#pending;
    if (!p) return;
    if (data === '\r' || data === '\n') {
      const line = p.chars.join('');
      if (line.trim()) this.#history.push(line);
      this.#finish(line, '\r\n');
    } else if (data === '\x03') {
      this.#finish(LINE_INTERRUPT, '^C\r\n');
    } else if (data === '\x04') {
      if (p.chars.length === 0) this.#finish(LINE_END, '\r\n');
    } else if (data === '\x7f' || data === '\b') {
      if (p.cursor > 0) {
        p.chars.splice(p.cursor - 1, 1);
        p.cursor -= 1;
        this.#redraw(p, 1);
      }
    } else if (data === '\x1b[D') {
      if (p.cursor > 0) { p.cursor -= 1; this.#term.write('\x1b[D'); }
    } else if (data === '\x1b[C') {
      if (p.cursor < p.chars.length) { p.cursor += 1; this.#term.write('\x1b[C'); }
    } else if (data === '\x1b[A' || data === '\x1b[B') {
      const step = data === '\x1b[A' ? -1 : 1;
      const next = p.recall + step;
      if (next < 0 || next > this.#history.length) return;
      p.recall = next;
      this.#replace(p, next === this.#history.length ? '' : this.#history[next]);
    } else if (!data.startsWith('\x1b')) {
      const typed = [...data].filter((c) => c >= ' ' && c !== '\x7f');
      if (!typed.length) return;
      p.chars.splice(p.cursor, 0, ...typed);
      p.cursor += typed.length;
      this.#redraw(p, 0, typed.length);
    }
  }

  // Rewrites the line from the cursor's old place on. back: columns the
  // cursor moved left first; moved: columns it moved right since.
  #redraw(p, back, moved = 0) {
    const from = p.cursor - moved;
    let out = back ? `\x1b[${back}D` : '';
    out += p.chars.slice(from).join('') + '\x1b[K';
    const tail = p.chars.length - p.cursor;
    if (tail > 0) out += `\x1b[${tail}D`;
    this.#term.write(out);
  }

  #replace(p, text) {
    let out = p.cursor > 0 ? `\x1b[${p.cursor}D` : '';
    p.chars = [...text];
    p.cursor = p.chars.length;
    out += text + '\x1b[K';
    this.#term.write(out);
  }
}

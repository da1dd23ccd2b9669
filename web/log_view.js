// The log: draws the state's log (view_state.js: the finished lines, and
// the line being written), as a terminal shows what quern and dotx print.
// The lines only grow while a log lasts, so a redraw appends the lines that
// are new and sets the unfinished line: a write redraws its progress line
// for every record, and a redraw stays cheap.
//
// The log (role=log, read out by screen readers as lines are added) holds
// finished lines only; the line being written (the progress line, redrawn in
// place) is shown below it in an element of its own that is not read out:
// the progress bar tells the same.

export class LogView {
  #el;
  #lineEl;
  #box;
  #id = -1;     // the log shown (a new id: it started again)
  #shown = 0;   // how many of its lines are shown

  // el: the log; lineEl: where the unfinished line shows; box: what
  // scrolls.
  constructor(el, { lineEl, box = el }) {
    this.#el = el;
    this.#lineEl = lineEl;
    this.#box = box;
  }

  // log: {id, lines, line} of the state.
  render(log) {
    if (log.id !== this.#id) {
      this.#id = log.id;
      this.#shown = 0;
      this.#el.replaceChildren();
    }
    const line = log.line.replace(/\s+$/, '');
    if (this.#shown === log.lines.length && this.#lineEl.textContent === line) return;
    const doc = this.#el.ownerDocument;
    const added = log.lines.slice(this.#shown).map((text) => Object.assign(doc.createElement('div'), { textContent: text }));
    if (added.length) this.#el.append(...added);
    this.#shown = log.lines.length;
    this.#lineEl.textContent = line;
    this.#box.scrollTop = this.#box.scrollHeight;
  }
}

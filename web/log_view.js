// The log: what quern and dotx print, shown as a terminal shows it. "\n"
// ends a line; "\r" returns to the line's start, so the progress line is
// redrawn in place and what is written after it overwrites it character by
// character (a shorter text leaves the tail visible, as in a terminal).
// Trailing blanks are not shown.
//
// The page is drawn at most once a frame: a flash redraws the progress line
// for every record, and the main thread stays free for the port.
//
// The log (role=log, read out by screen readers as lines are added) holds
// finished lines only; the line being written (the progress line, redrawn in
// place) is shown below it in an element of its own that is not read out:
// the progress bar tells the same.

export class LogView {
  #el;
  #lineEl;
  #box;
  #line = [];        // characters of the line being written
  #column = 0;
  #done = [];        // finished lines not yet shown
  #current = null;   // the element of the line being written
  #frame = 0;
  #onLine;

  // el: the log; lineEl: where the unfinished line shows; box: what
  // scrolls (el's own box by default). onLine(text) is called with every
  // finished line.
  constructor(el, onLine = () => {}, { lineEl = null, box = el } = {}) {
    this.#el = el;
    this.#onLine = onLine;
    this.#lineEl = lineEl;
    this.#box = box;
  }

  clear() {
    cancelAnimationFrame(this.#frame);
    this.#frame = 0;
    this.#el.replaceChildren();
    if (this.#lineEl) this.#lineEl.textContent = '';
    this.#line = [];
    this.#column = 0;
    this.#done = [];
    this.#current = null;
  }

  write(text) {
    for (const ch of text) {
      if (ch === '\n') {
        const finished = this.#text();
        this.#done.push(finished);
        this.#onLine(finished);
        this.#line = [];
        this.#column = 0;
      } else if (ch === '\r') {
        this.#column = 0;
      } else {
        if (this.#column < this.#line.length) this.#line[this.#column] = ch;
        else this.#line.push(ch);
        this.#column += 1;
      }
    }
    this.#frame ||= requestAnimationFrame(() => this.flush());
  }

  // Shows what was written so far.
  flush() {
    cancelAnimationFrame(this.#frame);
    this.#frame = 0;
    for (const text of this.#done) {
      if (!this.#current) this.#el.append((this.#current = document.createElement('div')));
      this.#current.textContent = text;
      this.#current = null;
    }
    this.#done = [];
    if (this.#lineEl) {
      this.#lineEl.textContent = this.#text();
    } else if (this.#line.length) {
      if (!this.#current) this.#el.append((this.#current = document.createElement('div')));
      this.#current.textContent = this.#text();
    }
    this.#box.scrollTop = this.#box.scrollHeight;
  }

  // The log's lines as shown, the unfinished one included.
  lines() {
    this.flush();
    const finished = [...this.#el.children].map((e) => e.textContent);
    return this.#lineEl && this.#line.length ? [...finished, this.#text()] : finished;
  }

  #text() {
    return this.#line.join('').replace(/\s+$/, '');
  }
}

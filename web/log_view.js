// The log: what quern and dotx print, shown as a terminal shows it. "\n"
// ends a line; "\r" returns to the line's start, so the progress line is
// redrawn in place and what is written after it overwrites it character by
// character (a shorter text leaves the tail visible, as in a terminal).
// Trailing blanks are not shown.

export class LogView {
  #el;
  #line = [];      // characters of the line being written
  #column = 0;
  #current = null; // its element
  #onLine;

  // onLine(text) is called with every finished line.
  constructor(el, onLine = () => {}) {
    this.#el = el;
    this.#onLine = onLine;
  }

  clear() {
    this.#el.replaceChildren();
    this.#line = [];
    this.#column = 0;
    this.#current = null;
  }

  write(text) {
    let dirty = false;
    for (const ch of text) {
      if (ch === '\n') {
        this.#show();
        this.#onLine(this.#text());
        this.#line = [];
        this.#column = 0;
        this.#current = null;
        dirty = false;
      } else if (ch === '\r') {
        this.#column = 0;
      } else {
        if (this.#column < this.#line.length) this.#line[this.#column] = ch;
        else this.#line.push(ch);
        this.#column += 1;
        dirty = true;
      }
    }
    if (dirty) this.#show();
  }

  // The log's lines as shown, the unfinished one included.
  lines() {
    return [...this.#el.children].map((e) => e.textContent);
  }

  #text() {
    return this.#line.join('').replace(/\s+$/, '');
  }

  #show() {
    if (!this.#current) {
      this.#current = document.createElement('div');
      this.#el.append(this.#current);
    }
    this.#current.textContent = this.#text();
    this.#el.scrollTop = this.#el.scrollHeight;
  }
}

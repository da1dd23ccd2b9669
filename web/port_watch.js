// Takes a granted port back when its adapter is plugged in again.
//
// A pulled adapter's SerialPort never opens again: when the adapter
// returns, Chromium fires `connect` on navigator.serial (4 to 6 s after the
// plug, measured) and getPorts() gives a *new* SerialPort for it. This
// watches navigator.serial's `connect` and `disconnect` (a port's events
// reach navigator.serial too): once the port in use has been disconnected,
// the first granted port with the same ids that is not that old object is
// handed to take(), so the page has its port again without a reload or a
// click. A port without ids is taken back only when it is the one granted
// port. Nothing is offered while busy() says a run is going on; the watch
// looks again every kRetryMs until the run has ended. take() returns false
// to decline (the page has chosen another port meanwhile).

export const kRetryMs = 500;

const idsOf = (port) => {
  try {
    const { usbVendorId, usbProductId } = port.getInfo();
    return `${usbVendorId}:${usbProductId}`;
  } catch {
    return 'undefined:undefined';
  }
};

export class PortWatch {
  #serial;
  #take;
  #busy;
  #port = null;      // the port in use (use())
  #lost = null;      // the ids of the port in use once it was disconnected
  #timer = null;

  // serial: navigator.serial (or a stand-in); take(port): gives the page
  // its port back; busy(): true while a run is going on.
  constructor(serial, { take, busy = () => false }) {
    this.#serial = serial;
    this.#take = take;
    this.#busy = busy;
    serial?.addEventListener?.('disconnect', (e) => this.#disconnected(e.target));
    serial?.addEventListener?.('connect', () => this.#look());
  }

  // The page uses port now (chosen by the person, or taken back).
  use(port) {
    this.#port = port;
    this.#lost = null;
    clearTimeout(this.#timer);
  }

  // A port went away: the one in use if it is the event's target or no
  // longer connected (the transport may have noticed the pull first).
  #disconnected(port) {
    if (!this.#port || this.#lost !== null) return;
    if (port !== this.#port && this.#port.connected !== false) return;
    this.#lost = idsOf(this.#port);
    this.#look();  // it may be back already
  }

  async #look() {
    if (this.#lost === null) return;
    clearTimeout(this.#timer);
    if (this.#busy()) {
      this.#timer = setTimeout(() => this.#look(), kRetryMs);
      return;
    }
    const ports = await this.#serial.getPorts().catch(() => []);
    const old = this.#port;
    const same = ports.filter((p) => p !== old && idsOf(p) === this.#lost);
    const back = this.#lost === 'undefined:undefined' ? (ports.length === 1 ? same[0] : undefined) : same[0];
    if (!back || this.#lost === null || this.#port !== old) return;
    if (this.#take(back) !== false) this.use(back);
  }
}

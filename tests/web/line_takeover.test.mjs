// The core's worker takes the chosen port over when its own navigator.serial
// grants exactly that port (web/serial_transport.js, web/line.js): the
// line's calls then reach the worker's SerialPort, and the main thread's
// never opens. Otherwise the main thread's transport serves the line.
// Plain Node: fake SerialPorts, no browser.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Line } from '../../web/line.js';
import { SerialTransport, takeSerialPort } from '../../web/serial_transport.js';

// A SerialPort that records what is done to it; it answers every write
// with the same bytes.
function fakePort(name, usbVendorId, usbProductId) {
  const port = {
    name, opened: 0, written: [],
    getInfo: () => ({ usbVendorId, usbProductId }),
    addEventListener() {}, removeEventListener() {},
    readable: null, writable: null,
    async open() {
      port.opened += 1;
      let echo;
      port.readable = new ReadableStream({ start(c) { echo = c; } });
      port.writable = new WritableStream({ write(chunk) { port.written.push([...chunk]); echo.enqueue(chunk.slice()); } });
    },
    async close() { port.readable = null; port.writable = null; },
  };
  return port;
}

const FTDI = [0x0403, 0x6001];

test('the worker takes the port only when its grants name exactly that one port', async (t) => {
  const cases = [
    { name: 'one port of the identity', ports: [FTDI, [0x1b36, 0x0002]], chromium: true, taken: true },
    { name: 'no port of the identity', ports: [[0x1b36, 0x0002]], chromium: true, taken: false },
    { name: 'two ports of the identity', ports: [FTDI, FTDI], chromium: true, taken: false },
    { name: 'a worker without Chromium\'s Web Serial', ports: [FTDI], chromium: false, taken: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const chosen = fakePort('main', ...FTDI);
      const workerPorts = c.ports.map((ids, i) => fakePort(`worker ${i}`, ...ids));
      const channel = new MessageChannel();
      const transport = new SerialTransport(chosen, channel.port1);
      const serial = { getPorts: async () => workerPorts };
      const line = new Line(channel.port2, (info) => takeSerialPort(info, { serial, chromium: c.chromium }));
      try {
        // In the page a run comes well after the line was set: the offer
        // has been answered by then.
        await new Promise((resolve) => setTimeout(resolve, 50));
        assert.equal(await line.open(38400, 8, 1, 0), 0);
        assert.equal(await line.write(new Uint8Array([2, 0, 0x82, 3])), 4);
        assert.deepEqual([...(await line.read(4, 1000))], [2, 0, 0x82, 3]);
        assert.equal(await line.close(), 0);
        const served = c.taken ? workerPorts[0] : chosen;
        assert.equal(served.opened, 1);
        assert.deepEqual(served.written, [[2, 0, 0x82, 3]]);
        for (const other of [chosen, ...workerPorts].filter((p) => p !== served)) assert.equal(other.opened, 0, other.name);
      } finally {
        line.detach();
        transport.detach();
        channel.port2.close();
      }
    });
  }
});

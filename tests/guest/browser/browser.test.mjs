// The page through Chromium's real Web Serial and Linux's real serial
// drivers: a Debian root (root.sh) booted under QEMU (TCG) with QEMU's FTDI
// adapter (ftdi_sio, /dev/ttyUSB0) and its PCI 16550 (8250) on quern-sim's
// pseudo-terminals; inside the guest, Debian's Chromium headless, driven by
// puppeteer-core (driver.mjs), opens the site served on the guest's own
// localhost, and the ports are granted to it by policy (guest.mjs). Each
// case is compared with quern on a host pseudo-terminal against a simulator
// in the same state.
//
// Environment: QUERN_WEB_BUILD (default build-web), QUERN_BUILD (default
// build), QUERN_GUEST_BROWSER (default build-guest/guest-browser: the root,
// kernel and initramfs, made there when missing or stale).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import {
  programs, readBytes, referenceImages, run, startSim, terminalLines, withoutTimes,
} from '../../web/harness.mjs';
import { FTDI, UART, bootGuest, images } from './guest.mjs';

let dir;          // the references and the simulators' saved memories
let vm;           // bootGuest's guest
const cli = {};   // the command line's reference runs
let times = {};
const driver = (...args) => vm.driver(...args);
const shared = () => vm.shared;

before(async () => {
  // On a clean build the guest's folder is made here, before root.sh fills it.
  mkdirSync(images, { recursive: true });
  dir = mkdtempSync(join(images, 'refs-'));
  // The references: quern on a host pty against one quern-sim taken
  // through the same states as the guest's: a save from a fresh receiver, a
  // write of new.X (A) after it, a write of a second image (B) ended by a
  // kill halfway, and a write of B that finishes it.
  const { saved } = await referenceImages(dir);
  cli.saved = saved;
  const code = readBytes(join(dir, 'code1.bin'));
  code.fill(0x5A, 0x9000, 0x9400);
  writeFileSync(join(dir, 'b.bin'), code);
  for (const args of [['convert', '-set-checksums', 'b.bin', 'b.X'], ['convert', 'b.X', 'b-image.bin']]) {
    assert.equal(run(programs.dotx, args, { cwd: dir }).status, 0);
  }
  const host = await startSim([]);
  try {
    const quern = (args) => {
      const r = run(programs.quern, ['-d', host.pty, ...args], { cwd: dir });
      assert.equal(r.status, 0, r.stderr);
      return terminalLines(r.stdout + r.stderr);
    };
    cli.save = quern(['-s', 'saved.X']);
    cli.write = quern(['-f', 'new.X']);
    // Killed once it is writing blocks, as the pull comes in the guest.
    const killed = spawn(programs.quern, ['-d', host.pty, '-f', 'b.X'], { cwd: dir, stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    await new Promise((ok) => {
      killed.stdout.on('data', (d) => {
        out += d;
        if (out.includes('Writing block')) killed.kill('SIGKILL');
      });
      killed.on('exit', ok);
    });
    assert.ok(out.includes('Writing block') && !out.includes('bytes written'), 'quern was killed mid-write');
    cli.finish = quern(['-f', 'b.X']);
  } finally {
    await host.stop();
  }

  vm = await bootGuest({ simArgs: { adapter: ['-save', join(dir, 'adapter-sim.X')], uart: ['-save', join(dir, 'uart-sim.X')] } });
  times = vm.times;
  for (const f of ['new.X', 'b.X']) cpSync(join(dir, f), join(vm.shared, 'data', f));
}, { timeout: 600000 });

after(async () => {
  await vm?.stop();
  console.log(`guest browser suite: times ${JSON.stringify(times)}`);
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// The save and the write through one device: the file equals quern -s's
// bytes and the log quern's lines; the write's lines are quern -f's.
async function saveAndWrite(device, name) {
  const opened = await driver('open', device);
  times[`${name}-page`] = opened.seconds;
  assert.equal(opened.port, `Port: ${name === 'ftdi' ? 'USB serial adapter 0403:6001' : 'PCI serial port 1b36:0002'} (allowed before).`);
  const saved = await driver('save');
  times[`${name}-save`] = saved.seconds;
  assert.equal(saved.phase, 'done', saved.lines.join('\n'));
  // The page's backup job names the file for the receiver and the day.
  assert.deepEqual(saved.lines, cli.save.map((l) => l.replace("'saved.X'", `'${saved.file}'`)));
  assert.deepEqual(readBytes(join(shared(), 'out', saved.file)), cli.saved);
  const written = await driver('write', { file: 'new.X', wait: '1' });
  times[`${name}-write`] = written.seconds;
  assert.equal(written.phase, 'done', written.lines.join('\n'));
  assert.deepEqual(written.lines, cli.write);
}

test('through the FTDI adapter and ftdi_sio: a save and a write as quern\'s', { timeout: 900000 }, async () => {
  await saveAndWrite(FTDI, 'ftdi');
});

test('the adapter pulled mid-write: "device disconnected" and its advice; plugged back, the page takes the new port and a second write finishes the first', { timeout: 900000 }, async () => {
  await driver('write', { file: 'b.X', wait: '0' });
  // Well into the blocks (a write takes over a minute here).
  for (;;) {
    const { lines } = await driver('state');
    if (lines.filter((l) => l.startsWith('Writing block')).length >= 1) break;
    await new Promise((ok) => setTimeout(ok, 1000));
  }
  await new Promise((ok) => setTimeout(ok, 5000));
  assert.equal(await vm.monitor('device_del ftdi0'), '');
  const failed = await driver('end');
  assert.equal(failed.phase, 'failed');
  assert.match(withoutTimes(failed.lines).at(-1), /^TIME (read|write) web-serial: device disconnected$/);
  assert.match(failed.advice, /The serial adapter went away/);
  const plugged = Date.now();
  for (;;) {
    const answer = await vm.monitor('device_add usb-serial,bus=usbc.0,chardev=adapter,id=ftdi0');
    if (answer === '') break;
    if (Date.now() - plugged > 20000) throw new Error(`device_add: ${answer}`);
    await new Promise((ok) => setTimeout(ok, 200));
  }
  const back = await driver('port', { pattern: 'USB serial adapter 0403:6001 \\(plugged in again\\)' });
  times['replug-taken'] = (Date.now() - plugged) / 1000;
  assert.equal(back.phase, 'idle');  // a port again: the page is ready for the next run
  const finished = await driver('write', { file: 'b.X', wait: '1' });
  times['second-write'] = finished.seconds;
  assert.equal(finished.phase, 'done', finished.lines.join('\n'));
  assert.deepEqual(finished.lines, cli.finish);
});

test('a port that vanishes between a close and the next open is told as gone, not as busy', { timeout: 900000 }, async () => {
  const opened = await driver('open', { ...FTDI, vanishAt: 3 });
  assert.match(opened.port, /USB serial adapter 0403:6001/);
  const saved = await driver('save');
  assert.equal(saved.phase, 'failed', `${saved.lines.join('\n')}\n${vm.consoleTail()}`);
  assert.equal(withoutTimes(saved.lines).at(-1), 'TIME open web-serial: device disconnected');
  assert.match(saved.advice, /The serial adapter went away/);
  assert.equal((await driver('plug')).back, true);
  await driver('port', { pattern: 'USB serial adapter 0403:6001 \\(plugged in again\\)' });
});

test('through the 16550 and the 8250 driver: a save and a write as quern\'s; its PCI ids named as such', { timeout: 900000 }, async () => {
  await saveAndWrite(UART, 'uart');
});

test('the simulators\' memories hold the images written last', { timeout: 120000 }, async () => {
  await vm.stop();
  for (const [sim, image] of [['adapter-sim.X', 'b-image.bin'], ['uart-sim.X', 'new.bin']]) {
    const want = readBytes(join(dir, image));
    assert.equal(run(programs.dotx, ['convert', '-range', `0-${want.length - 1}`, sim, `${sim}.bin`], { cwd: dir }).status, 0);
    assert.deepEqual(readBytes(join(dir, `${sim}.bin`)), want, sim);
  }
});

// The browser guest, from the host: makes the root when needed (root.sh),
// boots it under QEMU (TCG) with QEMU's FTDI adapter and PCI 16550 on two
// quern-sim pseudo-terminals, starts the driver (driver.mjs) in it, and
// gives the guest's shell, the driver's requests and QEMU's monitor. Shared
// by the guest browser suite and its benchmark.
//
// The guest's /share is a host folder (site/, driver.mjs, data/, out/, and
// bin/ for host programs that run in the guest); /share/npm is the page's
// npm packages of the web build, read-only.
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createConnection } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { requireBuilds, root, site, startSim, webBuild } from '../../web/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const images = resolve(root, process.env.QUERN_GUEST_BROWSER ?? 'build-guest/guest-browser');
export const FTDI = { vendor: 0x0403, product: 0x6001 };
export const UART = { vendor: 0x1b36, product: 0x0002 };

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// A socket with a buffer of what came: until(marker) resolves to the text up
// to and including it, bytes(n) to the next n bytes.
function lineSocket(path) {
  return new Promise((ok, fail) => {
    const deadline = Date.now() + 60000;
    const attempt = () => {
      const socket = createConnection(path);
      let buffer = Buffer.alloc(0);
      let waiter = null;
      const more = () => new Promise((r) => { waiter = r; setTimeout(r, 200); });
      socket.on('data', (d) => {
        buffer = Buffer.concat([buffer, d]);
        waiter?.();
      });
      socket.once('connect', () => ok({
        socket,
        take: (n) => { const t = buffer.subarray(0, n); buffer = buffer.subarray(n); return t; },
        async until(marker, ms = 60000) {
          const end = Date.now() + ms;
          for (;;) {
            const at = buffer.indexOf(marker);
            if (at >= 0) return this.take(at + marker.length).toString('latin1');
            if (Date.now() > end) throw new Error(`timed out waiting for ${JSON.stringify(marker)}`);
            await more();
          }
        },
        async bytes(n, ms = 60000) {
          const end = Date.now() + ms;
          while (buffer.length < n) {
            if (Date.now() > end) throw new Error('timed out reading the guest\'s output');
            await more();
          }
          return this.take(n);
        },
      }));
      socket.once('error', (e) => {
        if (Date.now() > deadline) fail(e);
        else setTimeout(attempt, 100);
      });
    };
    attempt();
  });
}

// A GET of the driver's in the guest, by bash's /dev/tcp (the root's busybox
// wget crashes under QEMU's emulated CPU): prints the answer's body.
const request = (path) => `bash -c 'exec 3<>/dev/tcp/127.0.0.1/8001 && printf "GET %s HTTP/1.0\\r\\n\\r\\n" "${path}" >&3 && sed "1,/^\\r\\?$/d" <&3'`;

// Boots the guest. simArgs: {adapter, uart}, quern-sim's arguments for the
// simulator behind each device; bin: host programs copied into /share/bin.
// Resolves to {dir, shared, sims, times, guest(), driver(), monitor(),
// consoleTail(), stop()}; stop() ends QEMU and then the simulators.
export async function bootGuest({ simArgs = {}, bin = [] } = {}) {
  requireBuilds();
  const built = spawnSync(join(here, 'root.sh'), [images], { stdio: ['ignore', 'inherit', 'inherit'] });
  if (built.status !== 0) throw new Error('root.sh failed');
  const dir = mkdtempSync(join(images, 'run-'));
  const shared = join(dir, 'share');
  for (const d of ['out', 'data', 'npm', 'bin']) mkdirSync(join(shared, d), { recursive: true });
  cpSync(site, join(shared, 'site'), { recursive: true });
  cpSync(join(here, 'driver.mjs'), join(shared, 'driver.mjs'));
  for (const program of bin) cpSync(program, join(shared, 'bin', program.split('/').at(-1)));
  const times = {};
  const sims = {
    adapter: await startSim(simArgs.adapter ?? []),
    uart: await startSim(simArgs.uart ?? []),
  };
  const sockets = join(dir, 'sockets');
  mkdirSync(sockets, { mode: 0o700 });
  const started = Date.now();
  const qemu = spawn('qemu-system-x86_64', [
    '-machine', 'q35', '-accel', 'tcg', '-cpu', 'max', '-smp', '2', '-m', '2048', '-nographic', '-no-reboot',
    '-nic', 'none', '-kernel', join(images, 'vmlinux'), '-initrd', join(images, 'initramfs.cpio'),
    '-append', 'console=ttyS0 panic=-1 quiet',
    '-drive', `file=${join(images, 'root.img')},format=raw,if=virtio,snapshot=on`,
    '-virtfs', `local,path=${shared},mount_tag=share,security_model=none,id=share`,
    '-virtfs', `local,path=${join(webBuild, 'npm')},mount_tag=npm,security_model=none,readonly=on,id=npm`,
    '-serial', `file:${join(dir, 'console.log')}`,
    '-chardev', `socket,id=control,path=${join(sockets, 'control.sock')},server=on,wait=off`, '-serial', 'chardev:control',
    '-monitor', `unix:${join(sockets, 'monitor.sock')},server=on,wait=off`,
    '-device', 'qemu-xhci,id=usbc',
    '-chardev', `serial,id=adapter,path=${sims.adapter.pty}`, '-device', 'usb-serial,bus=usbc.0,chardev=adapter,id=ftdi0',
    '-chardev', `serial,id=uart,path=${sims.uart.pty}`, '-device', 'pci-serial,chardev=uart,id=uart0',
  ], { stdio: ['ignore', 'ignore', 'pipe'] });
  qemu.stderr.on('data', (d) => process.stderr.write(`qemu: ${d}`));
  const killQemu = () => qemu.kill('SIGKILL');
  process.on('exit', killQemu);

  const tail = (file) => (existsSync(file) ? readFileSync(file, 'latin1').slice(-3000) : `(no ${file})`);
  const consoleTail = () => `console:\n${tail(join(dir, 'console.log'))}\ndriver:\n${tail(join(shared, 'out', 'driver.log'))}`;
  let control = null;
  let monitor = null;

  // A shell command in the guest: {status, out, err}.
  async function guest(command, ms = 60000) {
    control.socket.write(`${command}\n`);
    const head = await control.until('\n', ms);
    const m = /^@@@ (-?\d+) (\d+) (\d+)/.exec(head);
    if (!m) throw new Error(`the guest answered ${head}`);
    const out = (await control.bytes(Number(m[2]), ms)).toString();
    const err = (await control.bytes(Number(m[3]), ms)).toString();
    return { status: Number(m[1]), out, err };
  }
  // A request to the driver in the guest; its JSON answer.
  async function driver(op, args = {}, ms = 20 * 60000) {
    const r = await guest(request(`/${op}?${new URLSearchParams(args)}`), ms);
    if (r.status !== 0) throw new Error(`${op}: ${r.status} ${r.err}\n${consoleTail()}`);
    const answer = JSON.parse(r.out);
    if (answer.error) throw new Error(`${op}: ${answer.error}\n${consoleTail()}`);
    return answer;
  }
  // A command of QEMU's human monitor; what it printed.
  async function qemuMonitor(command) {
    monitor.socket.write(`${command}\n`);
    const text = await monitor.until('(qemu) ', 20000);
    return text.split('\n').slice(1).join('\n').replace(/\(qemu\) $/, '').trim();
  }
  let stopped = false;
  async function stop({ keep = false } = {}) {
    if (stopped) return;
    stopped = true;
    if (control) await driver('quit', {}, 30000).catch(() => {});
    killQemu();
    process.off('exit', killQemu);
    await Promise.all(Object.values(sims).map((s) => s.stop()));
    if (!keep) rmSync(dir, { recursive: true, force: true });
  }

  try {
    control = await lineSocket(join(sockets, 'control.sock'));
    monitor = await lineSocket(join(sockets, 'monitor.sock'));
    await monitor.until('(qemu) ');
    const ready = await control.until('\n', 120000);
    times.boot = (Date.now() - started) / 1000;
    if (!/^@@@ ready uart=\/dev\/ttyS\d+ usb=\/dev\/ttyUSB0/.test(ready)) throw new Error(`the guest is not ready: ${ready}\n${consoleTail()}`);
    const launched = Date.now();
    await guest('cd /tmp && (node /share/driver.mjs > /share/out/driver.log 2>&1 &)');
    for (;;) {
      const r = await guest(request('/none'));
      if (r.status === 0) break;
      if (Date.now() - launched > 120000) throw new Error(`the driver did not start: ${r.err}\n${consoleTail()}`);
      await sleep(500);
    }
    times.browser = (Date.now() - launched) / 1000;
  } catch (e) {
    await stop({ keep: true });
    throw e;
  }
  return { dir, shared, sims, times, guest, driver, monitor: qemuMonitor, consoleTail, stop };
}

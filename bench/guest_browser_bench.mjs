// A paced save through the page in the browser guest (Chromium's Web Serial
// through ftdi_sio, tests/guest/browser/) beside quern's own paced save
// through ftdi_sio in the same guest, in one run: both pay QEMU's costs.
// Prints both times, their ratio, and the page's cost per record (the
// difference over the number of read exchanges of a save, counted from quern
// -x against an unpaced simulator on the host).
//
// The page saves first, from a receiver in its normal firmware; quern then
// finds the receiver still in its monitor (as after any save) and skips the
// slow-rate entry, so the ratio leans, if at all, against the page.
//
// Environment: as the suite (QUERN_WEB_BUILD, QUERN_BUILD,
// QUERN_GUEST_BROWSER), and QUERN_GUEST_BUILD (default build-guest) for the
// static quern that runs in the guest.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

import { quernOnSim, root } from '../tests/web/harness.mjs';
import { FTDI, bootGuest } from '../tests/guest/browser/guest.mjs';

const staticQuern = resolve(root, process.env.QUERN_GUEST_BUILD ?? 'build-guest', 'cmd/quern/quern');
if (!existsSync(staticQuern)) throw new Error(`${staticQuern} is missing: make guest-check builds it`);

// The read exchanges of a save.
const scratch = mkdtempSync(join(tmpdir(), 'quern-guest-bench-'));
const trace = await quernOnSim(scratch, ['-x', '-s', 'trace.X']);
rmSync(scratch, { recursive: true, force: true });
const records = trace.stdout.split(/[\r\n]/).filter((l) => /^ {4}Port ReadFull: (\S+ ){200}/.test(l)).length;

const vm = await bootGuest({ simArgs: { adapter: ['-pace'] }, bin: [staticQuern] });
try {
  await vm.driver('open', FTDI);
  const page = await vm.driver('save');
  if (page.phase !== 'done') throw new Error(`the page's save failed:\n${page.lines.join('\n')}`);
  const r = await vm.guest('a=$(date +%s.%N); /share/bin/quern -d /dev/ttyUSB0 -s /tmp/q.X > /tmp/q.log 2>&1; s=$?;'
    + ' b=$(date +%s.%N); echo "$s $a $b"', 30 * 60000);
  const [status, from, to] = r.out.trim().split(' ').map(Number);
  if (status !== 0) throw new Error(`quern -s failed in the guest: ${(await vm.guest('cat /tmp/q.log')).out}`);
  const quern = to - from;
  console.log(`paced save in the guest through ftdi_sio: the page ${page.seconds.toFixed(1)} s, quern ${quern.toFixed(1)} s,`
    + ` ratio ${(page.seconds / quern).toFixed(3)}; ${records} records, the page's cost`
    + ` ${(((page.seconds - quern) * 1000) / records).toFixed(2)} ms per record`);
} finally {
  await vm.stop();
}

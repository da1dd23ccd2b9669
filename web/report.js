// The report a user sends when asking for help: everything a helper needs
// about the page, the browser, the adapter, the line, the receiver and the
// last run, as plain text. A pure function of what the page knows; the page
// puts the text into the clipboard or a file and sends it nowhere.

// facts:
//   version    the page's quern version line ("quern - ... v1.0.0")
//   browser    the browser's user agent text
//   system     systemOf()'s word
//   adapter    adapterOf()'s record, or null when no port is chosen
//   line       {rate, parity}
//   receiver   the receiver record (the identify job's), or null
//   run        {command: [argv], status, outcome, log: [lines]}, or null
//   when       a Date
export function buildReport(facts) {
  const out = [];
  const put = (label, value) => out.push(`${`${label}:`.padEnd(18)}${value}`);
  out.push('quern report (from the page; nothing was sent anywhere)', '');
  put('Page', facts.version || 'unknown');
  put('Made', facts.when ? facts.when.toISOString() : 'unknown');
  put('Browser', facts.browser || 'unknown');
  put('System', facts.system || 'unknown');
  const a = facts.adapter;
  if (!a) put('Adapter', 'none chosen');
  else if (!a.usb) put('Adapter', a.chip);
  else put('Adapter', `USB ${a.id} (vendor ${hex(a.vendorId)}, product ${hex(a.productId)}): ${a.chip}`);
  put('Line', facts.line ? `${facts.line.rate} baud, 8 data bits, parity ${facts.line.parity}, 1 stop bit` : 'unknown');
  out.push('');
  const r = facts.receiver;
  if (!r) {
    out.push('Receiver:         not identified');
  } else {
    put('Receiver', `${r.family}, found in its ${r.foundIn === 'monitor' ? 'monitor' : 'normal firmware'}`);
    put('Names', `${r.name1} / ${r.name2}`);
    put('Serial', `${r.serialText} (${r.serialNumber})`);
    put('Firmware', `${r.version}, ${r.date}`);
    r.segments.forEach((s, i) => put(`Code${i + 1}`, `${s.range}, checksum ${s.checksum}`));
    const installed = r.options.filter((o) => o.installed).map((o) => `${o.name} ${o.value}`);
    put('Options', installed.length ? installed.join(', ') : 'none installed');
  }
  out.push('');
  const run = facts.run;
  if (!run) {
    out.push('Last run:         none');
  } else {
    put('Last run', run.command.join(' '));
    put('Outcome', `${run.outcome} (exit status ${run.status})`);
    out.push('', 'Log:');
    for (const l of run.log) out.push(`  ${l}`);
  }
  return `${out.join('\n')}\n`;
}

function hex(n) {
  return `0x${(n ?? 0).toString(16).padStart(4, '0')}`;
}

// A file name for the report: quern-report-YYYY-MM-DD-HHMM.txt (UTC).
export function reportFileName(when) {
  const iso = when.toISOString();
  return `quern-report-${iso.slice(0, 10)}-${iso.slice(11, 13)}${iso.slice(14, 16)}.txt`;
}

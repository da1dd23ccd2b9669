// The trace of a run's line (the core records it: cmd/web/line_trace.h) and
// its attachment to the help report. A trace replays with quern-sim -replay
// (docs/recording-a-session.md).

// The header's identities from what the page knows: adapter (adapterOf) and
// receiver (the receiver record), either null. Fields: the adapter's USB
// identity, the receiver's family, serial number and firmware version.
export function traceIdentity({ adapter, receiver } = {}) {
  return [
    adapter?.usb ? `${adapter.id} ${adapter.chip}` : '',
    receiver ? (/7400|4400/.test(receiver.family) ? '4400' : '4000') : '',
    receiver?.serialText ?? '',
    receiver?.version ?? '',
  ];
}

// Both forms of the trace of the run in `program` (a WasmProgram of
// quern.wasm): with the host's written firmware data, and with it left out
// as count and SHA-256. identity: as traceIdentity takes it, for the header.
export function lineTraces(program, identity) {
  traceIdentity(identity).forEach((field, which) => {
    if (field) program.withText(field, (p, n) => program.exports.line_trace_identity(which, p, n));
  });
  const text = (withFirmware) => {
    const n = program.exports.line_trace(withFirmware);
    return program.text(program.exports.line_trace_text(), n);
  };
  return { full: text(1), withoutFirmware: text(0) };
}

// choice: 'none', 'full' or 'without-firmware'.
export function attachTrace(report, traces, choice) {
  if (!traces || choice === 'none') return report;
  const trace = choice === 'full' ? traces.full : traces.withoutFirmware;
  const what = choice === 'full' ? 'with the firmware bytes' : 'without the firmware bytes';
  return `${report}\nLine trace of the last run (${what}; replay it with quern-sim -replay):\n\n${trace}`;
}

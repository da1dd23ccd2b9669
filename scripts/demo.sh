#!/usr/bin/env bash
# The demo: quern against the simulated receiver on a pseudo-terminal.
#
# usage: scripts/demo.sh BUILD_DIR
#
# Starts quern-sim in the background, saves the simulated receiver's firmware
# with quern -s, writes it back with quern -f (progress bar and reboot), shows
# the saved image with dotx info, then stops the simulator and removes its
# temporary folder.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
build=$1
sim_bin=$build/cmd/quern-sim/quern-sim
quern_bin=$build/cmd/quern/quern
dotx_bin=$build/cmd/dotx/dotx
for program in "$sim_bin" "$quern_bin" "$dotx_bin"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build it first (make build)" >&2
    exit 1
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/quern-demo.XXXXXX")
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n==> %s\n' "$*"; }

step "Starting the simulated receiver"
# The simulator prints its terminal's path as its first line.
mkfifo "$dir/sim.out"
"$sim_bin" -link "$dir/rx" >"$dir/sim.out" 2>"$dir/sim.err" </dev/null &
sim_pid=$!
if ! IFS= read -r -t 10 pty <"$dir/sim.out"; then
  echo "demo: quern-sim did not start:" >&2
  cat "$dir/sim.err" >&2
  exit 1
fi
echo "quern-sim (pid $sim_pid) answers on $pty, linked as $dir/rx"

step "Saving the receiver's firmware: quern -d $dir/rx -s $dir/saved.X"
"$quern_bin" -d "$dir/rx" -s "$dir/saved.X"

step "Writing it back: quern -d $dir/rx -f $dir/saved.X"
"$quern_bin" -d "$dir/rx" -f "$dir/saved.X"

step "The saved image: dotx info $dir/saved.X"
"$dotx_bin" info "$dir/saved.X"

step "Stopping the simulator"
kill -TERM "$sim_pid"
wait "$sim_pid"
sim_pid=
echo "done"

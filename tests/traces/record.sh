#!/usr/bin/env bash
# Records the corpus's sessions again from quern-sim (each trace, with quern's
# standard output as NAME.out), into this folder or the one given.
#
# usage: record.sh QUERN QUERN_SIM [FOLDER]
# unplug.trace is save.trace cut by hand after the first reply to a memory
# read, with a vanish event added, since the simulator is never unplugged.
set -eu -o pipefail
quern=$1
sim=$2
here=$(cd "$(dirname "$0")" && pwd)
out=${3:-$here}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here"/*.X "$work"/

# record NAME "SIM OPTIONS" "QUERN OPTIONS" [INPUT]
record() {
  local name=$1 sim_opts=$2 quern_opts=$3 input=${4:-/dev/null}
  rm -f "$work/pty"
  "$sim" $sim_opts -record "$out/$name.trace" >"$work/pty" 2>"$work/sim.err" &
  local pid=$!
  while [ ! -s "$work/pty" ]; do sleep 0.05; done
  local status=0
  (cd "$work" && "$quern" -d "$(head -1 "$work/pty")" $quern_opts <"$input") \
    2>&1 | sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ##' >"$out/$name.out" || status=$?
  kill "$pid"
  wait "$pid" || true
  echo "$name: quern exit status $status"
}

record save "-firmware $here/small.X" "-s saved.X"
record write "-firmware $here/small.X" "-f small.X"
record write-no-firmware "-firmware $here/small.X -omit-firmware" "-f small.X"
printf 'v\no\nu 80600 20\nq\n' >"$out/console.input"
record console "-firmware $here/small.X" "-m" "$out/console.input"
record slow-9600 "-firmware $here/small.X -monitor" "-s saved.X"
record faults-retries "-firmware $here/small.X -faults corrupt:0.05,lose-ack:0.05 -seed 7" "-f small.X"

# A save through the tap, between quern and a second simulator.
rm -f "$work/rx"
"$sim" -firmware "$here/small.X" >"$work/rx" 2>/dev/null &
rx=$!
while [ ! -s "$work/rx" ]; do sleep 0.05; done
record tap-save "-tap $(head -1 "$work/rx")" "-s saved.X"
kill "$rx"
wait "$rx" || true

# The unplug: the save cut after the fourth memory read request of the
# monitor, which the receiver no longer answers.
awk '{ print } / host 02 00 82 / && ++n == 4 { print "+2000 vanish"; print "+0 close"; print "end"; exit }' \
  "$out/save.trace" >"$out/unplug.trace"
sed -i '1a # save.trace cut by hand: the receiver is unplugged instead of answering a read' "$out/unplug.trace"

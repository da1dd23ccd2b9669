#!/usr/bin/env bash
# Replays every trace of corpus.list with quern against quern-sim -replay at
# speed 0, then shows that a trace edited by one byte fails at the named event.
#
# usage: replay_test.sh QUERN QUERN_SIM
set -u
quern=$1
sim=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0

# replay TRACE WANT_QUERN_EXIT OPTIONS...: runs one replay in a fresh folder;
# quern-sim's complaint, if any, is left in $work/sim.err. Returns quern-sim's
# exit status; sets quern_status.
replay() {
  local trace=$1
  shift
  local run="$work/run"
  rm -rf "$run" && mkdir "$run" && cp "$here"/*.X "$run"/
  "$sim" -replay "$trace" -speed 0 >"$run/pty" 2>"$work/sim.err" &
  local pid=$!
  for _ in $(seq 200); do [ -s "$run/pty" ] && break; sleep 0.05; done
  local input=/dev/null
  local name
  name=$(basename "$trace" .trace)
  [ -f "$here/$name.input" ] && input="$here/$name.input"
  quern_status=0
  (cd "$run" && timeout 60 "$quern" -d "$(head -1 "$run/pty")" "$@" <"$input" 2>&1) |
    sed -E 's#^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} ##' >"$run/quern.out" || true
  quern_status=${PIPESTATUS[0]}
  # Played whole, quern-sim ends by itself once quern has closed the line.
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill "$pid" 2>/dev/null
  wait "$pid"
}

while read -r trace want options; do
  case $trace in '' | '#'*) continue ;; esac
  name=$(basename "$trace" .trace)
  replay "$here/$trace" $options
  sim_status=$?
  if [ $sim_status -ne 0 ]; then
    echo "FAIL: $trace: quern-sim exit status $sim_status: $(cat "$work/sim.err")"
    status=1
  elif [ "$quern_status" != "$want" ]; then
    echo "FAIL: $trace: quern exit status $quern_status, recorded $want"
    status=1
  elif [ -f "$here/$name.out" ] && ! diff -u "$here/$name.out" "$work/run/quern.out"; then
    echo "FAIL: $trace: quern's output differs from the recording's"
    status=1
  else
    echo "ok: $trace"
  fi
done <"$here/corpus.list"

# One byte of the save edited: the address of the first memory read request
# (event N), which the replay must name.
event=$(awk '/^events$/ { on = 1; next } on && /^\+/ { n++ } on && / host 02 00 82 / { print n; exit }' \
  "$here/save.trace")
awk '!done && / host 02 00 82 / { sub(/ 03$/, " 04"); done = 1 } { print }' "$here/save.trace" \
  >"$work/edited.trace"
replay "$work/edited.trace" -s saved.X
sim_status=$?
if [ $sim_status -ne 1 ] || ! grep -q "^quern-sim: replay: event $event: expected host .*; byte 10 differs: expected 04, got 03$" "$work/sim.err"; then
  echo "FAIL: the edited trace: quern-sim exit status $sim_status: $(cat "$work/sim.err")"
  status=1
else
  echo "ok: the edited trace fails at event $event: $(cut -c1-60 "$work/sim.err")..."
fi
exit $status

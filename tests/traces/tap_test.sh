#!/usr/bin/env bash
# quern-sim -tap between quern and a second quern-sim: a save and a write
# through the tap give a trace that replays, with the firmware and without.
#
# usage: tap_test.sh QUERN QUERN_SIM
set -u
quern=$1
sim=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work" && cp "$here/small.X" .
status=0

# start NAME OPTIONS...: a quern-sim in the background; its terminal in NAME.pty.
start() {
  local name=$1
  shift
  "$sim" "$@" >"$name.pty" 2>"$name.err" &
  pids+=($!)
  for _ in $(seq 200); do [ -s "$name.pty" ] && return; sleep 0.05; done
  echo "FAIL: quern-sim $* did not start: $(cat "$name.err")"
  exit 1
}

# session TRACE OPTIONS...: a save and a write through a tap that records.
session() {
  local trace=$1
  shift
  start rx -firmware small.X
  start tap -tap "$(head -1 rx.pty)" -record "$trace" "$@"
  "$quern" -d "$(head -1 tap.pty)" -s saved.X >/dev/null 2>&1 || echo "FAIL: save through the tap"
  "$quern" -d "$(head -1 tap.pty)" -f small.X >/dev/null 2>&1 || echo "FAIL: write through the tap"
  kill "${pids[@]}"
  wait "${pids[@]}" 2>/dev/null
  pids=()
  cp saved.X "$trace.X"
}

# check TRACE: replays it to the same save and a write.
check() {
  local trace=$1
  "$sim" -replay "$trace" -speed 0 >r.pty 2>r.err &
  local pid=$!
  for _ in $(seq 200); do [ -s r.pty ] && break; sleep 0.05; done
  "$quern" -d "$(head -1 r.pty)" -s again.X >/dev/null 2>&1
  "$quern" -d "$(head -1 r.pty)" -f small.X >/dev/null 2>&1
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill "$pid" 2>/dev/null
  if ! wait "$pid"; then
    echo "FAIL: $trace does not replay: $(cat r.err)"
    status=1
  elif ! cmp -s again.X "$trace.X"; then
    echo "FAIL: $trace: the replayed save differs from the recorded one"
    status=1
  else
    echo "ok: $trace replays"
  fi
}

session tap.trace
session tap-no-firmware.trace -omit-firmware
grep -q '^firmware omitted$' tap-no-firmware.trace && grep -q ' host [0-9]* sha256 ' tap-no-firmware.trace ||
  { echo "FAIL: -omit-firmware left the firmware in"; status=1; }
grep -q ' host 02 00 80 ' tap-no-firmware.trace && { echo "FAIL: a write packet kept its data"; status=1; }
check tap.trace
check tap-no-firmware.trace
exit $status

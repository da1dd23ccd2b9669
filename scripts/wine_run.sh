#!/usr/bin/env bash
# Runs a Windows program under wine in its own prefix, making the prefix on
# first use (wineboot -i, about 10 s), so that tests never touch ~/.wine.
#   scripts/wine_run.sh PREFIX PROGRAM.exe [ARG...]
#   scripts/wine_run.sh PREFIX        only makes the prefix
# Several runs may start at once: one makes the prefix, the others wait.
set -euo pipefail
prefix=$(realpath -m "$1")
shift
export WINEPREFIX=$prefix
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and wine would offer to fetch them.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=$(command -v wine-stable || command -v wine) || { echo "wine_run: wine not found" >&2; exit 1; }

if [ ! -f "$prefix/system.reg" ]; then
  mkdir -p "$(dirname "$prefix")"
  (
    flock 9
    if [ ! -f "$prefix/system.reg" ]; then
      "$wine" wineboot -i >/dev/null 2>&1
      # The registry reaches the disk when the server ends.
      wineserver -w
    fi
  ) 9>"$prefix.lock"
fi
# Start the server here, detached from the caller's output: it outlives this
# run by a few seconds, and would otherwise write into whatever captures the
# output of the run that happened to start it. (Fails harmlessly when one runs.)
wineserver -p3 </dev/null >/dev/null 2>&1 || true
[ $# -gt 0 ] || exit 0
exec "$wine" "$@"

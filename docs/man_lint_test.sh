#!/usr/bin/env bash
# Lints each manual page given as an argument with mandoc and fails on any
# message of level warning or worse. Exits 77 (skipped) without mandoc.
set -u

if ! command -v mandoc >/dev/null 2>&1; then
  echo "SKIPPED: mandoc is not installed (scripts/setup.sh installs it); the manual pages were not checked"
  exit 77
fi

status=0
for page in "$@"; do
  if [ ! -f "$page" ]; then
    echo "FAIL: $page: no such file"
    status=1
    continue
  fi
  # -T lint prints one line per finding; -W warning keeps warnings and errors.
  out=$(mandoc -T lint -W warning "$page" 2>&1)
  rc=$?
  # mandoc exits 2 on warnings and higher on errors; a finding it prints at
  # warning level or above fails the page too.
  if [ $rc -ne 0 ] || grep -qE 'WARNING|ERROR|UNSUPP' <<<"$out"; then
    echo "FAIL: $page (mandoc exit status $rc):"
    echo "$out"
    status=1
  else
    echo "ok: $page"
  fi
done
exit $status

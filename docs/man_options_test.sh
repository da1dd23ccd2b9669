#!/usr/bin/env bash
# Checks that a manual page documents every option that its program lists
# under -h, and lists no option that the program does not know.
#
# usage: man_options_test.sh PROGRAM PAGE
set -u

program=$1
page=$2

# Option names as the program lists them: indented lines that start with a dash.
listed=$("$program" -h 2>&1 | sed -nE 's/^[[:space:]]+--?([A-Za-z][A-Za-z0-9-]*).*/\1/p' | LC_ALL=C sort -u)
# Option names in the page's OPTIONS section: ".It Fl name" items, "Fl h , Fl help" too.
documented=$(awk '/^\.Sh /{in_opts = ($2 == "OPTIONS")} in_opts && /^\.It Fl /' "$page" |
  grep -oE 'Fl [A-Za-z][A-Za-z0-9-]*' | sed 's/^Fl //' | LC_ALL=C sort -u)

if [ -z "$listed" ]; then
  echo "FAIL: $program -h listed no options"
  exit 1
fi

status=0
for name in $listed; do
  if ! grep -qx -- "$name" <<<"$documented"; then
    echo "FAIL: $page does not document -$name, which $program -h lists"
    status=1
  fi
done
for name in $documented; do
  case $name in h|help) continue ;; esac   # the usage listing is not an option of its own
  if ! grep -qx -- "$name" <<<"$listed"; then
    echo "FAIL: $page documents -$name, which $program -h does not list"
    status=1
  fi
done
[ $status -eq 0 ] && echo "ok: $page documents the options of $program -h"
exit $status

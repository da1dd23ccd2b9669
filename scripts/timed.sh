#!/usr/bin/env bash
# Times the stages of a long make target and prints what each one took.
#
#   scripts/timed.sh TIMES LABEL COMMAND...   runs COMMAND; appends its
#       seconds and LABEL to the file TIMES; exits with COMMAND's status, and
#       when it failed prints the times so far first
#   scripts/timed.sh --report TIMES           prints the times and their sum
set -uo pipefail

now() { date +%s.%N; }

report() {
  local times=$1 heading=$2
  echo
  echo "$heading"
  awk -F'\t' '{ printf "  %8.1f s  %s\n", $1, $2; sum += $1 }
              END { printf "  %8.1f s  in all\n", sum }' "$times"
}

if [ "${1:-}" = --report ]; then
  report "$2" "seconds per stage:"
  exit 0
fi

times=$1 label=$2
shift 2
start=$(now)
"$@"
status=$?
printf '%s\t%s%s\n' "$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }')" \
  "$label" "$([ $status -eq 0 ] || echo "  (FAILED, status $status)")" >> "$times"
[ $status -eq 0 ] || report "$times" "seconds per stage, up to the one that failed:"
exit $status

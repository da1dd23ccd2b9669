#!/usr/bin/env bash
# Runs every benchmark program of a build.
#
# usage: scripts/bench.sh BUILD_DIR [benchmark arguments...]
#
# The programs are BUILD_DIR/bench/*_bench. The paced programming benchmark
# runs at the line's real speed and takes about 40 seconds.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [benchmark arguments...]" >&2
  exit 2
fi
build=$1
shift

mapfile -t programs < <(find "$build/bench" -maxdepth 1 -type f -name '*_bench' -perm -u+x | LC_ALL=C sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench: no benchmark programs in $build/bench (make build first)" >&2
  exit 1
fi
for program in "${programs[@]}"; do
  echo "== $(basename "$program")"
  "$program" "$@"
done

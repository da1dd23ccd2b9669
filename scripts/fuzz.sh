#!/usr/bin/env bash
# Runs every libFuzzer target found in a build directory for a while.
#
# usage: scripts/fuzz.sh BUILD_DIR SECONDS
#
# A target is an executable named *_fuzz anywhere under BUILD_DIR. Each keeps
# its corpus in BUILD_DIR/fuzz-corpus/NAME, so later runs start from what
# earlier ones found; crash inputs are written to BUILD_DIR/fuzz-crashes/NAME.
# Fails when any target fails or when no target is found.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2

mapfile -t targets < <(find "$build" -type f -name '*_fuzz' -perm -u+x | LC_ALL=C sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no *_fuzz targets in $build (configure with -DQUERN_FUZZ=ON and clang)" >&2
  exit 1
fi

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  corpus=$build/fuzz-corpus/$name
  crashes=$build/fuzz-crashes/$name
  mkdir -p "$corpus" "$crashes"
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$crashes/" "$corpus"; then
    echo "fuzz: $name FAILED; inputs in $crashes" >&2
    status=1
  fi
done
exit $status

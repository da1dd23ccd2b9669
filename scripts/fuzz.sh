#!/usr/bin/env bash
# Runs every libFuzzer target found in a build directory for a while, then
# prints one summary line per target.
#
# usage: scripts/fuzz.sh BUILD_DIR [SECONDS]
#
#   SECONDS        how long each target runs (default: $FUZZ_SECONDS, else 60)
#   FUZZ_TIMEOUT   seconds one input may take before it counts as a hang
#                  (default 10)
#   FUZZ_PARALLEL  how many targets run at once, each on one core (default 1)
#   FUZZ_TARGETS   names of the targets to run, separated by spaces (default:
#                  every *_fuzz)
#
# A target is an executable named *_fuzz anywhere under BUILD_DIR. It starts
# from the seed corpus committed in tests/fuzz/corpus/NAME and from what
# earlier runs found, kept in BUILD_DIR/fuzz-corpus/NAME (new finds go
# there, never into the tree); crash, hang and leak inputs are written to
# BUILD_DIR/fuzz-crashes/NAME, the log to BUILD_DIR/fuzz-logs/NAME.log.
#
# Summary line per target:
#   fuzz: dotx_fuzz ok: 891099 runs in 60 s, 14608 exec/s, cov 724, ft 2309, corpus 149
# Fails when any target fails or when no target is found.
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS]" >&2
  exit 2
fi
build=$1
seconds=${2:-${FUZZ_SECONDS:-60}}
timeout=${FUZZ_TIMEOUT:-10}
parallel=${FUZZ_PARALLEL:-1}
seeds_root=$(cd "$(dirname "$0")/.." && pwd)/tests/fuzz/corpus

mapfile -t targets < <(find "$build" -type f -name '*_fuzz' -perm -u+x | LC_ALL=C sort)
if [ -n "${FUZZ_TARGETS:-}" ]; then
  chosen=()
  for target in "${targets[@]}"; do
    case " $FUZZ_TARGETS " in *" $(basename "$target") "*) chosen+=("$target") ;; esac
  done
  targets=("${chosen[@]}")
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no *_fuzz targets in $build (configure with -DQUERN_FUZZ=ON and clang)" >&2
  exit 1
fi

# Runs one target; its summary line goes to BUILD_DIR/fuzz-logs/NAME.summary.
run_one() {
  local target=$1 name corpus crashes log seeds status=ok
  name=$(basename "$target")
  corpus=$build/fuzz-corpus/$name
  crashes=$build/fuzz-crashes/$name
  log=$build/fuzz-logs/$name.log
  seeds=$seeds_root/$name
  mkdir -p "$corpus" "$crashes" "$build/fuzz-logs"
  local dirs=("$corpus")
  [ -d "$seeds" ] && dirs+=("$seeds")
  if ! "$target" -max_total_time="$seconds" -timeout="$timeout" -print_final_stats=1 \
      -artifact_prefix="$crashes/" "${dirs[@]}" >"$log" 2>&1; then
    status=FAILED
  fi
  # The last status line ("#N DONE cov: C ft: F corp: K/...") and the final stats.
  local runs rate cov ft corp line
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  line=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$line")
  corp=$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$line")
  printf 'fuzz: %s %s: %s runs in %s s, %s exec/s, cov %s, ft %s, corpus %s\n' \
    "$name" "$status" "${runs:-?}" "$seconds" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" \
    >"$build/fuzz-logs/$name.summary"
  if [ "$status" != ok ]; then
    echo "fuzz: $name FAILED; log in $log, inputs in $crashes" >&2
    grep -E 'ERROR|SUMMARY|fuzz:|runtime error' "$log" | head -n 20 >&2 || true
    return 1
  fi
}

echo "fuzz: ${#targets[@]} targets, ${seconds} s each, ${timeout} s per input, $parallel at a time"
status=0
pids=()
names=()
for target in "${targets[@]}"; do
  run_one "$target" &
  pids+=($!)
  names+=("$(basename "$target")")
  if [ ${#pids[@]} -ge "$parallel" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
for name in "${names[@]}"; do
  cat "$build/fuzz-logs/$name.summary"
done
exit $status

#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS on its seed corpus;
# fails on any finding, whose input is kept under build/fuzz/runs/TARGET/.
#   fuzz/run.sh [SECONDS] [TARGET...]       FUZZ_JOBS=N runs N targets at once
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
[ $# -gt 0 ] && shift
build=build/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for src in fuzz/fuzz_*.cpp; do
    name=$(basename "$src" .cpp)
    [ "$name" = fuzz_support ] || targets+=("$name")
  done
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIO_FUZZ=ON \
  -DLUMIO_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

# The targets make their run folders under TMPDIR; a finding leaves its folder there.
export TMPDIR="$PWD/$build/runs/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
run_one() {
  local t=$1 work="$build/runs/$1"
  mkdir -p "$work/corpus" "$work/artifacts"
  local args=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -malloc_limit_mb=512
              -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  # New inputs go to the work corpus; the seeds and kept findings in the tree are read only.
  if "$build/fuzz/$t" "${args[@]}" "$work/corpus" "fuzz/corpus/$t" >"$work/log" 2>&1; then
    echo "$t: $(grep -o 'cov: [0-9]*' "$work/log" | tail -1), $(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log" | grep -o '[0-9]*$') runs, no finding"
  else
    echo "$t: FINDING, see $work/log and $work/artifacts/"
    grep -v '^#' "$work/log" | tail -40
    return 1
  fi
}

status=0
jobs=${FUZZ_JOBS:-1}
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status

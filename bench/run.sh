#!/usr/bin/env bash
# Builds the benchmarks (optimised, no sanitizers) and runs every one of them.
# LUMIO_BENCH_REFERENCE=BUILD_DIR also runs the benchmarks of another build (of an
# older commit, configured with -DLUMIO_BENCH=ON), each right before this build's
# own, so that both sets of figures come from the same run on the same machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIO_BENCH=ON >/dev/null
cmake --build build/bench
reference="${LUMIO_BENCH_REFERENCE:+$(realpath "$LUMIO_BENCH_REFERENCE")}"
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  if [ -n "$reference" ] && [ -x "$reference/bench/$name" ]; then
    echo "== $name (reference build $reference)"
    (cd "$(mktemp -d)" && "$reference/bench/$name")
  fi
  echo "== $name"
  (cd "$(mktemp -d)" && "$OLDPWD/$b")
done

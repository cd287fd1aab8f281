#!/usr/bin/env bash
# Runs every test: installs what is missing, builds with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the unit and integration tests, then the same
# tests of a plain Release build, then the browser tests, then each fuzz target
# for 30 seconds.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMIO_SANITIZE=ON >/dev/null
cmake --build build/test
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
# Without the sanitizers' allocator and checks, memory is reused at once and code runs
# as users run it: what passes above must pass here too.
cmake -S . -B build/release-test -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIO_TESTS=ON -DLUMIO_SANITIZE=OFF >/dev/null
cmake --build build/release-test
ctest --test-dir build/release-test --output-on-failure -j "$(nproc)"
if [ -x tests/e2e/run.sh ]; then
  tests/e2e/run.sh build/test
fi
fuzz/run.sh 30

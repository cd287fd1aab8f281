#!/usr/bin/env bash
# Runs the program: installs what is missing, builds, prepares a run folder
# with the page templates, the web content and a demo card for the virtual
# device, and starts the program on it.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMIO_TESTS=OFF >/dev/null
cmake --build build/release
if [ -x scripts/prepare-run-folder.sh ]; then
  scripts/prepare-run-folder.sh build/release run
  cd run
  export LUMIO_VIRTUAL_DEVICE="${LUMIO_VIRTUAL_DEVICE:-$PWD/device}"
  exec ../build/release/lumio
fi
./build/release/lumio

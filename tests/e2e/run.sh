#!/usr/bin/env bash
# Browser tests: the real program built in BUILD_DIR on the virtual device,
# driven in Debian's Chromium. Screenshots go to tests/e2e/artifacts/.
set -euo pipefail
build="$(cd "${1:?usage: tests/e2e/run.sh BUILD_DIR}" && pwd)"
cd "$(dirname "$0")"
if [ ! -d node_modules/playwright-core ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
rm -rf artifacts
mkdir -p artifacts
export LUMIO_BUILD_DIR="$build"
exec node --test --test-concurrency=1 specs/*.test.mjs

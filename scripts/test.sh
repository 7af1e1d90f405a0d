#!/usr/bin/env bash
# `npm test`: installs what is missing, builds, runs the native suite (ctest) and the JavaScript
# suite (node:test). Fails when either fails.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/build.sh || exit 1

status=0
(cd build && ctest --output-on-failure --timeout 600) || status=1
node --expose-gc --test --test-concurrency=4 test/*.test.mjs || status=1
exit $status

#!/usr/bin/env bash
# `npm test`: installs what is missing, builds, runs the native suite (ctest) and the JavaScript
# suite (node:test). Fails when either fails.
set -uo pipefail
cd "$(dirname "$0")/.."

# `npm run test:asan`: the native suite alone, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ (a sanitized addon cannot load into a plain node).
if [ "${1:-}" = "--asan" ]; then
  bash scripts/build.sh -O build-asan --CDMORVEX_SANITIZE=ON || exit 1
  cd build-asan && exec ctest --output-on-failure --timeout 900
fi

bash scripts/build.sh || exit 1

status=0
(cd build && ctest --output-on-failure --timeout 600) || status=1
node --test --test-concurrency=4 test/*.test.mjs || status=1
exit $status

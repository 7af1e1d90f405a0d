#!/usr/bin/env bash
# `npm test`: installs what is missing, builds, runs the native suite (ctest) and the JavaScript
# suite (node:test). Fails when either fails.
#
# `npm run test:asan` (--asan): the same suites against a second build with AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/). Node itself is not instrumented, so the sanitizer
# runtime is preloaded into it; test/ubsan.supp lists what is suppressed and why.
set -uo pipefail
cd "$(dirname "$0")/.."

build_dir=build
node_env=()
if [ "${1:-}" = "--asan" ]; then
  build_dir=build-asan
  bash scripts/build.sh -O build-asan --CDMORVEX_SANITIZE=ON || exit 1
  asan=$(g++ -print-file-name=libasan.so)
  ubsan=$(g++ -print-file-name=libubsan.so)
  # Node's own allocations are not ours to judge at exit: leak checking stays off.
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allow_user_segv_handler=1:verify_asan_link_order=0:symbolize=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$PWD/test/ubsan.supp"
  node_env=(env "LD_PRELOAD=$asan $ubsan" MORVEXDB_TEST_ADDON=build-asan/Release/morvexdb.node
            MORVEXDB_TEST_ADDON_DIR=build-asan/test-addons)
else
  bash scripts/build.sh || exit 1
fi

status=0
(cd "$build_dir" && ctest --output-on-failure --timeout 900) || status=1
"${node_env[@]}" node --expose-gc --test --test-concurrency=4 test/*.test.mjs || status=1
exit $status

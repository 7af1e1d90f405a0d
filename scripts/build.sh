#!/usr/bin/env bash
# Installs what is missing (Debian packages, npm packages) and builds the addon and the native
# tests. Used by the test, demo and bench scripts.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
if [ ! -d node_modules/cmake-js ] || [ ! -d node_modules/apache-arrow ] || [ ! -d node_modules/@grpc/grpc-js ]; then
  npm ci --ignore-scripts --no-audit --no-fund
fi
jobs=$(nproc 2>/dev/null || echo 4)
# Configure every time: an earlier `npm install` may have configured the tree without the tests.
node node_modules/cmake-js/bin/cmake-js configure --CDMORVEX_TESTS=ON "$@"
node node_modules/cmake-js/bin/cmake-js build --parallel "$jobs" "$@"

#!/usr/bin/env bash
# `npm run demo`: installs and builds what is missing, then runs the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/Release/morvexdb.node ]; then
  bash scripts/build.sh
fi
node examples/demo.mjs

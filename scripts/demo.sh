#!/usr/bin/env bash
# `npm run demo`: installs and builds what is missing (Debian packages, npm packages, the addon),
# then runs the demo against the bundled local server.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/Release/morvexdb.node ] || [ ! -d node_modules/apache-arrow ] || [ ! -d node_modules/@grpc/grpc-js ]; then
  bash scripts/build.sh
fi
node examples/demo.mjs

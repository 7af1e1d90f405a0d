#!/usr/bin/env bash
# `npm run bench`: builds what is missing, then runs every benchmark of bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/Release/morvexdb.node ]; then
  bash scripts/build.sh
fi
for b in bench/*.mjs; do
  [ -e "$b" ] || continue
  echo "== $b"
  node --expose-gc "$b"
done

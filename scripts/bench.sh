#!/usr/bin/env bash
# `npm run bench`: builds what is missing, runs every benchmark of bench/, then prints the table of
# goals that they reported, each figure beside its reference from the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/Release/morvexdb.node ]; then
  bash scripts/build.sh
fi
BENCH_SUMMARY="$(mktemp)"
export BENCH_SUMMARY
trap 'rm -f "$BENCH_SUMMARY"' EXIT
for b in bench/*.mjs; do
  [ -e "$b" ] || continue
  [ "$b" = bench/summary.mjs ] && continue
  echo "== $b"
  node --expose-gc "$b"
done
echo "== goals"
node bench/summary.mjs "$BENCH_SUMMARY"

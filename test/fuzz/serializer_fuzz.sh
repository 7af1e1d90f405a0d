#!/usr/bin/env bash
# Builds the serializer target (clang-14, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/, seeds its corpus with the golden Arrow streams, and fuzzes what a query does with a
# decoded batch: footprint, slices, the unsafe check and both row serializers.
#   bash test/fuzz/serializer_fuzz.sh [seconds]      (default 600; further arguments go to libFuzzer)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${1:-600}"
shift || true
golden="${MORVEX_TESTDATA_DIR:-$(pwd)/../shared/testdata}/arrow-ipc/golden"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DMORVEX_FUZZ=ON -DMORVEX_SANITIZE=ON >/dev/null
cmake --build build-fuzz --target serializer_fuzzer

mkdir -p build-fuzz/serializer_corpus build-fuzz/seeds build-fuzz/artifacts
if [ -d "$golden" ]; then
  cp "$golden"/*.stream build-fuzz/seeds/
fi
exec build-fuzz/test/fuzz/serializer_fuzzer build-fuzz/serializer_corpus build-fuzz/seeds \
  -max_len=65536 -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix=build-fuzz/artifacts/serializer- "$@"

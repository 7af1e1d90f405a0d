#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/, seeds the corpus with the golden Arrow streams, and fuzzes the IPC stream decoder.
#   bash test/fuzz/run.sh [seconds]      (default 600; further arguments go to libFuzzer)
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds="${1:-600}"
shift || true
golden="${MORVEX_TESTDATA_DIR:-$(pwd)/../shared/testdata}/arrow-ipc/golden"

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DMORVEX_FUZZ=ON -DMORVEX_SANITIZE=ON >/dev/null
cmake --build build-fuzz --target arrow_ipc_stream_fuzzer

mkdir -p build-fuzz/corpus build-fuzz/seeds build-fuzz/artifacts
if [ -d "$golden" ]; then
  cp "$golden"/*.stream build-fuzz/seeds/
fi
exec build-fuzz/test/fuzz/arrow_ipc_stream_fuzzer build-fuzz/corpus build-fuzz/seeds \
  -max_len=65536 -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix=build-fuzz/artifacts/ "$@"

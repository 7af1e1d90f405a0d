#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14, AddressSanitizer and UndefinedBehaviorSanitizer in
# build-fuzz/, seeds the corpus with the golden Arrow streams, and fuzzes the IPC stream decoder.
#   bash test/fuzz/run.sh [seconds]      (default 600; further arguments go to libFuzzer)
set -euo pipefail
source "$(dirname "$0")/cmake_target.sh"
fuzz_cmake_target arrow_ipc_stream_fuzzer corpus "" "$@"

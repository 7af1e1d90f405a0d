#!/usr/bin/env bash
# Builds the serializer target (clang-14, AddressSanitizer and UndefinedBehaviorSanitizer) in
# build-fuzz/, seeds its corpus with the golden Arrow streams, and fuzzes what a query does with a
# decoded batch: footprint, slices, the unsafe check and both row serializers.
#   bash test/fuzz/serializer_fuzz.sh [seconds]      (default 600; further arguments go to libFuzzer)
set -euo pipefail
source "$(dirname "$0")/cmake_target.sh"
fuzz_cmake_target serializer_fuzzer serializer_corpus serializer- "$@"

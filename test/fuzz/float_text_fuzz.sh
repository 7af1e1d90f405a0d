#!/usr/bin/env bash
# Builds test/fuzz/float_text_fuzz.cc with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on) into build-fuzz/, and runs it for the given number of seconds
# (default 60) in FUZZ_JOBS parallel processes (default 4). Corpus: build-fuzz/float_text_corpus.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
jobs="${FUZZ_JOBS:-4}"
mkdir -p build-fuzz/float_text_corpus
clang++-14 -std=c++20 -O2 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
  test/fuzz/float_text_fuzz.cc src/point/float_text.cpp -o build-fuzz/float_text_fuzz
# Seeds: a few decimal texts; the fuzzer grows the rest.
for seed in 0 1 0.1 -2.25 1e21 5e-324 1.7976931348623157e308 2.2250738585072014e-308 123456.789; do
  printf '%s' "$seed" > "build-fuzz/float_text_corpus/seed-$seed"
done
cd build-fuzz
./float_text_fuzz -max_total_time="$seconds" -max_len=64 -fork="$jobs" \
  -print_final_stats=1 float_text_corpus

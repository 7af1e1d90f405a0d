#!/usr/bin/env bash
# Builds the URL parser's libFuzzer target with clang (ASan, UBSan, assertions on) into
# build-fuzz/url_fuzz, seeds a corpus, and runs it for the given number of seconds (default 60):
#   bash test/fuzz/url_fuzz.sh 600
# Extra arguments after the seconds go to libFuzzer (for example -jobs=4).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-60}
shift || true
out=build-fuzz
mkdir -p "$out/url_corpus"
clang=$(command -v clang++-14 || command -v clang++)

"$clang" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc test/fuzz/url_fuzz.cc src/url/url.cpp src/url/parser.cpp src/url/host.cpp src/url/idna.cpp \
  src/url/percent_encoding.cpp -lidn2 -lunistring -o "$out/url_fuzz"

# Seeds: one address per line.
i=0
while IFS= read -r line; do
  printf '%s' "$line" > "$out/url_corpus/seed-$i"
  i=$((i + 1))
done <<'SEEDS'
http://localhost:8086/api/v3/write_lp?db=metrics&precision=nanosecond
https://user:pa%40ss@Example.COM:8443/api/v2/write#frag
http://[::ffff:127.0.0.1]:8086/x/../y/./z
http://0x7f.1/%2e%2E/a?b#c
file:///C|/../x
file://localhost/C:/a
foo://Host:21/p?q'r#s
web+demo:/.//not-a-host/
localhost:8080/api/v3/write_lp
http://b\u00fccher.de/
http://xn--bcher-kva.xn--ls8h/
http://us@er:pa:ss@host/
data:text/plain, a b ?x
SEEDS

"$out/url_fuzz" -dict=test/fuzz/url_fuzz.dict -max_len=4096 -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$out/" \
  "$@" "$out/url_corpus"

# Sourced by the fuzz scripts whose targets CMake builds (run.sh, serializer_fuzz.sh).
#   fuzz_cmake_target <target> <corpus> <artifact prefix> [seconds] [libFuzzer arguments...]
# Configures a clang-14 build of the project with AddressSanitizer and UndefinedBehaviorSanitizer
# in build-fuzz/, builds <target>, seeds build-fuzz/seeds with the golden Arrow streams, and runs
# the target on build-fuzz/<corpus> for the given seconds (default 600), its artifacts named
# build-fuzz/artifacts/<artifact prefix>*.
fuzz_cmake_target() {
  local target="$1" corpus="build-fuzz/$2" artifacts="build-fuzz/artifacts/$3"
  shift 3
  local seconds="${1:-600}"
  shift || true
  cd "$(dirname "${BASH_SOURCE[0]}")/../.."
  local golden="${MORVEX_TESTDATA_DIR:-$(pwd)/../shared/testdata}/arrow-ipc/golden"

  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DMORVEX_FUZZ=ON -DMORVEX_SANITIZE=ON >/dev/null
  cmake --build build-fuzz --target "$target"

  mkdir -p "$corpus" build-fuzz/seeds build-fuzz/artifacts
  if [ -d "$golden" ]; then
    cp "$golden"/*.stream build-fuzz/seeds/
  fi
  exec "build-fuzz/test/fuzz/$target" "$corpus" build-fuzz/seeds \
    -max_len=65536 -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts" "$@"
}

#!/usr/bin/env bash
# What `make test` does, phase by phase, with the time each took: install what is missing,
# build with the address and undefined-behaviour sanitizers, run every test, then the
# ThreadSanitizer tests of the component runtime and kvutil, then every fuzz target.
#
#   TEST_BUILD    build folder (default build/test)
#   JOBS          build and test jobs (default nproc)
#   FUZZ_SECONDS  seconds per fuzz target (default 10)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TEST_BUILD:-$root/build/test}
jobs=${JOBS:-$(nproc)}
times=()
trap 'echo "make test: ${times[*]:-}, $SECONDS s in all"' EXIT

phase() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  times+=("$name $((SECONDS - start)) s")
}

build_tests() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON
  cmake --build "$build" -j "$jobs"
}

run_tests() {
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
}

phase install bash "$root/scripts/install-deps.sh"
phase build build_tests
phase ctest run_tests
phase tsan env TSAN_JOBS="$jobs" bash "$root/scripts/tsan.sh"
phase fuzz env FUZZ_SECONDS="${FUZZ_SECONDS:-10}" FUZZ_JOBS="$jobs" bash "$root/scripts/fuzz.sh"

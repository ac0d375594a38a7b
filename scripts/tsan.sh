#!/usr/bin/env bash
# Builds the component runtime, kvutil and their tests alone with ThreadSanitizer and runs the
# tests: the worker threads and the apartments' call queues must show no data race.
#
#   TSAN_BUILD  build folder (default build/tsan)
#   TSAN_JOBS   build jobs (default nproc)
#   BUILD_ONLY  when set, build and stop
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TSAN_BUILD:-$root/build/tsan}
jobs=${TSAN_JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_TSAN=ON >/dev/null
cmake --build "$build" -j "$jobs"
[ -z "${BUILD_ONLY:-}" ] || exit 0
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest --test-dir "$build" --output-on-failure -j "$jobs"

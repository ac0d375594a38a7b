#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cpp) with clang and libFuzzer and runs each for a
# bounded time, as many at once as there are jobs.  A crash, a leak, a sanitizer report or an
# input slower than the time-out fails the run; the input that did it is kept under
# $FUZZ_BUILD/artifacts/.
#
#   FUZZ_SECONDS  seconds per target (default 20)
#   FUZZ_BUILD    build folder (default build/fuzz)
#   FUZZ_JOBS     build jobs and targets run at once (default nproc)
#   BUILD_ONLY    when set, build and stop
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DKV_PRECOMPILED_HEADERS="${KV_PRECOMPILED_HEADERS:-ON}" >/dev/null
cmake --build "$build" -j "$jobs"
[ -z "${BUILD_ONLY:-}" ] || exit 0

mkdir -p "$build/artifacts"

# One target: its seeds, then the bounded run; the log's last lines on failure.
run_target() {
  local name=$1
  local corpus="$build/corpus/$name"
  local seeds="$build/seeds/$name"
  mkdir -p "$corpus"
  rm -rf "$seeds"
  # A target that writes no seeds simply runs zero inputs here.
  KV_FUZZ_WRITE_SEEDS="$seeds" "$build/$name" -runs=0 -artifact_prefix="$build/artifacts/seeds-$name-" >/dev/null 2>&1 || true
  mkdir -p "$seeds"
  if ! "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=131072 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      "$corpus" "$seeds" >"$build/$name.log" 2>&1; then
    { tail -n 60 "$build/$name.log"; echo "fuzz: $name failed; log in $build/$name.log"; } >&2
    return 1
  fi
  echo "fuzz: $name for ${seconds}s: $(grep -E '^stat::number_of_executed_units' "$build/$name.log" | tr -s ' ' | cut -d' ' -f2) inputs"
}

status=0
running=0
for source in "$root"/fuzz/*_fuzz.cpp; do
  run_target "$(basename "$source" .cpp)" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status

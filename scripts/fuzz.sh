#!/usr/bin/env bash
# Builds every fuzz target (fuzz/*_fuzz.cpp) with clang and libFuzzer and runs each for a
# bounded time.  A crash, a leak, a sanitizer report or an input slower than the time-out
# fails the run; the input that did it is kept under $FUZZ_BUILD/artifacts/.
#
#   FUZZ_SECONDS  seconds per target (default 20)
#   FUZZ_BUILD    build folder (default build/fuzz)
#   FUZZ_JOBS     build jobs (default nproc)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=${FUZZ_JOBS:-$(nproc)}

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs"

mkdir -p "$build/artifacts"
status=0
for source in "$root"/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  corpus="$build/corpus/$name"
  seeds="$build/seeds/$name"
  mkdir -p "$corpus"
  rm -rf "$seeds"
  # A target that writes no seeds simply runs zero inputs here.
  KV_FUZZ_WRITE_SEEDS="$seeds" "$build/$name" -runs=0 -artifact_prefix="$build/artifacts/seeds-$name-" >/dev/null 2>&1 || true
  mkdir -p "$seeds"
  echo "fuzz: $name for ${seconds}s"
  if ! "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=131072 -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      "$corpus" "$seeds" 2>"$build/$name.log"; then
    tail -n 60 "$build/$name.log" >&2
    echo "fuzz: $name failed; log in $build/$name.log" >&2
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$build/$name.log" || true
  fi
done
exit $status

#!/usr/bin/env bash
# What `make test` does, phase by phase, with the time each took: install what is missing,
# build with the address and undefined-behaviour sanitizers, run every test, then the
# ThreadSanitizer tests of the component runtime and kvutil, then every fuzz target.
#
#   TEST_BUILD    build folder (default build/test)
#   JOBS          build and test jobs (default nproc)
#   FUZZ_SECONDS  seconds per fuzz target (default 10)
#   KV_TEST_TMPDIR  where the tests make their images (default a folder in /dev/shm, else TMPDIR)
#   KV_SCRATCH_PARENT  where that default folder is made (default /dev/shm)
#   KV_IMAGE_CACHE  where the shared test images are made (default in that folder, else the build)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${TEST_BUILD:-$root/build/test}
jobs=${JOBS:-$(nproc)}
times=()
scratch=
side=
# Every way out (success, a failed phase, Ctrl-C) stops the side builds and removes the scratch
# folder; nothing in here may end the trap early, so no command's status counts but the run's.
finish() {
  local status=$?
  set +e
  echo "make test: ${times[*]:-}, $SECONDS s in all"
  if [ -n "$side" ]; then kill -- -"$side" 2>/dev/null; wait "$side" 2>/dev/null; fi
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

# The tests make, copy and replay thousands of disk images: kept in memory when there is room
# (TMPDIR on /dev/shm, 6 GiB free or more), so that a small machine waits for its disk less.
shm=${KV_SCRATCH_PARENT:-/dev/shm}
if [ -z "${KV_TEST_TMPDIR:-}" ] && [ -d "$shm" ] && [ -w "$shm" ] &&
   [ "$(df -Pk "$shm" | awk 'NR == 2 { print $4 }')" -ge $((6 * 1024 * 1024)) ]; then
  scratch=$(mktemp -d "$shm/kvtest-run.XXXXXX")
  # Open to every user, as /tmp is: some tests open their images as an ordinary user.
  chmod 1777 "$scratch"
fi
export TMPDIR=${KV_TEST_TMPDIR:-${scratch:-${TMPDIR:-/tmp}}}
# The images the tests share (made once a run, tests/support/image_cache.h) go there too: their
# making syncs each image it writes, hundreds of syncs that wait behind any other writer of the
# disk (an NTFS suite took three times as long beside a loop of dd writes).
if [ -n "$scratch" ] && [ -z "${KV_IMAGE_CACHE:-}" ]; then
  export KV_IMAGE_CACHE=$scratch/image-cache
fi

phase() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  times+=("$name $((SECONDS - start)) s")
}

# Compilations of an earlier run are reused when ccache is there, also from another clone
# (CMake takes the launcher from the environment when it configures a build folder).
headers=ON
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=true
  # What the cache needs to reuse compilations that include a precompiled header.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime
  # A precompiled header names its clone's build folder, so that what includes one is never
  # reused by another clone: with the cache, both builds go without.  Most files are the same
  # from one run to the next, so a fresh clone of the next commit compiles little (the test
  # build on two idle cores: about a minute, against five with the header); a first build on an
  # empty cache takes about a quarter longer than with the header.
  headers=OFF
fi

# The sanitized build compiles with clang when it is there (the install step provides it for
# the fuzz targets): with the sanitizers on, it compiles the test programs in about two thirds
# of gcc's time, which is most of a first build on a small machine.
compilers=()
if command -v clang++ >/dev/null && command -v clang >/dev/null; then
  compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
fi

build_tests() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_PRECOMPILED_HEADERS=$headers \
    "${compilers[@]}"
  cmake --build "$build" -j "$jobs"
}

# The tests run the system's Python, the one the install step provides with its packages: a
# python3 found first on PATH may be a version manager's wrapper that costs seconds per start.
if [ -x /usr/bin/python3 ]; then
  mkdir -p "$build/bin"
  ln -sf /usr/bin/python3 "$build/bin/python3"
  export PATH="$build/bin:$PATH"
fi

# Every test entry takes one of `jobs` processors of ctest's "cpu" resource, but for those that
# mostly wait (the windows driven under Xvfb, a program's time-out): ctest runs one entry more
# than there are processors, so that a waiting one leaves none idle.
# (The file's path absolute: ctest reads it from inside the build folder.)
run_tests() {
  local resources
  resources=$(cd "$build" && pwd)/ctest-resources.json
  printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}]}]}\n' \
    "$jobs" >"$resources"
  ctest --test-dir "$build" --output-on-failure -j "$((jobs + 1))" --resource-spec-file "$resources"
}

# The ThreadSanitizer and fuzz builds compile while the tests run, at the lowest priority: the
# tests leave the processors idle whenever they wait for an outside program, a server or a
# time-out. Their own process group, so that an early end of the run stops them too.
side_log=$build/side-builds.log
start_side_builds() {
  set -m
  ( start=$SECONDS
    nice -n 19 env TSAN_JOBS="$jobs" BUILD_ONLY=1 bash "$root/scripts/tsan.sh" &&
      nice -n 19 env FUZZ_JOBS="$jobs" BUILD_ONLY=1 KV_PRECOMPILED_HEADERS=$headers bash "$root/scripts/fuzz.sh"
    status=$?
    echo "side builds: $((SECONDS - start)) s, status $status"
    exit $status ) >"$side_log" 2>&1 &
  side=$!
  set +m
}
wait_side_builds() {
  local status=0
  wait "$side" || status=$?
  side=
  tail -n 1 "$side_log"
  if [ "$status" -ne 0 ]; then
    tail -n 80 "$side_log" >&2
    echo "make test: the ThreadSanitizer or fuzz build failed; log in $side_log" >&2
    return 1
  fi
}

phase install bash "$root/scripts/install-deps.sh"
phase build build_tests
start_side_builds
phase ctest run_tests
phase side-builds wait_side_builds
phase tsan env TSAN_JOBS="$jobs" bash "$root/scripts/tsan.sh"
phase fuzz env FUZZ_SECONDS="${FUZZ_SECONDS:-10}" FUZZ_JOBS="$jobs" KV_PRECOMPILED_HEADERS=$headers \
  bash "$root/scripts/fuzz.sh"

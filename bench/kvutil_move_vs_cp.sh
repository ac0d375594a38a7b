#!/usr/bin/env bash
# A move of an application folder of MIB MiB (FILES files) through kvutil beside cp -a followed
# by rm -rf of the same folder, each on a fresh machine, RUNS times.
#
# Both sides are whole processes (ours: the bench program's start, the database's update, the
# scan and the move), each timed to the end of a sync of the machine's file system, in pairs
# whose order alternates (ours first in even runs, cp first in odd ones).  After
# every run the folder is gone and every file of it hashes, at its new place, as it did before.
# Printed: median seconds, peak memory and the median of the paired ratios ours / cp (below 1:
# ours is faster), and the load average.
#
#   bench/kvutil_move_vs_cp.sh [BUILD]      (default: build/bench)
set -euo pipefail

BUILD=${1:-build/bench}
MIB=${MIB:-1024}
FILES=${FILES:-200}
RUNS=${RUNS:-3}
TIME=/usr/bin/time
BENCH=$BUILD/bench/kvutil_move_bench
MODULE=$(cd "$BUILD" && pwd)/libkvutil.so

[ -x "$BENCH" ] || { echo "kvutil_move_vs_cp: no $BENCH" >&2; exit 1; }
[ -x "$TIME" ] || { echo "kvutil_move_vs_cp: $TIME is missing (package \"time\")" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kvutil_move_vs_cp.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/volume_bench_lib.sh"

# fresh: a new machine at $work/machine; the hashes of the application's files in $work/sums.
fresh() {
  rm -rf "$work/machine"
  "$BENCH" make "$work/machine" "$MIB" "$FILES" > /dev/null
  [ -s "$work/sums" ] || (cd "$work/machine/drive_c/APP" && find . -type f -print0 | sort -z |
                           xargs -0 sha256sum) > "$work/sums"
}

# moved_whole FOLDER: the application's folder is gone and FOLDER holds its files.
moved_whole() {
  [ ! -e "$work/machine/drive_c/APP" ] || { echo "kvutil_move_vs_cp: the folder is still there" >&2; return 1; }
  (cd "$1" && sha256sum --quiet -c "$work/sums") >&2
}

# timed_tree COMMAND...: "seconds peak-KiB" of the command and a sync of the machine's file
# system after it, or FAILED.
timed_tree() {
  sync
  "$TIME" -f '%e %M' -o "$work/time" sh -c '"$@" > /dev/null 2>&1 && sync -f "'"$work"'"' timed "$@" ||
    { echo FAILED; return 1; }
  tail -n 1 "$work/time"
}

# side NAME: one run of a side on a fresh machine; prints "seconds KiB", or FAILED.
side() {
  local t
  fresh
  if [ "$1" = ours ]; then
    if t=$(timed_tree "$BENCH" move "$work/machine" "$MODULE") &&
       moved_whole "$work/machine/drive_d/DEST"; then :; else t=FAILED; fi
  else
    local app=$work/machine/drive_c/APP
    if t=$(timed_tree sh -c "cp -a '$app' '$work/machine/drive_d/COPY' && rm -rf '$app'") &&
       moved_whole "$work/machine/drive_d/COPY"; then :; else t=FAILED; fi
  fi
  echo "$t"
}

failed=0
: > "$work/results"
for ((run = 0; run < RUNS; run++)); do
  if ours_first "$run"; then o=$(side ours); t=$(side cp); else t=$(side cp); o=$(side ours); fi
  echo "move $o $t" >> "$work/results"
done
grep -q FAILED "$work/results" && failed=1
echo "A move of $MIB MiB in $FILES files beside cp -a and rm -rf, $RUNS runs; load $(load):"
summary "$work/results" move "cp -a + rm -rf"
exit $failed

#!/usr/bin/env bash
# kvutil's Update of a drive beside find listing the same folder.
#
# The drive: FILES empty files (SAME of them with one name) in folders of FILES / SAME files,
# two levels deep.  The two sides, each a whole process:
#   ours   the file database's client as the application mover is one: the machine loaded, an
#          apartment entered, the module (registered in the machine when it was made) loaded,
#          its database made and initialised, one Update of drive C: (the walk of every folder,
#          a record per file and folder, the purge and the shortcuts' resolution), the
#          database released;
#   find   find DRIVE -type f: every folder listed, every file named (no file looked at).
# RUNS runs in pairs whose order alternates (ours first in even runs, find first in odd ones).
# Printed: median seconds and peak memory of each, the median of the paired ratios ours /
# find, the parts of our Update (walk, purge, shortcuts), the load average, and from one more
# run of ours under strace: its file-system calls and how many of them failed (probes of names
# that are not there), and its flushes.  With BENCH_TABLE set, the row goes to that file too.
#
#   bench/kvutil_update_vs_find.sh [BUILD]      (default: build/bench)
set -euo pipefail

BUILD=${1:-build/bench}
FILES=${FILES:-200000}
SAME=${SAME:-5000}
RUNS=${RUNS:-5}
TIME=/usr/bin/time
BENCH=$BUILD/bench/kvutil_update_bench
MODULE=$(cd "$BUILD" && pwd)/libkvutil.so

[ -x "$BENCH" ] || { echo "kvutil_update_vs_find: no $BENCH" >&2; exit 1; }
[ -x "$TIME" ] || { echo "kvutil_update_vs_find: $TIME is missing (package \"time\")" >&2; exit 1; }
command -v strace > /dev/null || { echo "kvutil_update_vs_find: strace is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kvutil_update_vs_find.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/volume_bench_lib.sh"
"$BENCH" make "$work/machine" "$FILES" "$SAME" "$MODULE" > /dev/null

# side NAME: one timed run of a side (seconds by the clock around it, peak memory from
# /usr/bin/time); prints "seconds KiB", or FAILED.
side() {
  local t0 t1
  t0=$(date +%s%N)
  if [ "$1" = ours ]; then
    "$TIME" -f "%M" -o "$work/time" "$BENCH" update "$work/machine" "$MODULE" > "$work/parts" ||
      { echo FAILED; return; }
  else
    "$TIME" -f "%M" -o "$work/time" find "$work/machine/drive_c" -type f > /dev/null ||
      { echo FAILED; return; }
  fi
  t1=$(date +%s%N)
  echo "$(awk -v n=$((t1 - t0)) 'BEGIN { printf "%.4f", n / 1e9 }') $(tail -n 1 "$work/time")"
}

: > "$work/results"
: > "$work/walks"
for ((r = 0; r < RUNS; r++)); do
  if ours_first "$r"; then o=$(side ours); f=$(side find); else f=$(side find); o=$(side ours); fi
  echo "update $o $f" >> "$work/results"
  sed -n 's/.*(walk \([0-9.]*\), purge \([0-9.]*\), shortcuts \([0-9.]*\)).*/\1 \2 \3/p' "$work/parts" >> "$work/walks"
done
failed=0
grep -q FAILED "$work/results" && failed=1

# One more run of ours under strace: the calls on files and paths, and those that failed.
strace -f -c -o "$work/calls" "$BENCH" update "$work/machine" "$MODULE" > /dev/null
calls() {   # calls NAME...: "calls errors" of those system calls
  awk -v names=" $* " 'index(names, " " $NF " ") && $4 ~ /^[0-9]+$/ {
      c += $4; if ($5 ~ /^[0-9]+$/) e += $5 } END { printf "%d %d\n", c, e }' "$work/calls"
}

echo "kvutil Update of drive C: ($FILES files, $SAME of one name, in $SAME folders) beside" \
  "find -type f of the same folder; $RUNS runs in pairs of alternating order; load $(load)"
summary "$work/results" update "find -type f"
[ -s "$work/walks" ] && printf '  our Update: walk %.3f s, purge %.3f s, shortcuts %.3f s (medians)\n' \
  "$(cut -d' ' -f1 "$work/walks" | median)" "$(cut -d' ' -f2 "$work/walks" | median)" \
  "$(cut -d' ' -f3 "$work/walks" | median)"
read -r stat_calls stat_errors < <(calls newfstatat fstat lstat stat statx)
read -r open_calls open_errors < <(calls openat open)
read -r link_calls link_errors < <(calls readlink readlinkat)
read -r flush_calls _ < <(calls fdatasync fsync sync_file_range syncfs)
echo "  our calls (failed): stat $stat_calls ($stat_errors), open $open_calls ($open_errors)," \
  "readlink $link_calls ($link_errors); flushes $flush_calls"
table_row "kvutil Update of $FILES files" "find -type f" "${RATIOS[0]:-}" "" "$flush_calls" "" "$PEAK_KIB"
exit $failed

#!/usr/bin/env bash
# Our FAT format and engine start, each printed beside its anchor measured in the same run:
#   format   FAT32 over a partition of FAT32_CYLINDERS cylinders (2 GiB) and FAT16 over one of
#            FAT16_CYLINDERS cylinders (500 MiB): ours (kvctl format) beside mkfs.fat --offset
#            with the choices ours made (cluster size, reserved sectors, root entries, two
#            FATs), each on its own fresh copy of the same image;
#   start    kvctl list of a disk holding a 4 GiB FAT32 (4K clusters) beside one holding a
#            small FAT16: the fastest of START_RUNS runs of each, taken in turn.
# Each timed format works on its own fresh copy of the image (page cache warm), RUNS times, in
# pairs whose order alternates (ours first in even runs, mkfs.fat first in odd ones).  Runs end
# with a sync of the image (mkfs.fat syncs its writes too).  After each run the partition has
# its size, the boot sector the asked cluster size and type, and fsck.fat -n is clean; a run
# that fails this is printed as FAILED and the script exits 1.
# Printed: median seconds, peak memory, the median of the paired ratios ours / anchor (below 1:
# ours is faster), the load average, and from one more format of each side under strace: its
# flushes (fdatasync, fsync, a sync_file_range that waits), its reads and its write requests.
# With BENCH_TABLE set, the format rows go to that file too (make bench prints them).
#
#   bench/fat_format_start_vs_tools.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
FAT32_CYLINDERS=${FAT32_CYLINDERS:-261}   # 261 x 16065 sectors: 2.0 GiB
FAT16_CYLINDERS=${FAT16_CYLINDERS:-64}    # 64 x 16065 sectors: 502 MiB
START_CYLINDERS=${START_CYLINDERS:-522}   # 4.0 GiB
RUNS=${RUNS:-5}
START_RUNS=${START_RUNS:-30}
SPARSE=never    # run copies hold every block, as a disk does (writes into holes cost more)
CYL=16065
TIME=/usr/bin/time

[ -x "$KVCTL" ] || { echo "fat_format_start_vs_tools: no test driver at $KVCTL" >&2; exit 1; }
[ -x "$TIME" ] || { echo "fat_format_start_vs_tools: $TIME is missing (package \"time\")" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fat_format_start_vs_tools.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/fat_bench_lib.sh"
start=$CYL
run="$work/run.img"
failures=0

# Our commands end with a sync of the image, as mkfs.fat does.
ours=(sh -c '"$@" && sync "$0"' "$run" "$KVCTL" --disk "$run")
results=()

# ---- Format ----------------------------------------------------------------------------------

# boot_u16 OFFSET: a little-endian word of the boot sector of $work/check.img.
boot_u16() { od -An -tu2 -j "$1" -N 2 "$work/check.img" | tr -d ' '; }

# reads COMMAND...: how many read requests the command makes of files (strace).
reads() {
  strace -f -qq -e trace=read,pread64,preadv,preadv2 -o "$work/trace" "$@" > /dev/null 2>&1
  grep -cE '(read|pread64|preadv2?)\(([3-9]|[1-9][0-9]+),' "$work/trace" || true
  rm -f "$work/trace"
}

# format_pair LABEL CYLINDERS TYPE CLASS FATTYPE: our format of the second partition (class
# CLASS) beside mkfs.fat -F FATTYPE with the layout ours chose.
format_pair() {
  local label=$1 cylinders=$2 type=$3 class=$4 fat=$5
  local count=$((cylinders * CYL))
  disk format $((cylinders + 2)) "$type" "$count"
  # One untimed run of ours tells the choices mkfs.fat is given.
  cp --sparse="$SPARSE" "$work/format.img" "$run"
  if ! "$KVCTL" --disk "$run" format 0 "$start" "$class" > "$work/cmdout" 2>&1; then
    echo "fat_format_start_vs_tools: FAILED: our $label format: $(tail -c 300 "$work/cmdout")" >&2
    failures=$((failures + 1))
    return
  fi
  extract "$run"
  local spc reserved root
  spc=$(boot_byte 13) reserved=$(boot_u16 14) root=$(boot_u16 17)
  local cluster=$((spc * 512))
  echo "  format $label ($((count * 512 / 1048576)) MiB, $((cluster / 1024))K clusters):"
  local mkfs=(mkfs.fat -F "$fat" -s "$spc" -R "$reserved" -f 2 -h "$start" --offset "$start")
  [ "$fat" = 32 ] || mkfs+=(-r "$root")
  OURS=("$work/format.img" "$count" "$cluster" "$fat" - "${ours[@]}" format 0 "$start" "$class")
  THEIRS=("$work/format.img" "$count" "$cluster" "$fat" -
          sh -c '"$@" > /dev/null 2>&1 && sync "$0"' "$run" "${mkfs[@]}" "$run" $((count / 2)))
  paired
  pair_rows "ours" "mkfs.fat"
  results+=("format $label: ours / mkfs.fat" "$RATIO" 0.8)
  # One more of each under strace: flushes, reads and writes.
  local o t or tr
  cp --sparse="$SPARSE" "$work/format.img" "$run"
  o=$(traced "$KVCTL" --disk "$run" format 0 "$start" "$class")
  cp --sparse="$SPARSE" "$work/format.img" "$run"
  or=$(reads "$KVCTL" --disk "$run" format 0 "$start" "$class")
  cp --sparse="$SPARSE" "$work/format.img" "$run"
  t=$(traced "${mkfs[@]}" "$run" $((count / 2)))
  cp --sparse="$SPARSE" "$work/format.img" "$run"
  tr=$(reads "${mkfs[@]}" "$run" $((count / 2)))
  rm -f "$run"
  local flushes
  flushes=$(echo "$o" | cut -d' ' -f2)
  awk -v o="$o" -v t="$t" -v or="$or" -v tr="$tr" 'BEGIN { split(o, a, " "); split(t, b, " ")
    printf "    flushes: ours %d, mkfs.fat %d; reads: ours %d, mkfs.fat %d; writes: ours %d, mkfs.fat %d; load %s\n", a[2], b[2], or, tr, a[3], b[3], "'"$(load)"'" }'
  table_row "FAT$fat format $((count * 512 / 1048576)) MiB" mkfs.fat "$RATIO" "" "$flushes" "" "$OURS_KIB"
  rm -f "$work/format.img"
}

echo "fat_format_start_vs_tools: $RUNS runs in pairs of alternating order"
format_pair FAT32 "$FAT32_CYLINDERS" c 13 32
format_pair FAT16 "$FAT16_CYLINDERS" 6 1 16

# ---- Engine start ------------------------------------------------------------------------------

disk start32 $((START_CYLINDERS + 2)) c $((START_CYLINDERS * CYL))
mkfs.fat -F 32 -s 8 -h "$start" --offset "$start" "$work/start32.img" $((START_CYLINDERS * CYL / 2)) > /dev/null 2>&1
disk start16 22 6 $((20 * CYL))
mkfs.fat -F 16 -s 8 -h "$start" --offset "$start" "$work/start16.img" $((20 * CYL / 2)) > /dev/null 2>&1
big="" small=""
# Nanoseconds of one kvctl list.
list_ns() {
  local t0 t1
  t0=$(date +%s%N)
  "$KVCTL" --disk "$1" list > /dev/null
  t1=$(date +%s%N)
  echo $((t1 - t0))
}
for ((r = 0; r < START_RUNS; r++)); do
  b=$(list_ns "$work/start32.img")
  s=$(list_ns "$work/start16.img")
  [ -n "$big" ] && [ "$big" -le "$b" ] || big=$b
  [ -n "$small" ] && [ "$small" -le "$s" ] || small=$s
done
"$TIME" -f '%M' -o "$work/time" "$KVCTL" --disk "$work/start32.img" list > /dev/null
printf '  engine start (kvctl list), fastest of %d:\n' "$START_RUNS"
awk -v b="$big" -v s="$small" -v k="$(tail -n 1 "$work/time")" -v g="$START_CYLINDERS" 'BEGIN {
  printf "    %-44s %7.3f s %7.1f MiB peak\n", sprintf("%.1f GiB FAT32", g * 16065 / 2097152), b / 1e9, k / 1024
  printf "    %-44s %7.3f s\n", "157 MiB FAT16", s / 1e9 }'
results+=("start: 4 GiB FAT32 / 157 MiB FAT16" "$(awk -v b="$big" -v s="$small" 'BEGIN { print b / s }')" 1.5)

echo "  ratios:"
for ((i = 0; i < ${#results[@]}; i += 3)); do ratio "${results[@]:i:3}"; done
[ "$failures" -eq 0 ] || { echo "fat_format_start_vs_tools: $failures FAILED" >&2; exit 1; }

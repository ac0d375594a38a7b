#!/usr/bin/env bash
# Our partition move and copy on a sparse image beside sfdisk and the floor doing the same.
#
# Two images (255 heads, 63 sectors per track), each with a small FAT12 volume and a partition
# of PART_CYLINDERS cylinders (2 GiB by default):
#   fat32   a FAT32 volume holding FILES files of random bytes (FILL_PERCENT of the volume in
#           all) in DIRS folders, copied in by mcopy: we and the floor carry what is in use,
#           sfdisk every sector;
#   raw     random data in a partition of a type the engine has no file system for ("/MUP"):
#           every sector is in use and carried, after the surface test of both places that
#           such a move makes first (the worst case).
# The floor is the least any tool that carries the bytes in use must do: those bytes, found
# where they lie (the FAT's clusters in use and the system area; the whole raw partition),
# read once and written once, then one sync (bench/floor.py; not checked).
#   move: the partition up by MOVE_PERCENT of its size (the two places overlap): ours; sfdisk
#         --move-data to the same start; the floor, in place;
#   copy: the partition into the free space after it: ours; the floor, to the same place.
# Each side works on its own fresh copy of the same image, RUNS times, in turns whose order
# alternates (ours first in even runs, last in odd ones); every side is a whole process timed
# to the end of a sync of its image.  Every result of ours and sfdisk is checked: the raw
# partition by a hash of its bytes, the FAT32 volume by fsck.fat -n and a hash of every file.
# Printed: median seconds, peak memory and the median of the paired ratios ours / other (below
# 1: ours is faster), the load average, and from one more move and copy of ours (and move of
# sfdisk) under strace: the bytes written per byte in use, the flushes (fdatasync, fsync, a
# sync_file_range that waits) and the write requests (those under 64 KiB).  With BENCH_TABLE set, the
# move rows go to that file too (make bench prints them).
#
#   bench/move_vs_dd.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
PART_CYLINDERS=${PART_CYLINDERS:-262}     # 262 x 16065 sectors: 2.01 GiB
MOVE_PERCENT=${MOVE_PERCENT:-12}
FILES=${FILES:-5000}
DIRS=${DIRS:-50}
FILL_PERCENT=${FILL_PERCENT:-45}
KINDS=${KINDS:-"fat32 raw"}
RUNS=${RUNS:-3}
CYL=16065
TIME=/usr/bin/time
export MTOOLS_SKIP_CHECK=1

for tool in sfdisk mkfs.fat fsck.fat mcopy strace python3 "$TIME"; do
  command -v "$tool" > /dev/null || { echo "move_vs_dd: $tool is missing" >&2; exit 1; }
done
[ -x "$KVCTL" ] || { echo "move_vs_dd: no test driver at $KVCTL" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/move_vs_dd.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/volume_bench_lib.sh"

start=$CYL
count=$((PART_CYLINDERS * CYL))
moved=$((start + PART_CYLINDERS * MOVE_PERCENT / 100 * CYL))
copyto=$((moved + count + CYL))
disk_cylinders=$(((copyto + count) / CYL + 2))
bytes=$((count * 512))

# image NAME TYPE: an image with the FAT12 volume and the big partition (still empty).
image() {
  local img="$work/$1.img"
  truncate -s $((disk_cylinders * CYL * 512)) "$img"
  printf 'start=63, size=%d, type=1\nstart=%d, size=%d, type=%s\n' $((CYL - 63)) "$start" "$count" "$2" |
    sfdisk -q "$img"
  truncate -s $(((CYL - 63) * 512)) "$work/c.img"
  mkfs.fat -F 12 "$work/c.img" > /dev/null
  dd if="$work/c.img" of="$img" bs=512 seek=63 conv=notrunc status=none
  rm -f "$work/c.img"
}

put() {   # put FILE IMAGE: the file becomes the big partition's contents
  dd if="$1" of="$2" bs=1M seek=$((start * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
}

partition_hash() {   # partition_hash IMAGE START
  dd if="$1" bs=1M skip=$(($2 * 512)) count="$bytes" iflag=skip_bytes,count_bytes status=none | sha256sum
}

# The FAT32 volume and its files (their hashes in $work/sums), and the runs it has in use.
image fat32 c
files "$FILES" "$DIRS" $((bytes / 100 * FILL_PERCENT)) 0
rm -f "$work/part.img" && truncate -s "$bytes" "$work/part.img"
mkfs.fat -F 32 -h "$start" "$work/part.img" > /dev/null
mcopy -s -i "$work/part.img" "$work/src"/* ::/
rm -rf "$work/src"
python3 "$FLOOR" runs-fat "$work/part.img" > "$work/fat32.runs"
put "$work/part.img" "$work/fat32.img"
# The raw partition: every byte in use.
image raw da
head -c "$bytes" /dev/urandom > "$work/part.img"
echo "0 $bytes" > "$work/raw.runs"
put "$work/part.img" "$work/raw.img"
rm -f "$work/part.img"

run="$work/run.img"

# fresh IMAGE: a fresh copy of the image at $work/run.img.
fresh() {
  rm -f "$run"
  cp --sparse=always "$1" "$run"
}

# whole KIND START: the partition at START of the run image is the source's: its bytes (raw),
# or a FAT32 volume that fsck.fat -n accepts and whose files hash as their sources.
whole() {
  if [ "$1" = raw ]; then
    [ "$(partition_hash "$run" "$2")" = "$want" ] && return 0
    echo "move_vs_dd: the partition's bytes differ" >&2
    return 1
  fi
  rm -rf "$work/check.img" "$work/out"
  dd if="$run" of="$work/check.img" bs=1M skip=$(($2 * 512)) count="$bytes" \
    iflag=skip_bytes,count_bytes conv=sparse status=none
  fsck.fat -n "$work/check.img" > /dev/null || { echo "move_vs_dd: FAT32 not clean" >&2; return 1; }
  mkdir "$work/out"
  mcopy -s -n -i "$work/check.img" '::/*' "$work/out/" ||
    { echo "move_vs_dd: mcopy cannot read the files" >&2; return 1; }
  (cd "$work/out" && sha256sum --quiet -c "$work/sums") >&2 || return 1
  rm -rf "$work/check.img" "$work/out"
}

# side KIND RUN NAME: one timed side of a run on a fresh copy; prints "seconds KiB" or FAILED.
side() {
  local kind=$1 switches="" t
  [ "$kind" = raw ] && switches=/MUP
  fresh "$pristine"
  case $3 in
    move)
      if t=$(timed "$run" "$KVCTL" --disk "$run" --switches "$switches" move 0 "$start" "$moved") &&
         whole "$kind" "$moved"; then :; else t=FAILED; fi ;;
    sfdisk)
      if t=$(timed "$run" sh -c "echo 'start=$moved' | sfdisk -q --no-reread --move-data='$work/sfdisk.log' -N 2 '$run'") &&
         whole "$kind" "$moved"; then :; else t=FAILED; fi
      rm -f "$work/sfdisk.log" ;;
    move-floor)
      t=$(timed "$run" python3 "$FLOOR" copy "$run" $((start * 512)) $((start * 512)) "$runs") || t=FAILED ;;
    copy)
      if t=$(timed "$run" "$KVCTL" --disk "$run" --switches "$switches" copy 0 "$start" 0 \
               "$((start + count))" $((copyto - start - count))) &&
         whole "$kind" "$copyto"; then :; else t=FAILED; fi ;;
    copy-floor)
      t=$(timed "$run" python3 "$FLOOR" copy "$run" $((start * 512)) $((copyto * 512)) "$runs") || t=FAILED ;;
  esac
  echo "$t"
}

failed=0
echo "move_vs_dd: partitions of $((bytes / 1048576)) MiB moved up $MOVE_PERCENT % and copied;" \
  "FAT32 with $FILES files, $FILL_PERCENT % in use; $RUNS runs in alternating order"
for kind in $KINDS; do
  pristine="$work/$kind.img"
  runs="$work/$kind.runs"
  used=$(python3 "$FLOOR" sum "$runs")
  want=$(partition_hash "$pristine" "$start")
  : > "$work/results"
  for ((r = 0; r < RUNS; r++)); do
    declare -A t=()
    sides=(move sfdisk move-floor copy copy-floor)
    ours_first "$r" || sides=(copy-floor copy move-floor sfdisk move)
    for s in "${sides[@]}"; do t[$s]=$(side "$kind" "$r" "$s"); done
    echo "move ${t[move]} ${t[sfdisk]} ${t[move-floor]}" >> "$work/results"
    echo "copy ${t[copy]} ${t[copy-floor]}" >> "$work/results"
    unset t
  done
  grep -q FAILED "$work/results" && failed=1
  switches=""
  [ "$kind" = raw ] && switches=/MUP
  fresh "$pristine"
  ours_move=$(traced "$KVCTL" --disk "$run" --switches "$switches" move 0 "$start" "$moved")
  fresh "$pristine"
  theirs_move=$(traced sh -c "echo 'start=$moved' | sfdisk -q --no-reread --move-data='$work/sfdisk.log' -N 2 '$run'")
  rm -f "$work/sfdisk.log"
  fresh "$pristine"
  ours_copy=$(traced "$KVCTL" --disk "$run" --switches "$switches" copy 0 "$start" 0 \
                "$((start + count))" $((copyto - start - count)))
  rm -f "$run"
  echo "  $kind, $((used / 1048576)) MiB in use (load $(load)):"
  summary "$work/results" move "sfdisk --move-data" "floor"
  move_sfdisk=${RATIOS[0]:-} move_floor=${RATIOS[1]:-} move_peak=$PEAK_KIB
  summary "$work/results" copy "floor"
  figures=$(awk -v o="$ours_move" -v t="$theirs_move" -v c="$ours_copy" -v u="$used" 'BEGIN {
    split(o, a, " "); split(t, b, " "); split(c, d, " ")
    printf "  move: bytes written per byte in use: ours %.2f, sfdisk %.2f, floor 1.00; flushes: ours %d, sfdisk %d, floor 1; writes: ours %d (%d under 64 KiB), sfdisk %d (%d)\n", a[1] / u, b[1] / u, a[2], b[2], a[3], a[4], b[3], b[4]
    printf "  copy: bytes written per byte in use: ours %.2f, floor 1.00; flushes: ours %d, floor 1; writes: ours %d (%d under 64 KiB)\n", d[1] / u, d[2], d[3], d[4]
    printf "%.2f %d\n", a[1] / u, a[2] }')
  echo "$figures" | head -n 2
  read -r move_bytes move_flushes < <(echo "$figures" | tail -n 1)
  table_row "$( [ "$kind" = fat32 ] && echo FAT32 || echo "raw (/MUP)") move $((bytes / 1048576)) MiB up $MOVE_PERCENT %" \
    "sfdisk --move-data" "$move_sfdisk" "$move_floor" "$move_flushes" "$move_bytes" "$move_peak"
done
exit $failed

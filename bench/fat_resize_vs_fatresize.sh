#!/usr/bin/env bash
# Times our in-place FAT resize against fatresize doing the same size change, and our cluster
# size change and FAT16-to-FAT32 conversion alone (no outside tool does those in place).
#
# Two sparse images (255 heads, 63 sectors per track), each with a small FAT12 volume in the
# first cylinder and the measured partition from the second cylinder on, a whole number of
# cylinders long:
#   fat32   a FAT32 volume of PART_CYLINDERS cylinders with 4K clusters, holding FILES files of
#           mixed sizes (FILL_MB in all) in DIRS directories, copied by mcopy -s behind a filler
#           file that is then deleted: the data lies in the upper part of the volume, so a
#           shrink must move it;
#   fat16   a FAT16 volume of FAT16_CYLINDERS cylinders with 32K clusters holding the same
#           files (no filler).
# Each run works on its own fresh copy of the image, RUNS times, in pairs whose order alternates
# (ours first in even runs, fatresize first in odd ones); medians count.
#   shrink   fat32 to about SHRINK_PERCENT of its cylinders: ours, and fatresize -s to the same
#            size;
#   grow     fat32 to about GROW_PERCENT of its cylinders: ours, and fatresize;
#   cluster  fat32 from 4K to 16K clusters, same size: ours;
#   convert  fat16 to FAT32 with 4K clusters, same size: ours.
# After every run (ours and fatresize's) the partition must have the asked size in the table,
# the boot sector the asked cluster size and type, and fsck.fat -n must pass on it; a run that
# fails any of this is reported as FAILED instead of a time, and the script exits 1.
# fatresize works on the image file itself (-n picks the partition); when it cannot run here
# the script says why and prints our figures alone.  fatresize hands the new end to parted as a
# whole number of megabytes (10^6 bytes) and parted puts the partition on a cylinder end within
# half a megabyte of it, but resizes the file system to that number itself: a number above the
# cylinder end leaves a file system longer than its partition.  So fatresize is asked for the
# megabyte at or below the end, and the new sizes are moved up to the first cylinder count that
# ends less than 0.4 MB past a whole megabyte: both tools then give the partition the same size
# (fatresize's file system a few sectors short of it).
# Our runs are timed up to a sync of the image (fatresize syncs after each write it makes); the
# copy of the image is synced before the clock starts.
# Printed: median seconds, MB/s of the data in use on the volume before the change, peak
# memory, and the median of the paired ratios ours / fatresize (below 1: ours is faster), with
# the load average.
#
#   bench/fat_resize_vs_fatresize.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
PART_CYLINDERS=${PART_CYLINDERS:-326}     # 326 x 16065 sectors: 2.50 GiB
FAT16_CYLINDERS=${FAT16_CYLINDERS:-248}   # 1.90 GiB: under 65525 clusters of 32K
SHRINK_PERCENT=${SHRINK_PERCENT:-70}
GROW_PERCENT=${GROW_PERCENT:-130}
FILES=${FILES:-20000}
DIRS=${DIRS:-250}
FILL_MB=${FILL_MB:-1000}
RUNS=${RUNS:-3}
CYL=16065
TIME=/usr/bin/time
export MTOOLS_SKIP_CHECK=1

[ -x "$KVCTL" ] || { echo "fat_resize_vs_fatresize: no test driver at $KVCTL" >&2; exit 1; }
[ -x "$TIME" ] || { echo "fat_resize_vs_fatresize: $TIME is missing (package \"time\")" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fat_resize_vs_fatresize.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/fat_bench_lib.sh"

start=$CYL
count=$((PART_CYLINDERS * CYL))
# near PERCENT: the sectors of about PERCENT of the partition's cylinders (see above).
near() {
  local c=$((PART_CYLINDERS * $1 / 100))
  while (((start + c * CYL) * 512 % 1000000 >= 400000)); do c=$((c + 1)); done
  echo $((c * CYL))
}
shrunk=$(near "$SHRINK_PERCENT")
grown=$(near "$GROW_PERCENT")
count16=$((FAT16_CYLINDERS * CYL))

# image NAME CYLINDERS TYPE SECTORS: an image of that many cylinders with the FAT12 volume in
# the first and the measured partition, of that type and size, after it (still empty).
image() {
  local img="$work/$1.img"
  truncate -s $(($2 * CYL * 512)) "$img"
  printf 'start=63, size=%d, type=1\nstart=%d, size=%d, type=%s\n' $((CYL - 63)) "$start" "$4" "$3" |
    sfdisk -q "$img"
  truncate -s $(((CYL - 63) * 512)) "$work/c.img"
  mkfs.fat -F 12 "$work/c.img" > /dev/null
  dd if="$work/c.img" of="$img" bs=512 seek=63 conv=notrunc status=none
  rm -f "$work/c.img"
}

put() {   # put FILE IMAGE: the file becomes the measured partition's contents
  dd if="$1" of="$2" bs=1M seek=$((start * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
}

# The files: FILES of sizes spread evenly on a log scale, FILL_MB in all, in DIRS directories.
tree "$work/tree" "$FILES" "$DIRS" $((FILL_MB * 1000000))
dir_count=$(find "$work/tree" -mindepth 1 -type d | wc -l)

# FAT32: the filler takes the lower part of the volume so that the files end at about 90% of
# it; deleting it leaves them there.
truncate -s $((count * 512)) "$work/part.img"
mkfs.fat -F 32 -s 8 -h "$start" "$work/part.img" > /dev/null
filler=$((count * 512 * 9 / 10 - FILL_MB * 1000000 * 11 / 10))
[ "$filler" -gt 0 ] || filler=0
mkdir -p "$work/filler"
truncate -s "$filler" "$work/filler/FILLER.BIN"
mcopy -i "$work/part.img" "$work/filler/FILLER.BIN" ::/
mcopy -s -i "$work/part.img" "$work/tree"/* ::/
mdel -i "$work/part.img" ::/FILLER.BIN
rm -rf "$work/filler"
image fat32 $((grown / CYL + 2)) b "$count"
put "$work/part.img" "$work/fat32.img"

# FAT16 with 32K clusters, the same files.
truncate -s $((count16 * 512)) "$work/part.img"
mkfs.fat -F 16 -s 64 -h "$start" "$work/part.img" > /dev/null
mcopy -s -i "$work/part.img" "$work/tree"/* ::/
image fat16 $((FAT16_CYLINDERS + 2)) 6 "$count16"
put "$work/part.img" "$work/fat16.img"
rm -rf "$work/part.img" "$work/tree"

inspect() { inspect_layout "$@"; }
in_use() { used_bytes "$@"; }
SPARSE=always

# row LABEL BYTES SECONDS KIB: one side's figures, or FAILED.
row() {
  if [ -n "$FAILED" ]; then
    printf '    %-34s FAILED: %s\n' "$1" "$FAILED"
    return
  fi
  awk -v l="$1" -v s="$3" -v k="$4" -v b="$2" \
    'BEGIN { printf "    %-34s %6.2f s %8.1f MB/s %7.1f MiB peak\n", l, s, b / 1e6 / (s > 0 ? s : 0.01), k / 1024 }'
}

gib() { awk -v s="$1" 'BEGIN { printf "%.2f GiB", s * 512 / 1073741824 }'; }

failures=0
run="$work/run.img"
used32=$(in_use "$work/fat32.img")
used16=$(in_use "$work/fat16.img")

# fatresize on the image file itself; why not, when it cannot.
theirs=""
if ! command -v fatresize > /dev/null; then
  theirs="fatresize is not installed (package \"fatresize\")"
elif ! fatresize -i -n 2 "$work/fat32.img" > "$work/out" 2>&1; then
  theirs="fatresize cannot read the image: $(tail -n 2 "$work/out" | tr '\n' ' ')"
fi

echo "fat_resize_vs_fatresize: FAT32 of $(gib "$count") with $((used32 / 1000000)) MB in use" \
  "($FILES files in $dir_count directories), FAT16 of $(gib "$count16") with the same files;" \
  "$RUNS runs in pairs of alternating order"
[ -z "$theirs" ] || echo "  fatresize not measured: $theirs"

# Our runs end with a sync of the image, since fatresize syncs after each of its writes: both
# clocks stop with the result on disk.
ours=(sh -c '"$@" && sync "$0"' "$run" "$KVCTL" --disk "$run" resize 0 "$start")
fatresize=(fatresize -f -q -n 2 "$run" -s)
# mb_end SECTORS: the size in bytes that ends on the whole megabyte at or below their end.
mb_end() { echo $(((start + $1) * 512 / 1000000 * 1000000 - start * 512)); }

# size_change NAME SECTORS: the fat32 partition to that size, ours and fatresize's in pairs;
# remembers the ratio's line for the end.
ratios=()
size_change() {
  OURS=("$work/fat32.img" "$2" 4096 32 - "${ours[@]}" --size "$2")
  if [ -n "$theirs" ]; then
    solo "${OURS[@]}"
    row "$1 to $(gib "$2"): ours" "$used32" "$OURS_S" "$OURS_KIB"
    return 0
  fi
  THEIRS=("$work/fat32.img" "$2" 4096 32 - "${fatresize[@]}" "$(mb_end "$2")")
  paired
  row "$1 to $(gib "$2"): ours" "$used32" "$OURS_S" "$OURS_KIB"
  [ -n "$FAILED" ] || row "$1: fatresize" "$used32" "$THEIRS_S" "$THEIRS_KIB"
  ratios+=("$1: ours / fatresize" "$RATIO")
}

size_change shrink "$shrunk"
size_change grow "$grown"
solo "$work/fat32.img" "$count" 16384 32 - "${ours[@]}" --cluster 16384
row "FAT32 clusters 4K -> 16K: ours" "$used32" "$OURS_S" "$OURS_KIB"
solo "$work/fat16.img" "$count16" 4096 32 - "${ours[@]}" --type fat32 --cluster 4096
row "FAT16 32K -> FAT32 4K: ours" "$used16" "$OURS_S" "$OURS_KIB"

echo "  ratios (load $(load)):"
for ((i = 0; i < ${#ratios[@]}; i += 2)); do ratio "${ratios[@]:i:2}" 1.0; done
[ "$failures" -eq 0 ] || { echo "fat_resize_vs_fatresize: $failures FAILED" >&2; exit 1; }

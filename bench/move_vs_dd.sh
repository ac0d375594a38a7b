#!/usr/bin/env bash
# Times our partition move and copy on a sparse image against dd and sfdisk doing the same.
#
# Two images (255 heads, 63 sectors per track), each with a small FAT12 volume and a partition
# of PART_CYLINDERS cylinders (>= 1 GiB):
#   fat32   a FAT32 volume filled with FILL_MB of random files by mcopy: we carry what is in
#           use, dd and sfdisk carry every sector;
#   raw     random data in a partition of a type the engine has no file system for ("/MUP"):
#           every sector is carried, after the surface test of both places that such a move
#           makes first (the worst case).
# Each tool works on its own fresh copy of the same image, RUNS times; the fastest run counts.
#   move: the partition up by MOVE_CYLINDERS cylinders (the two places overlap); dd bs=5M
#         conv=notrunc of the same bytes; sfdisk --move-data to the same start;
#   copy: the partition into the free space after it; dd of the same bytes.
# Printed: seconds, MB/s of the partition's size, peak memory, and the throughput of each of
# ours divided by the other tool's (1 or more: ours is as fast or faster).
#
#   bench/move_vs_dd.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
PART_CYLINDERS=${PART_CYLINDERS:-134}     # 134 x 16065 sectors: 1.03 GiB
MOVE_CYLINDERS=${MOVE_CYLINDERS:-20}
FILL_MB=${FILL_MB:-900}
RUNS=${RUNS:-3}
CYL=16065
TIME=/usr/bin/time

[ -x "$KVCTL" ] || { echo "move_vs_dd: no test driver at $KVCTL" >&2; exit 1; }
[ -x "$TIME" ] || { echo "move_vs_dd: $TIME is missing (package \"time\")" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/move_vs_dd.XXXXXX")
trap 'rm -rf "$work"' EXIT

start=$CYL
count=$((PART_CYLINDERS * CYL))
moved=$((start + MOVE_CYLINDERS * CYL))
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
}

put() {   # put FILE IMAGE: the file becomes the big partition's contents
  dd if="$1" of="$2" bs=1M seek=$((start * 512)) oflag=seek_bytes conv=notrunc status=none
}

partition_hash() {   # partition_hash IMAGE START
  dd if="$1" bs=1M skip=$(($2 * 512)) count="$bytes" iflag=skip_bytes,count_bytes status=none | sha256sum
}

image fat32 c
truncate -s "$bytes" "$work/part.img"
mkfs.fat -F 32 -h "$start" "$work/part.img" > /dev/null
mkdir -p "$work/fill"
for ((i = 1; i * 100 <= FILL_MB; i++)); do head -c 100000000 /dev/urandom > "$work/fill/F$i.BIN"; done
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/part.img" "$work/fill"/* ::/
rm -rf "$work/fill"
put "$work/part.img" "$work/fat32.img"
image raw da
head -c "$bytes" /dev/urandom > "$work/part.img"
put "$work/part.img" "$work/raw.img"
rm -f "$work/part.img"

# best IMAGE COMMAND...: the fastest of RUNS runs, each on a fresh copy of the image at
# $work/run.img; sets BEST (seconds) and PEAK (KiB of that run).
best() {
  local pristine=$1
  shift
  BEST="" PEAK=""
  for ((r = 0; r < RUNS; r++)); do
    rm -f "$work/run.img"
    cp --sparse=always "$pristine" "$work/run.img"
    sync "$work/run.img"
    "$TIME" -f '%e %M' -o "$work/time" "$@" > "$work/out" 2> "$work/err" || {
      echo "move_vs_dd: failed: $*" >&2
      cat "$work/out" "$work/err" >&2
      exit 1
    }
    local s k
    read -r s k < "$work/time"
    if [ -z "$BEST" ] || awk -v a="$s" -v b="$BEST" 'BEGIN { exit !(a < b) }'; then
      BEST=$s PEAK=$k
    fi
  done
}

row() {   # row LABEL SECONDS KIB
  awk -v l="$1" -v s="$2" -v k="$3" -v b="$bytes" \
    'BEGIN { printf "    %-26s %6.2f s %8.1f MB/s %7.1f MiB peak\n", l, s, b / 1e6 / (s > 0 ? s : 0.01), k / 1024 }'
}

ratio() {   # ratio LABEL OURS THEIRS: our throughput / theirs
  awk -v l="$1" -v o="$2" -v t="$3" 'BEGIN { printf "    %-40s %6.2f\n", l, (o > 0 ? t / o : 0) }'
}

run="$work/run.img"
# The dd command that carries the partition's bytes to a sector of the run image.
dd_to=(dd if="$run" of="$run" bs=5M conv=notrunc status=none "iflag=skip_bytes,count_bytes"
       oflag=seek_bytes skip=$((start * 512)) count="$bytes")

echo "move_vs_dd: partitions of $((bytes / 1048576)) MiB moved $MOVE_CYLINDERS cylinders up" \
  "and copied; fastest of $RUNS runs"
for kind in fat32 raw; do
  pristine="$work/$kind.img"
  switches=""
  [ "$kind" = raw ] && switches=/MUP
  want=$(partition_hash "$pristine" "$start")

  best "$pristine" "$KVCTL" --disk "$run" --switches "$switches" move 0 "$start" "$moved"
  [ "$(partition_hash "$run" "$moved")" = "$want" ] || [ "$kind" = fat32 ] ||
    { echo "move_vs_dd: our move lost data" >&2; exit 1; }
  if [ "$kind" = fat32 ]; then
    dd if="$run" of="$work/check.img" bs=1M skip=$((moved * 512)) count="$bytes" \
      iflag=skip_bytes,count_bytes status=none
    fsck.fat -n "$work/check.img" > /dev/null || { echo "move_vs_dd: FAT32 not clean" >&2; exit 1; }
  fi
  ours_move=$BEST ours_move_kb=$PEAK
  best "$pristine" "${dd_to[@]}" seek=$((moved * 512))
  dd_move=$BEST dd_move_kb=$PEAK
  best "$pristine" sh -c "echo 'start=$moved' | sfdisk -q --no-reread --move-data='$work/sfdisk.log' -N 2 '$run'"
  [ "$(partition_hash "$run" "$moved")" = "$want" ] || { echo "move_vs_dd: sfdisk lost data" >&2; exit 1; }
  sf_move=$BEST sf_move_kb=$PEAK
  best "$pristine" "$KVCTL" --disk "$run" --switches "$switches" copy 0 "$start" 0 \
    "$((start + count))" $((copyto - start - count))
  ours_copy=$BEST ours_copy_kb=$PEAK
  best "$pristine" "${dd_to[@]}" seek=$((copyto * 512))
  dd_copy=$BEST dd_copy_kb=$PEAK

  echo "  $kind:"
  row "move: ours" "$ours_move" "$ours_move_kb"
  row "move: dd bs=5M" "$dd_move" "$dd_move_kb"
  row "move: sfdisk --move-data" "$sf_move" "$sf_move_kb"
  row "copy: ours" "$ours_copy" "$ours_copy_kb"
  row "copy: dd bs=5M" "$dd_copy" "$dd_copy_kb"
  ratio "move: our throughput / dd's" "$ours_move" "$dd_move"
  ratio "move: our throughput / sfdisk's" "$ours_move" "$sf_move"
  ratio "copy: our throughput / dd's" "$ours_copy" "$dd_copy"
done

#!/usr/bin/env bash
# Our partition move and copy on a sparse image beside dd and sfdisk doing the same.
#
# Two images (255 heads, 63 sectors per track), each with a small FAT12 volume and a partition
# of PART_CYLINDERS cylinders (>= 1 GiB):
#   fat32   a FAT32 volume filled with FILL_MB of random files by mcopy: we carry what is in
#           use, dd and sfdisk carry every sector;
#   raw     random data in a partition of a type the engine has no file system for ("/MUP"):
#           every sector is carried, after the surface test of both places that such a move
#           makes first (the worst case).
# Each side works on its own fresh copy of the same image, RUNS times interleaved; every side is
# a whole process timed to the end of a sync of its image:
#   move: the partition up by MOVE_CYLINDERS cylinders (the two places overlap); sfdisk
#         --move-data to the same start; dd bs=5M conv=notrunc of the partition's bytes to the
#         same place (the physical floor: with the places overlapping it is no move, and it is
#         not checked);
#   copy: the partition into the free space after it; dd of the same bytes.
# Every result of ours and sfdisk is checked: the raw partition by a hash of its bytes, the
# FAT32 volume by fsck.fat -n and a hash of every file.  Printed: median seconds, peak memory
# and the median of the paired ratios ours / tool (below 1: ours is faster), and the load
# average.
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
. "$(dirname "$0")/volume_bench_lib.sh"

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
(cd "$work/fill" && sha256sum F*.BIN) > "$work/sums"
MTOOLS_SKIP_CHECK=1 mcopy -i "$work/part.img" "$work/fill"/* ::/
rm -rf "$work/fill"
put "$work/part.img" "$work/fat32.img"
image raw da
head -c "$bytes" /dev/urandom > "$work/part.img"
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
  rm -f "$work/check.img"
  dd if="$run" of="$work/check.img" bs=1M skip=$(($2 * 512)) count="$bytes" \
    iflag=skip_bytes,count_bytes conv=sparse status=none
  fsck.fat -n "$work/check.img" > /dev/null || { echo "move_vs_dd: FAT32 not clean" >&2; return 1; }
  local hash name
  while read -r hash name; do
    [ "$(MTOOLS_SKIP_CHECK=1 mcopy -n -i "$work/check.img" "::/$name" - | sha256sum | cut -c1-64)" = "$hash" ] ||
      { echo "move_vs_dd: $name differs" >&2; return 1; }
  done < "$work/sums"
  rm -f "$work/check.img"
}

# The dd command that carries the partition's bytes to a sector of the run image.
dd_to=(dd if="$run" of="$run" bs=5M conv=notrunc status=none "iflag=skip_bytes,count_bytes"
       oflag=seek_bytes skip=$((start * 512)) count="$bytes")

failed=0
echo "move_vs_dd: partitions of $((bytes / 1048576)) MiB moved $MOVE_CYLINDERS cylinders up" \
  "and copied; $RUNS runs"
for kind in fat32 raw; do
  pristine="$work/$kind.img"
  switches=""
  [ "$kind" = raw ] && switches=/MUP
  want=$(partition_hash "$pristine" "$start")
  : > "$work/results"
  for ((r = 0; r < RUNS; r++)); do
    fresh "$pristine"
    if o=$(timed "$run" "$KVCTL" --disk "$run" --switches "$switches" move 0 "$start" "$moved") &&
       whole "$kind" "$moved"; then :; else o=FAILED; failed=1; fi
    fresh "$pristine"
    if s=$(timed "$run" sh -c "echo 'start=$moved' | sfdisk -q --no-reread --move-data='$work/sfdisk.log' -N 2 '$run'") &&
       whole "$kind" "$moved"; then :; else s=FAILED; failed=1; fi
    rm -f "$work/sfdisk.log"
    fresh "$pristine"
    d=$(timed "$run" "${dd_to[@]}" seek=$((moved * 512))) || { d=FAILED; failed=1; }
    echo "move $o $s $d" >> "$work/results"
    fresh "$pristine"
    if o=$(timed "$run" "$KVCTL" --disk "$run" --switches "$switches" copy 0 "$start" 0 \
             "$((start + count))" $((copyto - start - count))) &&
       whole "$kind" "$copyto"; then :; else o=FAILED; failed=1; fi
    fresh "$pristine"
    if d=$(timed "$run" "${dd_to[@]}" seek=$((copyto * 512))) && whole "$kind" "$copyto"; then :
    else d=FAILED; failed=1; fi
    echo "copy $o $d" >> "$work/results"
  done
  echo "  $kind (load $(load)):"
  summary "$work/results" move "sfdisk --move-data" "dd floor"
  summary "$work/results" copy "dd"
done
exit $failed

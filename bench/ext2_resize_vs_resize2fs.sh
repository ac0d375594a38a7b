#!/usr/bin/env bash
# Our ext2 shrink, grow and move beside resize2fs, `sfdisk --move-data` and dd making the same
# change, each side on its own fresh copy of the same volume, at every size of SIZES_GIB (0.5,
# 1, 2 and 4 GiB by default).
#
# The volume: 4 KiB blocks, made by mke2fs -d from a filler alone (FILLER_PERCENT of the volume,
# so that it takes the low blocks), then FILES_PER_GIB files of random bytes per GiB
# (FILL_PERCENT of the volume in all) in DIRS_PER_GIB folders per GiB are written by debugfs
# after it and the filler is deleted: the files lie in the upper part, and the shrink to
# SHRINK_PERCENT of the cylinders must move what lies past the cut (printed, from the files'
# block lists).  The partition starts at the second cylinder of a sparse image (255 heads, 63
# sectors per track).
#   shrink  ours: kvctl resize of the partition; resize2fs -f of the partition's volume copied
#           into a file of its own, to the same number of blocks;
#   grow    from each side's shrunk volume back to the whole partition;
#           resize2fs is timed alone (-f), as it asks to be run, after e2fsck -f (-fn here,
#           on a copy of the same volume), and between two checks, as our resize runs
#           (the check before and the check after);
#   move    the partition up by MOVE_PERCENT of its size (the two places overlap): ours, sfdisk
#           --move-data, and the floor: the bytes in use, found where they lie (the volume's
#           bitmap), read and written in place once, and one sync (bench/floor.py; not a move,
#           not checked).
#
# Every side is a whole process timed to the end of a sync of its image, RUNS times, in pairs
# whose order alternates (ours first in even runs, the tool first in odd ones); peak memory from
# /usr/bin/time; from one more shrink and move of each under strace: the bytes written, divided
# by the bytes in use past the cut (shrink) or in the volume (move), the flushes (fdatasync,
# fsync, a sync_file_range that waits) and the write requests (those under 64 KiB).
# After every run e2fsck -fn accepts the result and dumpe2fs shows the block count asked for;
# after the first run of each side every file dumped by debugfs hashes as its source
# (CHECK_EVERY=1: after every run).  A run that fails is printed as FAILED and the script exits
# 1.  Printed per size: median seconds, peak KiB and the median of the paired ratios ours / tool
# (below 1: ours is faster), and the load average; with BENCH_TABLE set, the rows of the shrink
# and the move of each size go to that file too (make bench prints them).
#
#   bench/ext2_resize_vs_resize2fs.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
SIZES_GIB=${SIZES_GIB:-"0.5 1 2 4"}
FILES_PER_GIB=${FILES_PER_GIB:-2500}
DIRS_PER_GIB=${DIRS_PER_GIB:-25}
FILL_PERCENT=${FILL_PERCENT:-45}
FILLER_PERCENT=${FILLER_PERCENT:-50}
SHRINK_PERCENT=${SHRINK_PERCENT:-60}
MOVE_PERCENT=${MOVE_PERCENT:-12}
RUNS=${RUNS:-3}
CHECK_EVERY=${CHECK_EVERY:-0}
CYL=16065
START=$CYL
TIME=/usr/bin/time
FS_NAME=ext2

for tool in resize2fs e2fsck dumpe2fs debugfs mke2fs sfdisk strace python3 "$TIME"; do
  command -v "$tool" > /dev/null || { echo "ext2_resize_vs_resize2fs: $tool is missing" >&2; exit 1; }
done
[ -x "$KVCTL" ] || { echo "ext2_resize_vs_resize2fs: no test driver at $KVCTL" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ext2_resize_vs_resize2fs.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/volume_bench_lib.sh"
failed=0
# resize2fs alone (-f: no check asked for), as it asks to be run (after e2fsck -f), and between
# the two checks our resize makes.
RESIZE_TOOLS=(resize2fs "e2fsck -fn + resize2fs" "e2fsck -fn + resize2fs + e2fsck -fn")

# build CYLINDERS FILES DIRS FILL_BYTES DISK_CYLINDERS: $work/pristine.img, the hashes of its
# files in $work/sums and their paths in $work/names.
build() {
  local cylinders=$1 files=$2 dirs=$3 fill=$4 disk=$5
  local count=$((cylinders * CYL))
  rm -rf "$work/filler" && mkdir -p "$work/filler"
  { yes filler || true; } | head -c $((count / 100 * FILLER_PERCENT * 512)) > "$work/filler/filler"
  files "$files" "$dirs" "$fill" 0
  { seq 0 $((dirs - 1)) | sed 's|^|mkdir /d|'
    sed 's|^/\(d[0-9]*\)/\(f[0-9]*\)$|cd /\1\nwrite '"$work"'/src/\1/\2 \2|' "$work/names"
    printf 'cd /\nrm /filler\n'; } > "$work/write.cmd"
  local vol=$work/vol.img
  rm -f "$vol" && truncate -s $((count * 512)) "$vol"
  mke2fs -q -F -t ext2 -O ^resize_inode,^dir_index,^ext_attr -b 4096 -i 16384 -m 0 -d "$work/filler" "$vol"
  debugfs -w -f "$work/write.cmd" "$vol" > /dev/null 2>&1
  accepted "$vol" $((count / 8)) 1 || { echo "ext2_resize_vs_resize2fs: the volume is not as made" >&2; exit 1; }
  rm -f "$work/pristine.img" && truncate -s $((disk * CYL * 512)) "$work/pristine.img"
  printf 'start=%d, size=%d, type=83\n' "$START" "$count" | sfdisk -q "$work/pristine.img"
  dd if="$vol" of="$work/pristine.img" bs=1M seek=$((START * 512)) oflag=seek_bytes conv=notrunc,sparse status=none
  rm -rf "$vol" "$work/src" "$work/filler" "$work/write.cmd"
}

# past VOLUME BLOCK: bytes of the files' blocks from that block on.
past() {
  sed 's/^/blocks /' "$work/names" | debugfs -f - "$1" 2> /dev/null |
    awk -v first="$2" '!/^debugfs/ { for (i = 1; i <= NF; i++) if ($i + 0 >= first) n++ } END { printf "%.0f", n * 4096 }'
}

# in_use VOLUME: the runs of the blocks in use (bench/floor.py) in $work/runs; prints their bytes.
in_use() {
  local blocks
  blocks=$(dumpe2fs -h "$1" 2> /dev/null | sed -n 's/^Block count: *//p')
  dumpe2fs "$1" 2> /dev/null | python3 "$FLOOR" runs-ext2 4096 "$blocks" > "$work/runs"
  python3 "$FLOOR" sum "$work/runs"
}

# accepted VOLUME BLOCKS [HASH]: e2fsck -fn takes the volume and it has that many blocks; with
# HASH every file dumped by debugfs hashes as its source.
accepted() {
  e2fsck -fn "$1" > "$work/info" 2>&1 || { cat "$work/info" >&2; return 1; }
  local blocks
  blocks=$(dumpe2fs -h "$1" 2> /dev/null | sed -n 's/^Block count: *//p')
  [ "$blocks" = "$2" ] || { echo "$blocks blocks, not $2" >&2; return 1; }
  [ -z "${3:-}" ] && return 0
  rm -rf "$work/dump" && mkdir "$work/dump"
  debugfs -R "rdump / $work/dump" "$1" > /dev/null 2>&1
  (cd "$work/dump" && sha256sum --quiet -c "$work/sums") >&2 || { rm -rf "$work/dump"; return 1; }
  rm -rf "$work/dump"
}

# resized_accepted VOLUME SECTORS HASH: our resized volume is accepted whole.
resized_accepted() { accepted "$1" $(($2 / 8)) "$3"; }

# tool_row OP SECTORS HASH: resize2fs's columns of a row: alone on $work/theirs.vol; after
# e2fsck -fn, as it asks to be run; and between two e2fsck -fn, as our resize checks the volume
# before and after it; the last two each on a copy of the volume as it was before.
tool_row() {
  local op=$1 size=$2 hash=$3 blocks=$(($2 / 8)) t c a
  if [ "$op" = shrink ]; then
    part "$work/pristine.img" "$START" "$count" "$work/checked.vol" > /dev/null
  else
    cp --sparse=always "$work/theirs.vol" "$work/checked.vol"
    truncate -s $((count * 512)) "$work/checked.vol" "$work/theirs.vol"
  fi
  cp --sparse=always "$work/checked.vol" "$work/twice.vol"
  if t=$(timed "$work/theirs.vol" resize2fs -f "$work/theirs.vol" "$blocks") &&
     truncate -s $((size * 512)) "$work/theirs.vol" && accepted "$work/theirs.vol" "$blocks" "$hash"; then :
  else t=FAILED; fi
  if c=$(timed "$work/checked.vol" sh -c "e2fsck -fn $work/checked.vol && resize2fs -f $work/checked.vol $blocks") &&
     truncate -s $((size * 512)) "$work/checked.vol" && accepted "$work/checked.vol" "$blocks"; then :
  else c=FAILED; fi
  if a=$(timed "$work/twice.vol" sh -c "e2fsck -fn $work/twice.vol && resize2fs -f $work/twice.vol $blocks && e2fsck -fn $work/twice.vol") &&
     truncate -s $((size * 512)) "$work/twice.vol" && accepted "$work/twice.vol" "$blocks"; then :
  else a=FAILED; fi
  rm -f "$work/checked.vol" "$work/twice.vol"
  echo "$t $c $a"
}

# moved_accepted IMAGE TO HASH: the volume moved to TO is accepted whole.
moved_accepted() { accepted "$(part "$1" "$2" "$count")" $((count / 8)) "$3"; }

# bench NAME CYLINDERS FILES DIRS FILL_BYTES
bench() {
  local name=$1 cylinders=$2
  local count=$((cylinders * CYL))
  local shrunk=$((cylinders * SHRINK_PERCENT / 100 * CYL))
  local to=$((START + count * MOVE_PERCENT / 100 / CYL * CYL))
  build "$cylinders" "$3" "$4" "$5" $((cylinders * (100 + MOVE_PERCENT) / 100 + 3))
  local vol moved used
  vol=$(part "$work/pristine.img" "$START" "$count")
  moved=$(past "$vol" $((shrunk / 8)))
  used=$(in_use "$vol")
  resize_runs "$START" "$count" "$shrunk" "$to" "$work/runs"
  report "$name" resize2fs "$count" "$shrunk" "$START" "$to" "$3" "$used" "$moved" resize2fs -f "$work/theirs.vol" $((shrunk / 8))
}

for gib in $SIZES_GIB; do
  cylinders=$(awk -v g="$gib" 'BEGIN { printf "%d", g * 2097152 / 16065 + 1 }')
  count=$((cylinders * CYL))
  bench "$gib GiB" "$cylinders" "$(awk -v g="$gib" -v f="$FILES_PER_GIB" 'BEGIN { printf "%d", g * f }')" \
    "$(awk -v g="$gib" -v f="$DIRS_PER_GIB" 'BEGIN { d = int(g * f); printf "%d", d < 1 ? 1 : d }')" \
    $((count / 100 * FILL_PERCENT * 512))
done
exit $failed

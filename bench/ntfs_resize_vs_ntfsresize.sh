#!/usr/bin/env bash
# Our NTFS shrink, grow and move beside ntfsresize, `sfdisk --move-data` and dd making the same
# change, each side on its own fresh copy of the same volume, at every size of SIZES_GIB (0.5,
# 1, 2 and 4 GiB by default).
#
# The volume: mkntfs (4 KiB clusters) from sector 63 of a sparse image (255 heads, 63 sectors
# per track), filled through an ntfs-3g mount (ntfscp file by file where FUSE is not at hand)
# and then converted to the record layout the engine reads (the NTFS fixture's "convert").  A
# filler of FILLER_PERCENT of the volume is allocated first, then FILES_PER_GIB files of random
# bytes per GiB (FILL_PERCENT of the volume in all) in DIRS_PER_GIB folders per GiB are copied
# in and the filler is cut to nothing: the files lie above it, and the shrink to SHRINK_PERCENT
# of the cylinders must move what lies past the cut (printed, from the volume bitmap).  LARGE=1
# (the default) adds a 2 GiB volume of 16 files of 64 MiB.
#   shrink  ours: kvctl resize of the partition; ntfsresize of the partition's volume copied
#           into a file of its own, to the same size, alone and followed by its own check of
#           the result (--info), as our resize checks the volume after it (ntfsresize checks
#           it before by itself);
#   grow    from each side's shrunk volume back to the whole partition;
#   move    the partition up by MOVE_PERCENT of its size (the two places overlap): ours, sfdisk
#           --move-data, and the floor: the bytes in use, found where they lie (the volume
#           bitmap), read and written in place once, and one sync (bench/floor.py; not a move,
#           not checked).
#
# Every side is a whole process timed to the end of a sync of its image, RUNS times, in pairs
# whose order alternates (ours first in even runs, the tool first in odd ones); peak memory from
# /usr/bin/time; from one more shrink and move of each under strace: the bytes written, divided
# by the bytes in use past the cut (shrink) or in the volume (move), the flushes (fdatasync,
# fsync, a sync_file_range that waits) and the write requests (those under 64 KiB).
# After every run ntfsresize --info -f and ntfsfix -n accept the result; after the first run of
# each side every file hashes as its source (read through a read-only ntfs-3g mount, or by
# ntfscat; CHECK_EVERY=1: after every run).  A run that fails is printed as FAILED and the
# script exits 1.  Printed per size: median seconds, peak KiB and the median of the paired
# ratios ours / tool (below 1: ours is faster), and the load average; with BENCH_TABLE set, the
# rows of the shrink and the move of each size go to that file too (make bench prints them).
#
#   bench/ntfs_resize_vs_ntfsresize.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
SIZES_GIB=${SIZES_GIB:-"0.5 1 2 4"}
FILES_PER_GIB=${FILES_PER_GIB:-2500}
DIRS_PER_GIB=${DIRS_PER_GIB:-25}
FILL_PERCENT=${FILL_PERCENT:-45}
FILLER_PERCENT=${FILLER_PERCENT:-50}
SHRINK_PERCENT=${SHRINK_PERCENT:-60}
MOVE_PERCENT=${MOVE_PERCENT:-12}
LARGE=${LARGE:-1}
RUNS=${RUNS:-3}
CHECK_EVERY=${CHECK_EVERY:-0}
CYL=16065
START=63
TIME=/usr/bin/time
FS_NAME=NTFS
SCRIPT=$(dirname "$0")/../tests/fixtures/ntfs/ntfs_fixture.py

for tool in ntfsresize ntfsfix ntfscat ntfscp ntfsfallocate ntfstruncate ntfsls sfdisk strace python3 "$TIME"; do
  command -v "$tool" > /dev/null || { echo "ntfs_resize_vs_ntfsresize: $tool is missing" >&2; exit 1; }
done
[ -x "$KVCTL" ] || { echo "ntfs_resize_vs_ntfsresize: no test driver at $KVCTL" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ntfs_resize_vs_ntfsresize.XXXXXX")
mounted=""
trap '[ -z "$mounted" ] || umount "$mounted" 2> /dev/null; rm -rf "$work"' EXIT
. "$(dirname "$0")/volume_bench_lib.sh"
failed=0
RESIZE_TOOLS=(ntfsresize "ntfsresize + ntfsresize --info")

# mount_ntfs VOLUME [OPTIONS]: the volume mounted by ntfs-3g on $work/mnt; status 1 when FUSE is
# not at hand.
mount_ntfs() {
  command -v ntfs-3g > /dev/null || return 1
  mkdir -p "$work/mnt"
  ntfs-3g ${2:+-o "$2"} "$1" "$work/mnt" > /dev/null 2>&1 || return 1
  mounted=$work/mnt
}

unmount_ntfs() {
  umount "$work/mnt"
  mounted=""
}

# build CYLINDERS FILES DIRS FILL_BYTES FILLER_PERCENT SAME DISK_CYLINDERS: $work/pristine.img,
# the hashes of its files in $work/sums and their paths in $work/names.
build() {
  local cylinders=$1 fill=$4 filler=$5 disk=$7
  local count=$((cylinders * CYL - START))
  local vol=$work/vol.img
  files "$2" "$3" "$fill" "$6"
  python3 "$SCRIPT" make "$vol" $(((count + 2047) / 2048)) 4096 --sectors "$count" --raw
  : > "$work/empty"
  ntfscp -f "$vol" "$work/empty" filler > /dev/null 2>&1
  ntfsfallocate -f -l $((count / 100 * filler * 512)) "$vol" filler > /dev/null 2>&1
  if mount_ntfs "$vol"; then
    cp -r "$work/src/." "$work/mnt/"
    unmount_ntfs
  else
    local d name
    for d in "$work/src"/*; do ntfscp -f "$vol" "$work/empty" "${d##*/}" > /dev/null 2>&1; done
    while read -r name; do
      ntfscp -f "$vol" "$work/src$name" "${name#/}" > /dev/null 2>&1
    done < "$work/names"
  fi
  ntfstruncate -f "$vol" "$(ntfsls -f -i "$vol" | awk '$2 == "filler" { print $1 }')" 0 > /dev/null 2>&1
  python3 "$SCRIPT" convert "$vol"
  python3 "$SCRIPT" wrap "$vol" "$work/pristine.img" "$START" 7 $((disk * CYL))
  rm -rf "$vol" "$work/src" "$work/empty"
  accepted "$(part "$work/pristine.img" "$START" "$count")" 1 ||
    { echo "ntfs_resize_vs_ntfsresize: the volume is not as made" >&2; exit 1; }
}

# past VOLUME CLUSTER: bytes in use from that cluster on (by the volume bitmap).
past() {
  ntfscat -f -i 6 "$1" 2> /dev/null | python3 -c '
import sys
bits, first = sys.stdin.buffer.read(), int(sys.argv[1])
print(4096 * sum(bin(b).count("1") for b in bits[(first + 7) // 8:])
      + 4096 * sum(1 for c in range(first, (first + 7) // 8 * 8) if bits[c // 8] >> (c % 8) & 1))' "$2"
}

# accepted VOLUME [HASH]: the outside tools take the volume; with HASH every file hashes as
# its source.
accepted() {
  ntfsresize --info -f "$1" > "$work/info" 2>&1 || { cat "$work/info" >&2; return 1; }
  ntfsfix -n "$1" > "$work/info" 2>&1 || { cat "$work/info" >&2; return 1; }
  [ -z "${2:-}" ] && return 0
  if mount_ntfs "$1" ro; then
    local status=0
    (cd "$work/mnt" && sha256sum --quiet -c "$work/sums") >&2 || status=1
    unmount_ntfs
    return $status
  fi
  local hash name bad=0
  while read -r hash name; do
    [ "$(ntfscat -f "$1" "$name" 2> /dev/null | sha256sum | cut -c1-64)" = "$hash" ] || bad=$((bad + 1))
  done < "$work/sums"
  [ "$bad" = 0 ] || { echo "$bad files differ" >&2; return 1; }
}

# resized_accepted VOLUME SECTORS HASH: our resized volume is accepted whole.
resized_accepted() { accepted "$1" "$3"; }

# tool_row OP SECTORS HASH: ntfsresize's columns of a row: alone on $work/theirs.vol, then
# followed by its own check of the result (ntfsresize --info), as our resize checks the volume
# after it, on a copy of the volume as it was before.
tool_row() {
  local op=$1 size=$2 hash=$3 t c
  if [ "$op" = shrink ]; then
    part "$work/pristine.img" "$START" "$count" "$work/checked.vol" > /dev/null
  else
    cp --sparse=always "$work/theirs.vol" "$work/checked.vol"
    truncate -s $((size * 512)) "$work/theirs.vol" "$work/checked.vol"
  fi
  if t=$(timed "$work/theirs.vol" ntfsresize -f -f -s $((size * 512)) "$work/theirs.vol") &&
     truncate -s $((size * 512)) "$work/theirs.vol" && accepted "$work/theirs.vol" "$hash"; then :
  else t=FAILED; fi
  if c=$(timed "$work/checked.vol" sh -c "ntfsresize -f -f -s $((size * 512)) $work/checked.vol && ntfsresize --info -f $work/checked.vol") &&
     truncate -s $((size * 512)) "$work/checked.vol" && accepted "$work/checked.vol"; then :
  else c=FAILED; fi
  rm -f "$work/checked.vol"
  echo "$t $c"
}

# moved_accepted IMAGE TO HASH: the volume moved to TO is accepted whole (its boot sectors
# name their new place first, which sfdisk does not write).
moved_accepted() {
  python3 "$SCRIPT" wrap "$(part "$1" "$2" "$count" "$work/moved.vol")" "$work/wrapped.img" "$2" 7 &&
    accepted "$(part "$work/wrapped.img" "$2" "$count")" "$3"
  local status=$?
  rm -f "$work/moved.vol" "$work/wrapped.img"
  return $status
}

# bench NAME CYLINDERS FILES DIRS FILL_BYTES FILLER_PERCENT SAME
bench() {
  local name=$1 cylinders=$2
  local count=$((cylinders * CYL - START))
  local shrunk=$((cylinders * SHRINK_PERCENT / 100 * CYL - START))
  local to=$((START + cylinders * MOVE_PERCENT / 100 * CYL))
  build "$cylinders" "$3" "$4" "$5" "$6" "$7" $((cylinders * (100 + MOVE_PERCENT) / 100 + 3))
  local vol moved used
  vol=$(part "$work/pristine.img" "$START" "$count")
  moved=$(past "$vol" $((shrunk / 8)))
  ntfscat -f -i 6 "$vol" > "$work/bitmap" 2> /dev/null
  python3 "$FLOOR" runs-bitmap "$work/bitmap" 4096 > "$work/runs"
  used=$(python3 "$FLOOR" sum "$work/runs")
  resize_runs "$START" "$count" "$shrunk" "$to" "$work/runs"
  report "$name" ntfsresize "$count" "$shrunk" "$START" "$to" "$3" "$used" "$moved" ntfsresize -f -f -s $((shrunk * 512)) "$work/theirs.vol"
}

for gib in $SIZES_GIB; do
  cylinders=$(awk -v g="$gib" 'BEGIN { printf "%d", g * 2097152 / 16065 + 1 }')
  count=$((cylinders * CYL - START))
  bench "$gib GiB" "$cylinders" "$(awk -v g="$gib" -v f="$FILES_PER_GIB" 'BEGIN { printf "%d", g * f }')" \
    "$(awk -v g="$gib" -v f="$DIRS_PER_GIB" 'BEGIN { d = int(g * f); printf "%d", d < 1 ? 1 : d }')" \
    $((count / 100 * FILL_PERCENT * 512)) "$FILLER_PERCENT" 0
done
# 16 files of 64 MiB in 2 GiB, above a filler of 40 %.
[ "$LARGE" = 1 ] && bench "16 large files" 262 16 1 $((16 * 64 * 1048576)) 40 1
exit $failed

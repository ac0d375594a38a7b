#!/usr/bin/env bash
# Times our ext2 shrink against resize2fs doing the same size change on a copy of the same
# volume.
#
# A sparse image (255 heads, 63 sectors per track) with one Linux partition from the second
# cylinder on, PART_CYLINDERS cylinders long, holding an ext2 volume of 4 KiB blocks made by
# mke2fs -d from FILES files of mixed sizes (FILL_MB in all) in DIRS directories, behind a
# filler file of FILLER_MB that debugfs then deletes: the data lies in the upper part of the
# volume, so a shrink must move it.
# Each run works on a fresh copy, RUNS times; the fastest run counts.  Ours shrinks the
# partition of the image (kvctl resize) to SHRINK_PERCENT of its cylinders; resize2fs shrinks
# the partition's volume, copied into a file of its own, to the same number of blocks.
# After every run e2fsck -fn must pass on the result and dumpe2fs must show the asked block
# count; a run that fails is reported as FAILED and the script exits 1.
# Printed: seconds, peak memory, and resize2fs's seconds divided by ours.
#
#   bench/ext2_resize_vs_resize2fs.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
PART_CYLINDERS=${PART_CYLINDERS:-131}     # 131 x 16065 sectors: 1.0 GiB
SHRINK_PERCENT=${SHRINK_PERCENT:-60}
FILES=${FILES:-6000}
DIRS=${DIRS:-60}
FILL_MB=${FILL_MB:-300}
FILLER_MB=${FILLER_MB:-400}
RUNS=${RUNS:-3}
CYL=16065
TIME=/usr/bin/time

[ -x "$KVCTL" ] || { echo "ext2_resize_vs_resize2fs: no test driver at $KVCTL" >&2; exit 1; }
[ -x "$TIME" ] || { echo "ext2_resize_vs_resize2fs: $TIME is missing (package \"time\")" >&2; exit 1; }
command -v resize2fs > /dev/null || { echo "ext2_resize_vs_resize2fs: resize2fs is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ext2_resize_vs_resize2fs.XXXXXX")
trap 'rm -rf "$work"' EXIT

start=$CYL
count=$((PART_CYLINDERS * CYL))
shrunk=$((PART_CYLINDERS * SHRINK_PERCENT / 100 * CYL))
blocks=$((shrunk / 8))

# The source tree: the filler first (by name), then the files.
tree="$work/tree"
mkdir -p "$tree"
{ yes filler || true; } | head -c $((FILLER_MB * 1048576)) > "$tree/0filler"   # not zeros: mke2fs -d leaves holes
per=$((FILL_MB * 1048576 / FILES))
for ((d = 0; d < DIRS; d++)); do mkdir -p "$tree/d$d"; done
for ((i = 0; i < FILES; i++)); do
  head -c $(((i * 7919) % (2 * per) + 1)) /dev/urandom > "$tree/d$((i % DIRS))/f$i"
done

pristine="$work/pristine.img"
truncate -s $(((PART_CYLINDERS + 2) * CYL * 512)) "$pristine"
printf 'start=%d, size=%d, type=83\n' "$start" "$count" | sfdisk -q "$pristine"
truncate -s $((count * 512)) "$work/vol.img"
mke2fs -q -F -t ext2 -O ^resize_inode,^dir_index,^ext_attr -b 4096 -d "$tree" "$work/vol.img"
debugfs -w -R "rm /0filler" "$work/vol.img" > /dev/null 2>&1
dd if="$work/vol.img" of="$pristine" bs=512 seek="$start" conv=notrunc,sparse status=none
rm -f "$work/vol.img"
rm -rf "$tree"

failed=0
# measure NAME COMMAND...: the command's seconds and peak memory, or FAILED.
measure() {
  local name=$1
  shift
  sync
  if ! "$TIME" -f '%e %M' -o "$work/time" "$@" > "$work/out" 2> "$work/err"; then
    echo "$name: FAILED"; cat "$work/err" >&2; failed=1; return 1
  fi
  sync
  read -r seconds memory < <(tail -n 1 "$work/time")
  echo "$seconds $memory"
}

# check FILE: e2fsck -fn passes and the block count is the asked one.
check() {
  e2fsck -fn "$1" > "$work/fsck" 2>&1 || { cat "$work/fsck" >&2; return 1; }
  [ "$(dumpe2fs -h "$1" 2>/dev/null | sed -n 's/^Block count: *//p')" = "$blocks" ]
}

best_ours=""
best_theirs=""
for ((run = 0; run < RUNS; run++)); do
  cp --sparse=always "$pristine" "$work/ours.img"
  dd if="$pristine" of="$work/theirs.img" bs=512 skip="$start" count="$count" conv=sparse status=none
  sync
  if r=$(measure ours "$KVCTL" --disk "$work/ours.img" resize 0 "$start" --size "$shrunk"); then
    dd if="$work/ours.img" of="$work/check.img" bs=512 skip="$start" count="$shrunk" status=none
    if check "$work/check.img"; then
      s=${r%% *}
      [ -z "$best_ours" ] || awk "BEGIN{exit !($s < ${best_ours%% *})}" && best_ours=$r
    else
      echo "ours: FAILED (e2fsck or block count)"; failed=1
    fi
  fi
  if r=$(measure resize2fs resize2fs -f "$work/theirs.img" "$blocks"); then
    if check "$work/theirs.img"; then
      s=${r%% *}
      [ -z "$best_theirs" ] || awk "BEGIN{exit !($s < ${best_theirs%% *})}" && best_theirs=$r
    else
      echo "resize2fs: FAILED (e2fsck or block count)"; failed=1
    fi
  fi
done

printf 'ext2 shrink of %d MiB to %d MiB, %d files:\n' $((count / 2048)) $((shrunk / 2048)) "$FILES"
[ -n "$best_ours" ] && printf '  ours       %8.2f s  %8d KiB peak\n' ${best_ours%% *} ${best_ours##* }
[ -n "$best_theirs" ] && printf '  resize2fs  %8.2f s  %8d KiB peak\n' ${best_theirs%% *} ${best_theirs##* }
if [ -n "$best_ours" ] && [ -n "$best_theirs" ]; then
  awk "BEGIN{o=${best_ours%% *}; t=${best_theirs%% *}; if (o < 0.01) o = 0.01; printf \"  ratio resize2fs / ours: %.2f\\n\", t / o}"
fi
exit $failed

#!/usr/bin/env bash
# Our HPFS shrink beside its floor: the bytes in use past the cut, found where they lie (the
# sectors the volume's structures own), read and written once in place, and one sync
# (bench/floor.py): the least any tool that moves them must do.  No outside tool resizes HPFS.
#
# The volume: a FAT16 volume of CYLINDERS cylinders (500 MiB) from the second cylinder of a
# sparse image (255 heads, 63 sectors per track; a small FAT12 volume in the first), a filler of
# FILLER_PERCENT of it copied in first, then FILES files of random bytes (FILL_PERCENT of the
# volume in all) in DIRS folders, and the filler deleted, so that the files lie in the upper
# part; converted to HPFS by our own conversion (kvctl convert).  The shrink to SHRUNK_CYLINDERS
# cylinders must move what lies past the cut.
# Each side works on its own fresh copy of the image, RUNS times, in pairs whose order
# alternates (ours first in even runs, the floor first in odd ones); every side is a whole
# process timed to the end of a sync of its image.  After each of our runs the independent
# reader (tests/tools/hpfs_reader.py) walks the volume without a fault and every file has its
# source's size and md5; the partition has the asked size.  A run that fails is printed as
# FAILED and the script exits 1.
# Printed: median seconds, peak memory and the median of the paired ratios ours / floor, the
# load average, and from one more shrink under strace: the bytes written per byte in use past
# the cut, the flushes (fdatasync, fsync, a sync_file_range that waits) and the write requests
# (those under 64 KiB).  With BENCH_TABLE set, the row goes to that file too (make bench prints it).
#
#   bench/hpfs_resize_vs_floor.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
CYLINDERS=${CYLINDERS:-64}                 # 64 x 16065 sectors: 502 MiB
SHRUNK_CYLINDERS=${SHRUNK_CYLINDERS:-40}
FILES=${FILES:-1250}
DIRS=${DIRS:-12}
FILL_PERCENT=${FILL_PERCENT:-45}
FILLER_PERCENT=${FILLER_PERCENT:-50}
RUNS=${RUNS:-3}
CYL=16065
START=$CYL
TIME=/usr/bin/time
READER=$(dirname "$0")/../tests/tools/hpfs_reader.py
export MTOOLS_SKIP_CHECK=1

for tool in sfdisk mkfs.fat mcopy mdel strace python3 "$TIME"; do
  command -v "$tool" > /dev/null || { echo "hpfs_resize_vs_floor: $tool is missing" >&2; exit 1; }
done
[ -x "$KVCTL" ] || { echo "hpfs_resize_vs_floor: no test driver at $KVCTL" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/hpfs_resize_vs_floor.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/volume_bench_lib.sh"

count=$((CYLINDERS * CYL))
shrunk=$((SHRUNK_CYLINDERS * CYL))

# The image: the FAT16 volume with its files (their sizes and md5 sums, paths in lower case, in
# $work/expected), converted to HPFS.
truncate -s $(((CYLINDERS + 2) * CYL * 512)) "$work/pristine.img"
printf 'start=63, size=%d, type=1\nstart=%d, size=%d, type=6\n' $((CYL - 63)) "$START" "$count" |
  sfdisk -q "$work/pristine.img"
mkfs.fat -F 12 --offset 63 "$work/pristine.img" $(((CYL - 63) / 2)) > /dev/null 2>&1
mkfs.fat -F 16 -h "$START" --offset "$START" "$work/pristine.img" $((count / 2)) > /dev/null 2>&1
volume="$work/pristine.img@@$((START * 512))"
mkdir -p "$work/filler"
truncate -s $((count * 512 / 100 * FILLER_PERCENT)) "$work/filler/FILLER.BIN"
mcopy -i "$volume" "$work/filler/FILLER.BIN" ::/
rm -rf "$work/filler"
files "$FILES" "$DIRS" $((count * 512 / 100 * FILL_PERCENT)) 0
mcopy -s -i "$volume" "$work/src"/* ::/
mdel -i "$volume" ::/FILLER.BIN
(cd "$work/src" && find . -type f -printf '%P %s\n' | while read -r name size; do
   echo "/$name $size $(md5sum < "$name" | cut -c1-32)"; done) | tr '[:upper:]' '[:lower:]' |
  sort > "$work/expected"
rm -rf "$work/src"
"$KVCTL" --disk "$work/pristine.img" convert 0 "$START" hpfs > "$work/convert" 2>&1 ||
  grep -q '"result":0' "$work/convert" ||
  { echo "hpfs_resize_vs_floor: the conversion failed: $(tail -c 300 "$work/convert")" >&2; exit 1; }

# accepted IMAGE SECTORS: the reader walks the volume at START without a fault, its files are
# the sources, and the partition has SECTORS sectors.
accepted() {
  local status=0
  python3 "$READER" "$1" --offset "$START" > "$work/reading" 2>&1 || status=$?
  if [ "$status" != 0 ]; then
    grep -m 3 FAULT "$work/reading" >&2
    return 1
  fi
  grep '^F ' "$work/reading" | cut -d' ' -f2- | tr '[:upper:]' '[:lower:]' | sort > "$work/found"
  cmp -s "$work/found" "$work/expected" ||
    { echo "hpfs_resize_vs_floor: the files differ from their sources" >&2; return 1; }
  local size
  size=$(sfdisk -d "$1" 2> /dev/null | awk -v s="$START" -F'[=,]' '$2 + 0 == s { print $4 + 0 }')
  [ "$size" = "$2" ] || { echo "hpfs_resize_vs_floor: the partition has $size sectors, not $2" >&2; return 1; }
}
accepted "$work/pristine.img" "$count" || { echo "hpfs_resize_vs_floor: the volume is not as made" >&2; exit 1; }

# The floor's runs: what the volume's structures own past the cut.
python3 "$READER" "$work/pristine.img" --offset "$START" --owned "$work/owned" > /dev/null
python3 "$FLOOR" runs-sectors "$work/owned" "$shrunk" > "$work/runs"
moved=$(python3 "$FLOOR" sum "$work/runs")

: > "$work/results"
for ((r = 0; r < RUNS; r++)); do
  sides=(ours floor)
  ours_first "$r" || sides=(floor ours)
  for s in "${sides[@]}"; do
    cp --sparse=always "$work/pristine.img" "$work/run.img"
    if [ "$s" = ours ]; then
      if o=$(timed "$work/run.img" "$KVCTL" --disk "$work/run.img" resize 0 "$START" --size "$shrunk") &&
         accepted "$work/run.img" "$shrunk"; then :; else o=FAILED; fi
    else
      f=$(timed "$work/run.img" python3 "$FLOOR" copy "$work/run.img" $((START * 512)) \
            $((START * 512)) "$work/runs") || f=FAILED
    fi
  done
  echo "shrink $o $f" >> "$work/results"
done
failed=0
grep -q FAILED "$work/results" && failed=1
cp --sparse=always "$work/pristine.img" "$work/run.img"
ours=$(traced "$KVCTL" --disk "$work/run.img" resize 0 "$START" --size "$shrunk")
rm -f "$work/run.img"

echo "hpfs_resize_vs_floor: HPFS of $((count / 2048)) MiB ($CYLINDERS cylinders) shrunk to" \
  "$SHRUNK_CYLINDERS cylinders; $FILES files, $FILL_PERCENT % in use, $((moved / 1048576)) MiB" \
  "past the cut; $RUNS runs in pairs of alternating order; load $(load)"
summary "$work/results" shrink "floor"
read -r bytes flushes writes small <<< "$ours"
awk -v b="$bytes" -v m="$moved" -v f="$flushes" -v w="$writes" -v s="$small" 'BEGIN {
  printf "  bytes written per byte in use past the cut: ours %.2f, floor 1.00; flushes: ours %d, floor 1; writes: ours %d (%d under 64 KiB)\n", b / (m > 0 ? m : 1), f, w, s }'
table_row "HPFS shrink $((count / 2048)) MiB, $CYLINDERS -> $SHRUNK_CYLINDERS cylinders" "-" "" \
  "${RATIOS[0]:-}" "$flushes" "$(awk -v b="$bytes" -v m="$moved" 'BEGIN { printf "%.2f", b / (m > 0 ? m : 1) }')" \
  "$PEAK_KIB"
exit $failed

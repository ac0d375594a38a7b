#!/usr/bin/env bash
# Times our NTFS shrink and grow against ntfsresize doing the same size change on a copy of
# the same volume.
#
# A sparse image (255 heads, 63 sectors per track) with one NTFS partition from sector 63,
# PART_CYLINDERS cylinders long (2 GiB by default), made by the NTFS test fixture (mkntfs,
# converted to the record layout the engine reads) with FILES files of FILL_MB in all; ntfscp
# places them behind $LogFile in the middle, so a shrink to SHRINK_PERCENT must move them.
# The grow goes back from the shrunk size to the full one.  Each run works on a fresh copy,
# RUNS times; the fastest run counts.  After every run ntfsresize --info -f must accept the
# result.  Printed: seconds of each and ntfsresize's seconds divided by ours.
#
#   bench/ntfs_resize_vs_ntfsresize.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
PART_CYLINDERS=${PART_CYLINDERS:-261}     # 261 x 16065 sectors: 2.0 GiB
SHRINK_PERCENT=${SHRINK_PERCENT:-60}
FILES=${FILES:-16}
FILL_MB=${FILL_MB:-1024}
RUNS=${RUNS:-2}
CYL=16065
START=63
SCRIPT=$(dirname "$0")/../tests/fixtures/ntfs/ntfs_fixture.py

[ -x "$KVCTL" ] || { echo "ntfs_resize_vs_ntfsresize: no test driver at $KVCTL" >&2; exit 1; }
command -v ntfsresize > /dev/null || { echo "ntfs_resize_vs_ntfsresize: ntfsresize is missing" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ntfs_resize_vs_ntfsresize.XXXXXX")
trap 'rm -rf "$work"' EXIT

count=$((PART_CYLINDERS * CYL - START))
shrunk=$((PART_CYLINDERS * SHRINK_PERCENT / 100 * CYL - START))
per=$((FILL_MB * 1048576 / FILES))
files=()
for ((i = 0; i < FILES; i++)); do files+=(--file "f$i.bin=$per:$i"); done
python3 "$SCRIPT" make "$work/vol.img" $(((count + 2047) / 2048)) 4096 --sectors "$count" "${files[@]}"
python3 "$SCRIPT" wrap "$work/vol.img" "$work/pristine.img" "$START" 7 $(((PART_CYLINDERS + 1) * CYL))
rm -f "$work/vol.img"

failed=0
# timed COMMAND...: the command's seconds, or FAILED.
timed() {
  local begin end
  sync
  begin=$(date +%s.%N)
  if ! "$@" > "$work/out" 2>&1; then
    echo FAILED; cat "$work/out" >&2; return 1
  fi
  sync
  end=$(date +%s.%N)
  awk "BEGIN{printf \"%.2f\", $end - $begin}"
}

# accepted FILE SECTORS: ntfsresize --info -f passes on the first SECTORS of the partition.
accepted() {
  dd if="$1" of="$work/check.vol" bs=512 skip="$START" count="$2" conv=sparse status=none
  ntfsresize --info -f "$work/check.vol" > "$work/info" 2>&1 || { cat "$work/info" >&2; return 1; }
}

declare -A best
keep() {   # keep NAME SECONDS
  if [ -z "${best[$1]:-}" ] || awk "BEGIN{exit !($2 < ${best[$1]})}"; then best[$1]=$2; fi
}

for ((run = 0; run < RUNS; run++)); do
  cp --sparse=always "$work/pristine.img" "$work/ours.img"
  dd if="$work/pristine.img" of="$work/theirs.vol" bs=512 skip="$START" count="$count" conv=sparse status=none
  if s=$(timed "$KVCTL" --disk "$work/ours.img" resize 0 "$START" --size "$shrunk") &&
     accepted "$work/ours.img" "$shrunk"; then keep ours-shrink "$s"; else failed=1; fi
  if s=$(timed "$KVCTL" --disk "$work/ours.img" resize 0 "$START" --size "$count") &&
     accepted "$work/ours.img" "$count"; then keep ours-grow "$s"; else failed=1; fi
  if s=$(timed ntfsresize -f -f -s $((shrunk * 512)) "$work/theirs.vol"); then
    keep theirs-shrink "$s"
  else failed=1; fi
  if s=$(timed ntfsresize -f -f -s $((count * 512)) "$work/theirs.vol"); then
    keep theirs-grow "$s"
  else failed=1; fi
done

printf 'NTFS resize of %d MiB to %d MiB and back, %d files of %d MiB in all:\n' \
  $((count / 2048)) $((shrunk / 2048)) "$FILES" "$FILL_MB"
for op in shrink grow; do
  o=${best[ours-$op]:-}
  t=${best[theirs-$op]:-}
  [ -n "$o" ] && printf '  %-6s ours        %8.2f s\n' "$op" "$o"
  [ -n "$t" ] && printf '  %-6s ntfsresize  %8.2f s\n' "$op" "$t"
  if [ -n "$o" ] && [ -n "$t" ]; then
    awk "BEGIN{o=$o; if (o < 0.01) o = 0.01; printf \"  %-6s ratio ntfsresize / ours: %.2f\\n\", \"$op\", $t / o}"
  fi
done
exit $failed

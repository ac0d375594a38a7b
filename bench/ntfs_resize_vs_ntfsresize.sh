#!/usr/bin/env bash
# Our NTFS shrink and grow beside ntfsresize making the same size change, each side on its own
# fresh copy of the same volume, at every size of SIZES_GIB (0.5, 1, 2 and 4 GiB by default).
#
# The volume: mkntfs (4 KiB clusters) from sector 63 of a sparse image (255 heads, 63 sectors
# per track), filled through ntfs-3g and then converted to the record layout the engine reads
# (the NTFS fixture's "convert").  A filler of FILLER_PERCENT of the volume is allocated first,
# then FILES_PER_GIB files of random bytes per GiB (FILL_PERCENT of the volume in all) are
# copied in and the filler is cut to nothing: the files lie above it, and the shrink to
# SHRINK_PERCENT of the cylinders must move what lies past the cut (printed).  LARGE=1 (the
# default) adds a 2 GiB volume of 16 files of 64 MiB.  The grow goes from the shrunk volume
# back to the whole partition.
#
# Both sides are whole processes, timed to the end of a sync of their image (ntfsresize syncs
# its writes; ours is synced by the script), RUNS times; peak memory from /usr/bin/time; bytes
# written (strace) in one more shrink of each, divided by the bytes in use past the cut (the
# least a shrink must move).  After every run ntfsresize --info -f and ntfsfix -n accept the
# result; after the first run of each side every file read back by ntfscat hashes as its
# source (CHECK_EVERY=1: after every run).  A run that fails is printed as FAILED and the
# script exits 1.  Printed per size: median seconds, peak KiB and the median of the paired
# ratios ours / ntfsresize (below 1: ours is faster).
#
#   bench/ntfs_resize_vs_ntfsresize.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
SIZES_GIB=${SIZES_GIB:-"0.5 1 2 4"}
FILES_PER_GIB=${FILES_PER_GIB:-1000}
FILL_PERCENT=${FILL_PERCENT:-45}
FILLER_PERCENT=${FILLER_PERCENT:-50}
SHRINK_PERCENT=${SHRINK_PERCENT:-60}
LARGE=${LARGE:-1}
RUNS=${RUNS:-3}
CHECK_EVERY=${CHECK_EVERY:-0}
CYL=16065
START=63
TIME=/usr/bin/time
SCRIPT=$(dirname "$0")/../tests/fixtures/ntfs/ntfs_fixture.py

for tool in ntfsresize ntfsfix ntfscat ntfscp ntfsfallocate ntfstruncate ntfsls strace "$TIME"; do
  command -v "$tool" > /dev/null || { echo "ntfs_resize_vs_ntfsresize: $tool is missing" >&2; exit 1; }
done
[ -x "$KVCTL" ] || { echo "ntfs_resize_vs_ntfsresize: no test driver at $KVCTL" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ntfs_resize_vs_ntfsresize.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

# build CYLINDERS FILES FILL_BYTES FILLER_PERCENT SAME: $work/pristine.img and the hashes of its
# files in $work/sums; the files are of one size with SAME=1, of sizes spread about it otherwise.
build() {
  local cylinders=$1 files=$2 fill=$3 filler=$4 same=$5
  local count=$((cylinders * CYL - START))
  local vol=$work/vol.img
  rm -rf "$work/src" && mkdir "$work/src"
  python3 "$SCRIPT" make "$vol" $(((count + 2047) / 2048)) 4096 --sectors "$count" --raw
  : > "$work/src/empty"
  ntfscp -f "$vol" "$work/src/empty" filler > /dev/null 2>&1
  ntfsfallocate -f -l $((count / 100 * filler * 512)) "$vol" filler > /dev/null 2>&1
  local per=$((fill / files)) i size
  : > "$work/sums"
  for ((i = 0; i < files; i++)); do
    if [ "$same" = 1 ]; then size=$per; else size=$((per / 2 + (i * 7919) % (per + 1))); fi
    head -c "$size" /dev/urandom > "$work/src/f"
    ntfscp -f "$vol" "$work/src/f" "f$i.bin" > /dev/null 2>&1
    echo "$(sha256sum < "$work/src/f" | cut -c1-64) f$i.bin" >> "$work/sums"
  done
  ntfstruncate -f "$vol" "$(ntfsls -f -i "$vol" | awk '$2 == "filler" { print $1 }')" 0 > /dev/null 2>&1
  python3 "$SCRIPT" convert "$vol"
  python3 "$SCRIPT" wrap "$vol" "$work/pristine.img" "$START" 7 $(((cylinders + 1) * CYL))
  rm -rf "$vol" "$work/src"
}

# past VOLUME CLUSTER: bytes in use from that cluster on (by the volume bitmap).
past() {
  ntfscat -f -i 6 "$1" 2> /dev/null | python3 -c '
import sys
bits, first = sys.stdin.buffer.read(), int(sys.argv[1])
print(4096 * sum(bin(b).count("1") for b in bits[(first + 7) // 8:])
      + 4096 * sum(1 for c in range(first, (first + 7) // 8 * 8) if bits[c // 8] >> (c % 8) & 1))' "$2"
}

# timed FILE COMMAND...: "seconds peak-KiB" of the command and a sync of FILE after it.
timed() {
  local file=$1
  shift
  sync
  if ! "$TIME" -f '%e %M' -o "$work/time" sh -c '"$@" > /dev/null 2>&1 && sync "'"$file"'"' timed "$@"; then
    echo FAILED; return 1
  fi
  tail -n 1 "$work/time"
}

# accepted VOLUME [HASH]: the outside tools take the volume; with HASH every file hashes as
# its source.
accepted() {
  ntfsresize --info -f "$1" > "$work/info" 2>&1 || { cat "$work/info" >&2; return 1; }
  ntfsfix -n "$1" > "$work/info" 2>&1 || { cat "$work/info" >&2; return 1; }
  [ -z "${2:-}" ] && return 0
  local hash name bad=0
  while read -r hash name; do
    [ "$(ntfscat -f "$1" "$name" 2> /dev/null | sha256sum | cut -c1-64)" = "$hash" ] || bad=$((bad + 1))
  done < "$work/sums"
  [ "$bad" = 0 ] || { echo "$bad files differ" >&2; return 1; }
}

# part IMAGE SECTORS: the partition of our image at that size in $work/part.vol.
part() {
  dd if="$1" of="$work/part.vol" bs=512 skip="$START" count="$2" conv=sparse status=none
  echo "$work/part.vol"
}

# written COMMAND...: bytes the command writes to files (strace).
written() {
  strace -f -qq -e trace=write,pwrite64,pwritev,pwritev2 -o "$work/trace" "$@" > /dev/null 2>&1
  awk '/(write|pwrite64|pwritev2?)\(([3-9]|[1-9][0-9]+),/ { if (match($0, /= [0-9]+$/)) b += substr($0, RSTART + 2) }
       END { printf "%d", b }' "$work/trace"
  rm -f "$work/trace"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# bench NAME CYLINDERS FILES FILL_BYTES FILLER_PERCENT SAME
bench() {
  local name=$1 cylinders=$2 files=$3 fill=$4
  local count=$((cylinders * CYL - START))
  local shrunk=$((cylinders * SHRINK_PERCENT / 100 * CYL - START))
  build "$cylinders" "$files" "$fill" "$5" "$6"
  local moved
  moved=$(past "$(part "$work/pristine.img" "$count")" $((shrunk / 8)))
  local run r o t hash
  : > "$work/results"
  for ((run = 0; run < RUNS; run++)); do
    hash=""
    { [ "$run" = 0 ] || [ "$CHECK_EVERY" = 1 ]; } && hash=1
    cp --sparse=always "$work/pristine.img" "$work/ours.img"
    dd if="$work/pristine.img" of="$work/theirs.vol" bs=512 skip="$START" count="$count" conv=sparse status=none
    for op in shrink grow; do
      local size=$shrunk
      [ "$op" = grow ] && size=$count
      if o=$(timed "$work/ours.img" "$KVCTL" --disk "$work/ours.img" resize 0 "$START" --size "$size") &&
         accepted "$(part "$work/ours.img" "$size")" "$hash"; then :; else o=FAILED; failed=1; fi
      [ "$op" = grow ] && truncate -s $((count * 512)) "$work/theirs.vol"
      if t=$(timed "$work/theirs.vol" ntfsresize -f -f -s $((size * 512)) "$work/theirs.vol") &&
         truncate -s $((size * 512)) "$work/theirs.vol" && accepted "$work/theirs.vol" "$hash"; then :
      else t=FAILED; failed=1; fi
      echo "$op $o $t" >> "$work/results"
    done
  done
  cp --sparse=always "$work/pristine.img" "$work/ours.img"
  dd if="$work/pristine.img" of="$work/theirs.vol" bs=512 skip="$START" count="$count" conv=sparse status=none
  local ours_bytes theirs_bytes
  ours_bytes=$(written "$KVCTL" --disk "$work/ours.img" resize 0 "$START" --size "$shrunk")
  theirs_bytes=$(written ntfsresize -f -f -s $((shrunk * 512)) "$work/theirs.vol")
  rm -f "$work/ours.img" "$work/theirs.vol" "$work/part.vol" "$work/pristine.img"

  printf '%s: %d MiB shrunk to %d MiB and grown back, %d files, %d MiB past the cut\n' \
    "$name" $((count / 2048)) $((shrunk / 2048)) "$files" $((moved / 1048576))
  for op in shrink grow; do
    if grep -q "^$op .*FAILED" "$work/results"; then
      printf '  %-6s FAILED\n' "$op"
      continue
    fi
    printf '  %-6s ours %6.2f s %6d KiB   ntfsresize %6.2f s %6d KiB   ours / ntfsresize %.2f\n' "$op" \
      "$(awk -v op="$op" '$1 == op { print $2 }' "$work/results" | median)" \
      "$(awk -v op="$op" '$1 == op { print $3 }' "$work/results" | sort -n | tail -1)" \
      "$(awk -v op="$op" '$1 == op { print $4 }' "$work/results" | median)" \
      "$(awk -v op="$op" '$1 == op { print $5 }' "$work/results" | sort -n | tail -1)" \
      "$(awk -v op="$op" '$1 == op { print $2 / ($4 < 0.01 ? 0.01 : $4) }' "$work/results" | median)"
  done
  awk -v o="$ours_bytes" -v t="$theirs_bytes" -v m="$moved" 'BEGIN {
    if (m < 1) m = 1
    printf "  shrink bytes written per byte in use past the cut: ours %.2f, ntfsresize %.2f\n", o / m, t / m }'
}

for gib in $SIZES_GIB; do
  cylinders=$(awk -v g="$gib" 'BEGIN { printf "%d", g * 2097152 / 16065 + 1 }')
  count=$((cylinders * CYL - START))
  files=$(awk -v g="$gib" -v f="$FILES_PER_GIB" 'BEGIN { printf "%d", g * f }')
  bench "$gib GiB" "$cylinders" "$files" $((count / 100 * FILL_PERCENT * 512)) "$FILLER_PERCENT" 0
done
# 16 files of 64 MiB in 2 GiB, above a filler of 40 %.
[ "$LARGE" = 1 ] && bench "16 large files" 262 16 $((16 * 64 * 1048576)) 40 1
exit $failed

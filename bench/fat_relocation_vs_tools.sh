#!/usr/bin/env bash
# Our FAT relocations, each printed beside its anchor measured on the
# same image in the same run:
#   cluster  a FAT32 of MAIN_CYLINDERS cylinders (1.95 GiB) with 4K clusters holding FILES files
#            (FILL_MB in all) in DIRS directories, changed to 16K clusters: ours beside the
#            floor, the bytes in use (the system area and the clusters in use, found where they
#            lie) read and written once in place, and one sync (the least any tool that
#            rewrites them can do; bench/floor.py);
#   type     the same volume changed to FAT16 with 32K clusters: ours beside the same floor;
#   shrink   FAT32 volumes of 0.5, 1, 2 and 4 GiB (4K clusters), a fifth of each in use by
#            files lying between 70 % and 90 % of the volume (copied behind a filler file that
#            is then deleted), shrunk to 70 %: every file must move.  Ours beside fatresize -s
#            to the same size; seconds per MiB moved, and how far the largest of those lies
#            above the smallest;
# Each timed run works on its own fresh copy of the image (page cache warm), RUNS times, in
# pairs whose order alternates (ours first in even runs, the other first in odd ones).  Runs
# end with a sync of the image (fatresize syncs its writes too).  After each of our runs, and
# each of fatresize's: the partition has the asked size, the boot sector the asked cluster size
# and type, fsck.fat -n is clean, and the files read back by mcopy hash as the source tree's.  A
# run that fails any of this is printed as FAILED and the script exits 1.
# Printed: median seconds, peak memory, and the medians of the paired ratios ours / anchor
# (below 1: ours is faster), with the load average.
#
#   bench/fat_relocation_vs_tools.sh [KVCTL]       (default: build/bench/tests/kvctl)
set -euo pipefail

KVCTL=${1:-build/bench/tests/kvctl}
MAIN_CYLINDERS=${MAIN_CYLINDERS:-255}     # 255 x 16065 sectors: 1.95 GiB, 64,000 clusters of 32K
FILES=${FILES:-20000}
DIRS=${DIRS:-250}
FILL_MB=${FILL_MB:-1000}
SHRINK_GIB=${SHRINK_GIB:-"0.5 1 2 4"}
SHRINK_FILES_PER_GIB=${SHRINK_FILES_PER_GIB:-5000}
SHRINK_FILL_PERCENT=${SHRINK_FILL_PERCENT:-20}
SHRINK_PERCENT=${SHRINK_PERCENT:-70}
RUNS=${RUNS:-3}
SPARSE=never    # run copies hold every block, as a disk does (writes into holes cost more)
CYL=16065
TIME=/usr/bin/time
export MTOOLS_SKIP_CHECK=1

[ -x "$KVCTL" ] || { echo "fat_relocation_vs_tools: no test driver at $KVCTL" >&2; exit 1; }
[ -x "$TIME" ] || { echo "fat_relocation_vs_tools: $TIME is missing (package \"time\")" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fat_relocation_vs_tools.XXXXXX")
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/fat_bench_lib.sh"
start=$CYL
run="$work/run.img"
failures=0

# ---- Building the images -------------------------------------------------------------------

# fill IMAGE SECTORS FILLER_BYTES TREE: the second partition of IMAGE formatted FAT32 with 4K
# clusters over SECTORS, and the tree copied behind a filler of that size that is then deleted.
fill() {
  local img=$1
  mkfs.fat -F 32 -s 8 -h "$start" --offset "$start" "$img" $(($2 / 2)) > /dev/null 2>&1
  if [ "$3" -gt 0 ]; then
    mkdir -p "$work/filler"
    truncate -s "$3" "$work/filler/FILLER.BIN"
    mcopy -i "$img@@$((start * 512))" "$work/filler/FILLER.BIN" ::/
    rm -rf "$work/filler"
  fi
  mcopy -s -i "$img@@$((start * 512))" "$4"/* ::/
  [ "$3" -eq 0 ] || mdel -i "$img@@$((start * 512))" ::/FILLER.BIN
}

# ---- Checking a result ---------------------------------------------------------------------

# bytes_beyond IMAGE SECTORS: bytes of the clusters in use that end past SECTORS of the
# second partition (FAT32): what a shrink to that size must move.
bytes_beyond() {
  extract "$1"
  perl -e '
    use strict; use warnings;
    my ($path, $limit) = @ARGV;
    open(my $f, "<:raw", $path) or die "$path: $!";
    read($f, my $boot, 512) == 512 or die "short boot sector";
    my ($bps, $spc, $reserved, $fats) = unpack("v C v C", substr($boot, 11, 6));
    my $perFat = unpack("V", substr($boot, 36, 4));
    my $total = unpack("V", substr($boot, 32, 4));
    my $data = $reserved + $fats * $perFat;
    my $clusters = int(($total - $data) / $spc);
    seek($f, $reserved * $bps, 0);
    read($f, my $fat, $perFat * $bps);
    my @e = unpack("V*", $fat);
    my $count = 0;
    for my $c (2 .. $clusters + 1) {
      next unless ($e[$c] & 0x0FFFFFFF);
      $count++ if $data + ($c - 1) * $spc > $limit;
    }
    print $count * $spc * $bps, "\n";' "$work/check.img" "$2"
}

# ---- Timing --------------------------------------------------------------------------------

# Our commands end with a sync of the image, as fatresize and dd (conv=fsync) do.
ours=(sh -c '"$@" && sync "$0"' "$run" "$KVCTL" --disk "$run")
results=()

# ---- Cluster size and FAT type ---------------------------------------------------------------

count=$((MAIN_CYLINDERS * CYL))
tree "$work/tree" "$FILES" "$DIRS" $((FILL_MB * 1000000))
source_hash=$(tree_hash "$work/tree")
disk main $((MAIN_CYLINDERS + 2)) c "$count"
fill "$work/main.img" "$count" 0 "$work/tree"
rm -rf "$work/tree"
used=$(used_bytes "$work/main.img")
extract "$work/main.img"
python3 "$FLOOR" runs-fat "$work/check.img" > "$work/main.runs"
rm -f "$work/check.img"
floor=(sh -c 'python3 "$1" copy "$0" "$2" "$2" "$3" && sync "$0"' "$run" "$FLOOR" $((start * 512)) "$work/main.runs")

echo "fat_relocation_vs_tools: FAT32 of $MAIN_CYLINDERS cylinders, 4K clusters," \
  "$((used / 1000000)) MB in use ($FILES files); $RUNS runs in pairs of alternating order"
THEIRS=("$work/main.img" "$count" 4096 32 "" "${floor[@]}")
OURS=("$work/main.img" "" 16384 32 "$source_hash" "${ours[@]}" resize 0 "$start" --cluster 16384)
paired
pair_rows "FAT32 clusters 4K -> 16K: ours" "floor: the bytes in use, in place"
results+=("cluster size 4K -> 16K: ours / floor" "$RATIO" 1.5)
OURS=("$work/main.img" "" 32768 16 "$source_hash" "${ours[@]}" resize 0 "$start" --type fat16 --cluster 32768)
paired
pair_rows "FAT32 4K -> FAT16 32K: ours" "floor: the bytes in use, in place"
results+=("FAT32 4K -> FAT16 32K: ours / floor" "$RATIO" 1.5)
rm -f "$work/main.img"

# ---- Shrink with data to move ------------------------------------------------------------------

fatresize_ok=""
command -v fatresize > /dev/null || fatresize_ok="fatresize is not installed (package \"fatresize\")"
[ -z "$fatresize_ok" ] || echo "  fatresize not measured: $fatresize_ok"
per_mib=()
for gib in $SHRINK_GIB; do
  cylinders=$(awk -v g="$gib" -v c=$CYL 'BEGIN { printf "%d", g * 1073741824 / 512 / c }')
  count=$((cylinders * CYL))
  # The new size: about SHRINK_PERCENT of the cylinders, moved up to the first cylinder count
  # that ends less than 0.4 MB past a whole megabyte, so that fatresize (which takes whole
  # megabytes and puts the end on a cylinder within half a megabyte) gives the same size.
  c=$((cylinders * SHRINK_PERCENT / 100))
  while (((start + c * CYL) * 512 % 1000000 >= 400000)); do c=$((c + 1)); done
  shrunk=$((c * CYL))
  files=$(awk -v g="$gib" -v f="$SHRINK_FILES_PER_GIB" 'BEGIN { printf "%d", g * f }')
  data=$((count * 512 / 100 * SHRINK_FILL_PERCENT))
  tree "$work/tree" "$files" "$DIRS" "$data"
  source_hash=$(tree_hash "$work/tree")
  disk shrink $((cylinders + 2)) c "$count"
  fill "$work/shrink.img" "$count" $((count * 512 / 100 * 70)) "$work/tree"
  rm -rf "$work/tree"
  moved=$(bytes_beyond "$work/shrink.img" "$shrunk")
  echo "  shrink $gib GiB ($files files, $((moved / 1048576)) MiB to move) to $SHRINK_PERCENT %:"
  OURS=("$work/shrink.img" "$shrunk" 4096 32 "$source_hash" "${ours[@]}" resize 0 "$start" --size "$shrunk")
  if [ -z "$fatresize_ok" ]; then
    THEIRS=("$work/shrink.img" "$shrunk" 4096 32 "$source_hash"
            fatresize -f -q -n 2 "$run" -s $(((start + shrunk) * 512 / 1000000 * 1000000 - start * 512)))
    paired
    pair_rows "ours" "fatresize"
    results+=("shrink $gib GiB: ours / fatresize" "$RATIO" 1.0)
  else
    solo "${OURS[@]}"
    side_row "ours" "$OURS_S" "$OURS_KIB"
  fi
  [ -z "$OURS_S" ] || per_mib+=("$(awk -v s="$OURS_S" -v m="$moved" 'BEGIN { printf "%.5f", s / (m / 1048576) }')")
  [ -z "$OURS_S" ] || awk -v s="$OURS_S" -v m="$moved" \
    'BEGIN { printf "    %-44s %7.2f ms per MiB moved\n", "", s * 1000 / (m / 1048576) }'
  rm -f "$work/shrink.img"
done
if [ "${#per_mib[@]}" -gt 1 ]; then
  spread=$(printf '%s\n' "${per_mib[@]}" | sort -g | sed -n '1p;$p' | paste -sd' ')
  results+=("shrink: largest / smallest time per MiB moved"
            "$(awk -v a="${spread#* }" -v b="${spread% *}" 'BEGIN { print a / b }')" 1.2)
fi

echo "  ratios (load $(load)):"
for ((i = 0; i < ${#results[@]}; i += 3)); do ratio "${results[@]:i:3}"; done
[ "$failures" -eq 0 ] || { echo "fat_relocation_vs_tools: $failures FAILED" >&2; exit 1; }

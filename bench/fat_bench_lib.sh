# Helpers shared by the FAT benchmark scripts (sourced; they use $work, a scratch folder).  The
# pairing, tracing and table helpers of the volume scripts come with them.
. "$(dirname "${BASH_SOURCE[0]}")/volume_bench_lib.sh"

# tree DIR FILES DIRS BYTES: FILES files of sizes spread evenly on a log scale from 100 bytes to
# 2 MB, scaled to BYTES in all, dealt round DIRS directories (groups of ten under a few parents).
tree() {
  mkdir -p "$1"
  perl -e '
    use strict; use warnings;
    my ($root, $files, $dirs, $total) = @ARGV;
    srand(1);
    my @sizes = map { exp(log(100) + rand(log(2e6 / 100))) } 1 .. $files;
    my $sum = 0;
    $sum += $_ for @sizes;
    open(my $random, "<:raw", "/dev/urandom") or die "/dev/urandom: $!";
    for my $i (0 .. $files - 1) {
      my $leaf = $i % $dirs;
      my $dir = sprintf("%s/group-%02d", $root, int($leaf / 10));
      mkdir $dir;
      $dir .= sprintf("/folder-%02d", $leaf % 10);
      mkdir $dir;
      my $size = int($sizes[$i] * $total / $sum) || 1;
      my $data = "";
      while (length($data) < $size) {
        sysread($random, $data, $size - length($data), length($data)) or die "/dev/urandom: $!";
      }
      open(my $out, ">:raw", sprintf("%s/file-%05d.dat", $dir, $i)) or die "$dir: $!";
      print $out $data;
      close($out) or die "$dir: $!";
    }' "$1" "$2" "$3" "$4"
}

# extract IMAGE: the second partition, as the table now gives it, to $work/check.img; its size
# in PART_SECTORS.
extract() {
  local s n
  read -r s n < <(partx -g -o START,SECTORS -n 2 "$1")
  PART_SECTORS=$n
  rm -f "$work/check.img"
  dd if="$1" of="$work/check.img" bs=1M skip=$((s * 512)) count=$((n * 512)) \
    iflag=skip_bytes,count_bytes conv=sparse status=none
  truncate -s $((n * 512)) "$work/check.img"
}

# boot_byte OFFSET: a byte of the boot sector of $work/check.img, in decimal.
boot_byte() { od -An -tu1 -j "$1" -N 1 "$work/check.img" | tr -d ' '; }

# inspect_layout IMAGE SECTORS CLUSTER FATTYPE: why the second partition is not as asked or not
# clean ("" when it is; SECTORS "": any size the tool chose).  Leaves it in $work/check.img.
inspect_layout() {
  extract "$1"
  if [ -n "$2" ] && [ "$PART_SECTORS" != "$2" ]; then
    echo "the partition has $PART_SECTORS sectors, not $2"
    return
  fi
  local cluster=$(($(boot_byte 13) * 512)) type=16
  [ "$(dd if="$work/check.img" bs=1 skip=82 count=5 status=none | tr -d '\0')" = FAT32 ] && type=32
  if [ "$cluster" != "$3" ] || [ "$type" != "$4" ]; then
    echo "FAT$type with $cluster-byte clusters, not FAT$4 with $3"
    return
  fi
  fsck.fat -n "$work/check.img" > "$work/fsck" 2>&1 ||
    echo "fsck.fat -n: $(grep -v '^fsck.fat' "$work/fsck" | head -n 3 | tr '\n' ' ')"
}

# used_bytes IMAGE: clusters in use x cluster size of the second partition.
used_bytes() {
  extract "$1"
  local used
  used=$(fsck.fat -n "$work/check.img" | sed -n 's/.* files, \([0-9]*\)\/[0-9]* clusters$/\1/p')
  echo $((used * $(boot_byte 13) * 512))
}

# ---- Images, runs and figures shared by the timed FAT scripts (they set CYL, start, run, RUNS,
# SPARSE, TIME and failures) ----

# tree_hash DIR: one hash over every file's path (case folded, as FAT keeps it) and content.
tree_hash() {
  (cd "$1" && find . -type f -print0 | sort -z | xargs -0 -r sha256sum) |
    tr '[:upper:]' '[:lower:]' | sha256sum | cut -c1-16
}

# disk NAME CYLINDERS TYPE SECTORS: a sparse image of that many cylinders whose second partition
# starts at the second cylinder with that type and size (a small FAT12 volume in the first).
disk() {
  local img="$work/$1.img"
  truncate -s $(($2 * CYL * 512)) "$img"
  printf 'start=63, size=%d, type=1\nstart=%d, size=%d, type=%s\n' $((CYL - 63)) "$start" "$4" "$3" |
    sfdisk -q "$img"
  mkfs.fat -F 12 --offset 63 "$img" $(((CYL - 63) / 2)) > /dev/null 2>&1
}

# inspect IMAGE SECTORS CLUSTER FATTYPE HASH: inspect_layout, and then whether the files read
# back hash as the source's ("" when it is all right; HASH "-": no files to compare).
inspect() {
  local why
  why=$(inspect_layout "$1" "$2" "$3" "$4")
  if [ -n "$why" ] || [ "$5" = - ]; then
    echo "$why"
    return
  fi
  rm -rf "$work/out"
  mkdir -p "$work/out"
  mcopy -s -n -i "$work/check.img" '::/*' "$work/out/" 2> "$work/mcopy" ||
    { echo "mcopy: $(head -n 2 "$work/mcopy" | tr '\n' ' ')"; return; }
  local got
  got=$(tree_hash "$work/out")
  rm -rf "$work/out"
  [ "$got" = "$5" ] || echo "the files read back hash $got, the source's $5"
}

# one_run IMAGE SECTORS CLUSTER FATTYPE HASH COMMAND...: one run of the command on a fresh copy of
# IMAGE at $run (synced before the clock starts), inspected afterwards (HASH "": not inspected,
# for the floor; "-": no files to compare); prints "seconds peak-KiB" (seconds by the clock
# around the run), or "FAILED why".
one_run() {
  local pristine=$1 sectors=$2 cluster=$3 type=$4 hash=$5
  shift 5
  rm -f "$run"
  cp --sparse="$SPARSE" "$pristine" "$run"
  sync "$run"
  local t0 t1 status=0 why=""
  t0=$(date +%s%N)
  "$TIME" -f '%M' -o "$work/time" "$@" > "$work/cmdout" 2> "$work/cmderr" || status=$?
  t1=$(date +%s%N)
  if [ "$status" -ne 0 ]; then
    why="$(grep -o 'non-zero status [0-9]*' "$work/time" || echo 'killed'): "
    why+=$(cat "$work/cmdout" "$work/cmderr" | tail -c 300 | tr '\n' ' ')
  elif [ -n "$hash" ]; then
    why=$(inspect "$run" "$sectors" "$cluster" "$type" "$hash")
  fi
  rm -f "$run"
  if [ -n "$why" ]; then
    echo "FAILED $why"
    return
  fi
  awk -v n=$((t1 - t0)) -v k="$(tail -n 1 "$work/time")" 'BEGIN { printf "%.4f %d\n", n / 1e9, k }'
}

# failed_side SIDE...: a side's FAILED line, reported on standard error and counted.
failed_side() {
  echo "$(basename "$0" .sh): FAILED: ${*:2}" >&2
  echo "  ${1#FAILED }" >&2
  failures=$((failures + 1))
  FAILED=${1#FAILED }
}

# paired: RUNS runs of our side and the other side, in pairs whose order alternates (ours
# first in even runs, the other first in odd ones), each side on its own fresh copy.  The sides
# are the arrays OURS and THEIRS, each "IMAGE SECTORS CLUSTER FATTYPE HASH COMMAND..." as
# one_run takes them.  Sets OURS_S and THEIRS_S (median seconds), OURS_KIB and THEIRS_KIB (the
# largest peak), RATIO (the median of the paired ratios ours / other), or FAILED (why) at the
# first run that fails.
paired() {
  OURS_S="" THEIRS_S="" OURS_KIB="" THEIRS_KIB="" RATIO="" FAILED=""
  local r o t
  : > "$work/pairs"
  for ((r = 0; r < RUNS; r++)); do
    if [ $((r % 2)) = 0 ]; then
      o=$(one_run "${OURS[@]}")
      t=$(one_run "${THEIRS[@]}")
    else
      t=$(one_run "${THEIRS[@]}")
      o=$(one_run "${OURS[@]}")
    fi
    case $o in FAILED*) failed_side "$o" "${OURS[@]:5}"; return ;; esac
    case $t in FAILED*) failed_side "$t" "${THEIRS[@]:5}"; return ;; esac
    echo "$o $t" >> "$work/pairs"
  done
  OURS_S=$(awk '{ print $1 }' "$work/pairs" | median)
  THEIRS_S=$(awk '{ print $3 }' "$work/pairs" | median)
  OURS_KIB=$(awk '{ print $2 }' "$work/pairs" | sort -n | tail -1)
  THEIRS_KIB=$(awk '{ print $4 }' "$work/pairs" | sort -n | tail -1)
  RATIO=$(awk '{ print $1 / ($3 > 0 ? $3 : 0.0001) }' "$work/pairs" | median)
}

# solo IMAGE SECTORS CLUSTER FATTYPE HASH COMMAND...: RUNS runs of one side alone; sets OURS_S
# (median seconds) and OURS_KIB (the largest peak), or FAILED.
solo() {
  OURS_S="" OURS_KIB="" FAILED=""
  local r o
  : > "$work/pairs"
  for ((r = 0; r < RUNS; r++)); do
    o=$(one_run "$@")
    case $o in FAILED*) failed_side "$o" "${@:6}"; return ;; esac
    echo "$o" >> "$work/pairs"
  done
  OURS_S=$(awk '{ print $1 }' "$work/pairs" | median)
  OURS_KIB=$(awk '{ print $2 }' "$work/pairs" | sort -n | tail -1)
}

# side_row LABEL SECONDS KIB: one side's figures, or FAILED.
side_row() {
  if [ -n "$FAILED" ]; then
    printf '    %-44s FAILED: %s\n' "$1" "$FAILED"
    return
  fi
  awk -v l="$1" -v s="$2" -v k="$3" \
    'BEGIN { printf "    %-44s %7.3f s %7.1f MiB peak\n", l, s, k / 1024 }'
}

# pair_rows OURS_LABEL THEIRS_LABEL: the two sides of the last pairing.
pair_rows() {
  side_row "$1" "$OURS_S" "$OURS_KIB"
  [ -n "$FAILED" ] || side_row "$2" "$THEIRS_S" "$THEIRS_KIB"
}

ratio() {   # ratio LABEL RATIO GOAL: a median of paired ratios ours / other
  if [ -z "$2" ]; then
    printf '    %-56s  (no figure)\n' "$1"
    return
  fi
  awk -v l="$1" -v r="$2" -v g="$3" \
    'BEGIN { printf "    %-56s %6.2f   (goal: at most %s)\n", l, r, g }'
}

# Helpers shared by the NTFS and ext2 benchmark scripts (sourced; they use $work, a scratch
# folder, and TIME, the time program).  Every timed command is a whole process, timed to the end
# of a sync of the file it changed; the tool's side and ours alike.

# timed FILE COMMAND...: "seconds peak-KiB" of the command and a sync of FILE after it (the
# seconds to the millisecond: a grow takes a few hundredths), or FAILED (status 1).
timed() {
  local file=$1 start end
  shift
  sync
  start=$(date +%s%N)
  if ! "$TIME" -f '%M' -o "$work/time" sh -c '"$@" > /dev/null 2>&1 && sync "'"$file"'"' timed "$@"; then
    echo FAILED
    return 1
  fi
  end=$(date +%s%N)
  echo "$(awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }') $(tail -n 1 "$work/time")"
}

# traced COMMAND...: "bytes flushes writes small" of the command (strace): the bytes it writes
# to files, its flushes (fdatasync, fsync, syncfs, and a sync_file_range that waits: one that
# only starts the write-back of what was written is no barrier), its write requests and how many
# of them are under 64 KiB.
traced() {
  strace -f -qq -e trace=write,pwrite64,pwritev,pwritev2,fdatasync,fsync,sync_file_range,syncfs \
    -o "$work/trace" "$@" > /dev/null 2>&1
  awk '/(write|pwrite64|pwritev2?)\(([3-9]|[1-9][0-9]+),/ {
         if (match($0, /= [0-9]+$/)) { n = substr($0, RSTART + 2) + 0; b += n; w++; if (n < 65536) s++ } }
       /(fdatasync|fsync|syncfs)\(/ || /sync_file_range\(.*WAIT_AFTER/ { f++ }
       END { printf "%.0f %d %d %d", b, f, w, s }' "$work/trace"
  rm -f "$work/trace"
}

# written COMMAND...: the bytes the command writes to files.
written() { traced "$@" | cut -d' ' -f1; }

# FLOOR: the floor's helper (bench/floor.py).
FLOOR=${FLOOR:-$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/floor.py}

# floor_copy IMAGE FROM TO RUNS: the runs (bytes of the volume at sector FROM) read and written
# at sector TO of the image, then one sync: the floor of a change that carries those bytes.
floor_copy() { python3 "$FLOOR" copy "$1" $(($2 * 512)) $(($3 * 512)) "$4"; }

# The order of a pair of runs: ours first in even runs, the others first in odd ones, so that
# neither side always meets a cache the other warmed or a disk the other left busy.
ours_first() { [ $(($1 % 2)) = 0 ]; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# part IMAGE START SECTORS [OUT]: that many sectors from START of the image in OUT
# ($work/part.vol by default), sparse; prints OUT.
part() {
  local out=${4:-$work/part.vol}
  rm -f "$out"
  dd if="$1" of="$out" bs=1M skip=$(($2 * 512)) count=$(($3 * 512)) iflag=skip_bytes,count_bytes \
    conv=sparse status=none
  truncate -s $(($3 * 512)) "$out"
  echo "$out"
}

# summary RESULTS OP TOOL...: one line per side of OP from the rows "OP ours-s ours-KiB tool-s
# tool-KiB [tool2-s tool2-KiB ...]" of RESULTS: median seconds, peak KiB and the median of the
# paired ratios ours / tool (below 1: ours is faster).  Leaves the medians of the ratios in
# RATIOS (one per tool) and our peak in PEAK_KIB.
summary() {
  local results=$1 op=$2
  shift 2
  RATIOS=() PEAK_KIB=""
  if grep -q "^$op .*FAILED" "$results"; then
    printf '  %-7s FAILED\n' "$op"
    return
  fi
  PEAK_KIB=$(awk -v op="$op" '$1 == op { print $3 }' "$results" | sort -n | tail -1)
  printf '  %-7s ours %7.3f s %7d KiB' "$op" \
    "$(awk -v op="$op" '$1 == op { print $2 }' "$results" | median)" "$PEAK_KIB"
  local k=4 tool ratio
  for tool in "$@"; do
    ratio=$(awk -v op="$op" -v k=$k '$1 == op { print $2 / ($k < 0.001 ? 0.001 : $k) }' "$results" | median)
    RATIOS+=("$ratio")
    printf '   %s %7.3f s %7d KiB  ours / it %.2f' "$tool" \
      "$(awk -v op="$op" -v k=$k '$1 == op { print $k }' "$results" | median)" \
      "$(awk -v op="$op" -v k=$((k + 1)) '$1 == op { print $k }' "$results" | sort -n | tail -1)" \
      "$ratio"
    k=$((k + 2))
  done
  echo
}

# table_row ROW TOOL RATIO FLOOR_RATIO FLUSHES BYTES_PER_BYTE PEAK_KIB: one row of the table
# `make bench` prints at the end (BENCH_TABLE names its file; nothing without it).
table_row() {
  [ -n "${BENCH_TABLE:-}" ] || return 0
  printf '%s|%s|%s|%s|%s|%s|%s|%s\n' "$1" "$2" "${3:--}" "${4:--}" "${5:--}" "${6:--}" \
    "$(awk -v k="${7:-0}" 'BEGIN { printf "%.1f", k / 1024 }')" "$(load)" >> "$BENCH_TABLE"
}

# load: the load average over the last minute.
load() { cut -d' ' -f1 /proc/loadavg; }

# files FILES DIRS FILL_BYTES SAME: FILES files of random bytes dealt round DIRS folders under
# $work/src (dK/fI), FILL_BYTES in all, of one size with SAME=1 and of sizes spread about it
# otherwise; their hashes in $work/sums (for sha256sum -c from the root) and their paths in
# $work/names (/dK/fI).
files() {
  rm -rf "$work/src"
  python3 - "$work" "$@" << 'PY'
import hashlib, os, sys
work, files, dirs, fill, same = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
per = fill // files
with open(work + "/sums", "w") as sums, open(work + "/names", "w") as names:
    for d in range(dirs):
        os.makedirs("%s/src/d%d" % (work, d))
    for i in range(files):
        d = i % dirs
        size = per if same else per // 2 + (i * 7919) % (per + 1)
        data = os.urandom(size)
        with open("%s/src/d%d/f%d" % (work, d, i), "wb") as f:
            f.write(data)
        sums.write("%s  d%d/f%d\n" % (hashlib.sha256(data).hexdigest(), d, i))
        names.write("/d%d/f%d\n" % (d, i))
PY
}

# move_row RUN START TO RUNS HASH: one run of the move of the partition at START of
# $work/pristine.img to TO, each side on a fresh copy: ours (kvctl move), sfdisk --move-data and
# the floor (the bytes in use, as RUNS gives them, read and written in place, and one sync; not
# a move, not checked), in the order ours_first gives.  The script's moved_accepted IMAGE TO HASH
# judges a moved volume.  Prints "move ours-s ours-KiB sfdisk-s sfdisk-KiB floor-s floor-KiB".
move_row() {
  local run=$1 start=$2 to=$3 runs=$4 hash=$5 o s d side
  local sides=(ours sfdisk floor)
  ours_first "$run" || sides=(floor sfdisk ours)
  for side in "${sides[@]}"; do
    case $side in
      ours)
        cp --sparse=always "$work/pristine.img" "$work/ours.img"
        if o=$(timed "$work/ours.img" "$KVCTL" --disk "$work/ours.img" move 0 "$start" "$to") &&
           moved_accepted "$work/ours.img" "$to" "$hash"; then :; else o=FAILED; fi ;;
      sfdisk)
        cp --sparse=always "$work/pristine.img" "$work/theirs.img"
        if s=$(timed "$work/theirs.img" sh -c "echo start=$to | sfdisk -q --no-reread --move-data=$work/sfdisk.log -N 1 $work/theirs.img") &&
           moved_accepted "$work/theirs.img" "$to" "$hash"; then :; else s=FAILED; fi
        rm -f "$work/sfdisk.log" ;;
      floor)
        cp --sparse=always "$work/pristine.img" "$work/theirs.img"
        d=$(timed "$work/theirs.img" python3 "$FLOOR" copy "$work/theirs.img" $((start * 512)) \
              $((start * 512)) "$runs") || d=FAILED ;;
    esac
  done
  echo "move $o $s $d"
}

# report NAME TOOL SECTORS SHRUNK START TO FILES USED MOVED SHRINK_COMMAND...: the figures of one
# size from $work/results (the columns of the resize rows named by the script's RESIZE_TOOLS),
# and, from one more shrink of each side (the command the tool's side ran, on $work/theirs.vol)
# and one more move under strace, the bytes written per byte in use past the cut (shrink) or in
# the volume (move), the flushes and the write requests (those under 64 KiB); a row of the
# table for each of the shrink and the move.  Removes the images.
report() {
  local name=$1 tool=$2 count=$3 shrunk=$4 start=$5 to=$6 files=$7 used=$8 moved=$9
  shift 9
  cp --sparse=always "$work/pristine.img" "$work/ours.img"
  part "$work/pristine.img" "$start" "$count" "$work/theirs.vol" > /dev/null
  local ours_shrink theirs_shrink ours_move theirs_move
  ours_shrink=$(traced "$KVCTL" --disk "$work/ours.img" resize 0 "$start" --size "$shrunk")
  theirs_shrink=$(traced "$@")
  cp --sparse=always "$work/pristine.img" "$work/ours.img"
  cp --sparse=always "$work/pristine.img" "$work/theirs.img"
  ours_move=$(traced "$KVCTL" --disk "$work/ours.img" move 0 "$start" "$to")
  theirs_move=$(traced sh -c "echo start=$to | sfdisk -q --no-reread --move-data=$work/sfdisk.log -N 1 $work/theirs.img")
  rm -f "$work/ours.img" "$work/theirs.img" "$work/theirs.vol" "$work/part.vol" "$work/pristine.img" "$work/sfdisk.log"

  printf '%s: %d MiB shrunk to %d MiB and grown back, moved up %d MiB; %d files, %d MiB in use, %d MiB past the cut; load %s\n' \
    "$name" $((count / 2048)) $((shrunk / 2048)) $(((to - start) / 2048)) "$files" $((used / 1048576)) \
    $((moved / 1048576)) "$(load)"
  summary "$work/results" shrink "${RESIZE_TOOLS[@]}"
  local shrink_ratio=${RATIOS[0]:-} shrink_peak=$PEAK_KIB
  summary "$work/results" grow "${RESIZE_TOOLS[@]}"
  summary "$work/results" move "sfdisk --move-data" "floor"
  local move_sfdisk=${RATIOS[0]:-} move_floor=${RATIOS[1]:-} move_peak=$PEAK_KIB
  local figures
  figures=$(awk -v o="$ours_shrink" -v t="$theirs_shrink" -v m="$moved" -v om="$ours_move" -v tm="$theirs_move" \
      -v u="$used" -v tool="$tool" 'BEGIN {
    if (m < 1) m = 1
    if (u < 1) u = 1
    split(o, a, " "); split(t, b, " "); split(om, c, " "); split(tm, d, " ")
    printf "  shrink: bytes written per byte in use past the cut: ours %.2f, %s %.2f; flushes: ours %d, %s %d; writes: ours %d (%d under 64 KiB), %s %d (%d)\n", \
      a[1] / m, tool, b[1] / m, a[2], tool, b[2], a[3], a[4], tool, b[3], b[4]
    printf "  move: bytes written per byte in use: ours %.2f, sfdisk %.2f, floor 1.00; flushes: ours %d, sfdisk %d, floor 1; writes: ours %d (%d under 64 KiB), sfdisk %d (%d)\n", \
      c[1] / u, d[1] / u, c[2], d[2], c[3], c[4], d[3], d[4]
    printf "%.2f %d %.2f %d\n", a[1] / m, a[2], c[1] / u, c[2] }')
  echo "$figures" | head -n 2
  local shrink_bytes shrink_flushes move_bytes move_flushes
  read -r shrink_bytes shrink_flushes move_bytes move_flushes < <(echo "$figures" | tail -n 1)
  table_row "$FS_NAME shrink $name to $SHRINK_PERCENT %" "$tool" "$shrink_ratio" "" \
    "$shrink_flushes" "$shrink_bytes" "$shrink_peak"
  table_row "$FS_NAME move $name up $MOVE_PERCENT %" "sfdisk --move-data" "$move_sfdisk" "$move_floor" \
    "$move_flushes" "$move_bytes" "$move_peak"
}

# resize_runs START SECTORS SHRUNK TO RUNS: RUNS runs into $work/results, each on fresh copies of
# $work/pristine.img: our shrink of the partition at START to SHRUNK sectors and our grow back
# to SECTORS, each paired with the script's tool_row OP SECTORS HASH (the tool's side on
# $work/theirs.vol, which holds the volume as the tool's last change left it; it prints its
# columns of the row), ours first in even runs and the tool first in odd ones; then move_row
# with the volume's runs in use (RUNS, a file).  The script's resized_accepted VOLUME SECTORS
# HASH judges our results.  The first run (every run with CHECK_EVERY=1) hashes every file.
# Sets failed=1 when a side fails.
resize_runs() {
  local start=$1 count=$2 shrunk=$3 to=$4 runs=$5 run o t hash size
  : > "$work/results"
  for ((run = 0; run < RUNS; run++)); do
    hash=""
    { [ "$run" = 0 ] || [ "$CHECK_EVERY" = 1 ]; } && hash=1
    cp --sparse=always "$work/pristine.img" "$work/ours.img"
    part "$work/pristine.img" "$start" "$count" "$work/theirs.vol" > /dev/null
    for op in shrink grow; do
      size=$shrunk
      [ "$op" = grow ] && size=$count
      ours_first "$run" || t=$(tool_row "$op" "$size" "$hash")
      if o=$(timed "$work/ours.img" "$KVCTL" --disk "$work/ours.img" resize 0 "$start" --size "$size") &&
         resized_accepted "$(part "$work/ours.img" "$start" "$size")" "$size" "$hash"; then :; else o=FAILED; fi
      ours_first "$run" && t=$(tool_row "$op" "$size" "$hash")
      echo "$op $o $t" >> "$work/results"
    done
    move_row "$run" "$start" "$to" "$runs" "$hash" >> "$work/results"
  done
  if grep -q FAILED "$work/results"; then failed=1; fi
}

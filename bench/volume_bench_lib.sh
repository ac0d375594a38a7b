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

# written COMMAND...: the bytes the command writes to files (strace).
written() {
  strace -f -qq -e trace=write,pwrite64,pwritev,pwritev2 -o "$work/trace" "$@" > /dev/null 2>&1
  awk '/(write|pwrite64|pwritev2?)\(([3-9]|[1-9][0-9]+),/ { if (match($0, /= [0-9]+$/)) b += substr($0, RSTART + 2) }
       END { printf "%d", b }' "$work/trace"
  rm -f "$work/trace"
}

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
# paired ratios ours / tool (below 1: ours is faster).
summary() {
  local results=$1 op=$2
  shift 2
  if grep -q "^$op .*FAILED" "$results"; then
    printf '  %-7s FAILED\n' "$op"
    return
  fi
  printf '  %-7s ours %7.3f s %7d KiB' "$op" \
    "$(awk -v op="$op" '$1 == op { print $2 }' "$results" | median)" \
    "$(awk -v op="$op" '$1 == op { print $3 }' "$results" | sort -n | tail -1)"
  local k=4 tool
  for tool in "$@"; do
    printf '   %s %7.3f s %7d KiB  ours / it %.2f' "$tool" \
      "$(awk -v op="$op" -v k=$k '$1 == op { print $k }' "$results" | median)" \
      "$(awk -v op="$op" -v k=$((k + 1)) '$1 == op { print $k }' "$results" | sort -n | tail -1)" \
      "$(awk -v op="$op" -v k=$k '$1 == op { print $2 / ($k < 0.001 ? 0.001 : $k) }' "$results" | median)"
    k=$((k + 2))
  done
  echo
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

# move_row START TO USED HASH: one run of the move of the partition at START of
# $work/pristine.img to TO, each side on a fresh copy: ours (kvctl move), sfdisk --move-data and
# dd of the USED bytes in use (the floor; not checked).  The script's moved_accepted IMAGE TO
# HASH judges a moved volume.  Prints "move ours-s ours-KiB
# sfdisk-s sfdisk-KiB dd-s dd-KiB".
move_row() {
  local start=$1 to=$2 used=$3 hash=$4 o s d
  cp --sparse=always "$work/pristine.img" "$work/ours.img"
  if o=$(timed "$work/ours.img" "$KVCTL" --disk "$work/ours.img" move 0 "$start" "$to") &&
     moved_accepted "$work/ours.img" "$to" "$hash"; then :; else o=FAILED; fi
  cp --sparse=always "$work/pristine.img" "$work/theirs.img"
  if s=$(timed "$work/theirs.img" sh -c "echo start=$to | sfdisk -q --no-reread --move-data=$work/sfdisk.log -N 1 $work/theirs.img") &&
     moved_accepted "$work/theirs.img" "$to" "$hash"; then :; else s=FAILED; fi
  rm -f "$work/sfdisk.log"
  cp --sparse=always "$work/pristine.img" "$work/theirs.img"
  d=$(timed "$work/theirs.img" dd if="$work/theirs.img" of="$work/theirs.img" bs=4M conv=notrunc \
        iflag=skip_bytes,count_bytes oflag=seek_bytes skip=$((start * 512)) seek=$((to * 512)) count="$used") ||
    d=FAILED
  echo "move $o $s $d"
}

# report NAME TOOL SECTORS SHRUNK START TO FILES USED MOVED SHRINK_COMMAND...: the figures of one
# size from $work/results (the columns of the resize rows named by the script's RESIZE_TOOLS), and the bytes written by one more shrink of each side (the command
# the tool's side ran, on $work/theirs.vol) and one more move, per byte in use past the cut
# (shrink) or in the volume (move).  Removes the images.
report() {
  local name=$1 tool=$2 count=$3 shrunk=$4 start=$5 to=$6 files=$7 used=$8 moved=$9
  shift 9
  cp --sparse=always "$work/pristine.img" "$work/ours.img"
  part "$work/pristine.img" "$start" "$count" "$work/theirs.vol" > /dev/null
  local ours_shrink theirs_shrink ours_move theirs_move
  ours_shrink=$(written "$KVCTL" --disk "$work/ours.img" resize 0 "$start" --size "$shrunk")
  theirs_shrink=$(written "$@")
  cp --sparse=always "$work/pristine.img" "$work/ours.img"
  cp --sparse=always "$work/pristine.img" "$work/theirs.img"
  ours_move=$(written "$KVCTL" --disk "$work/ours.img" move 0 "$start" "$to")
  theirs_move=$(written sh -c "echo start=$to | sfdisk -q --no-reread --move-data=$work/sfdisk.log -N 1 $work/theirs.img")
  rm -f "$work/ours.img" "$work/theirs.img" "$work/theirs.vol" "$work/part.vol" "$work/pristine.img" "$work/sfdisk.log"

  printf '%s: %d MiB shrunk to %d MiB and grown back, moved up %d MiB; %d files, %d MiB in use, %d MiB past the cut; load %s\n' \
    "$name" $((count / 2048)) $((shrunk / 2048)) $(((to - start) / 2048)) "$files" $((used / 1048576)) \
    $((moved / 1048576)) "$(load)"
  summary "$work/results" shrink "${RESIZE_TOOLS[@]}"
  summary "$work/results" grow "${RESIZE_TOOLS[@]}"
  summary "$work/results" move "sfdisk --move-data" "dd floor"
  awk -v o="$ours_shrink" -v t="$theirs_shrink" -v m="$moved" -v om="$ours_move" -v tm="$theirs_move" \
      -v u="$used" -v tool="$tool" 'BEGIN {
    if (m < 1) m = 1
    if (u < 1) u = 1
    printf "  bytes written per byte in use past the cut (shrink): ours %.2f, %s %.2f\n", o / m, tool, t / m
    printf "  bytes written per byte in use (move): ours %.2f, sfdisk %.2f\n", om / u, tm / u }'
}

# resize_runs START SECTORS SHRUNK TO USED: RUNS runs into $work/results, interleaved, each on
# fresh copies of $work/pristine.img: our shrink of the partition at START to SHRUNK sectors and
# our grow back to SECTORS, each beside the script's tool_row OP SECTORS HASH (the tool's side
# on $work/theirs.vol, which holds the volume as the tool's last change left it; it prints its
# columns of the row), then move_row.  The script's resized_accepted VOLUME SECTORS HASH judges
# our results.  The first run (every run with CHECK_EVERY=1) hashes every file.  Sets failed=1
# when a side fails.
resize_runs() {
  local start=$1 count=$2 shrunk=$3 to=$4 used=$5 run o hash size
  : > "$work/results"
  for ((run = 0; run < RUNS; run++)); do
    hash=""
    { [ "$run" = 0 ] || [ "$CHECK_EVERY" = 1 ]; } && hash=1
    cp --sparse=always "$work/pristine.img" "$work/ours.img"
    part "$work/pristine.img" "$start" "$count" "$work/theirs.vol" > /dev/null
    for op in shrink grow; do
      size=$shrunk
      [ "$op" = grow ] && size=$count
      if o=$(timed "$work/ours.img" "$KVCTL" --disk "$work/ours.img" resize 0 "$start" --size "$size") &&
         resized_accepted "$(part "$work/ours.img" "$start" "$size")" "$size" "$hash"; then :; else o=FAILED; fi
      echo "$op $o $(tool_row "$op" "$size" "$hash")" >> "$work/results"
    done
    move_row "$start" "$to" "$used" "$hash" >> "$work/results"
  done
  if grep -q FAILED "$work/results"; then failed=1; fi
}

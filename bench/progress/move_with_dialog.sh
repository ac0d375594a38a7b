#!/usr/bin/env bash
# What the progress dialog costs a long operation: one move of a partition of PART_CYLINDERS
# cylinders (2 GiB of random data by default, a type the engine has no file system for, so
# every sector is carried after the surface test of both places) up by MOVE_CYLINDERS
# cylinders, timed
#   plain              with a bridge that only counts the progress reports,
#   dialog             inside the modal progress dialog, every report driving it,
#   dialog-every-call  the same with the event loop run at every report (no throttle).
# Each run works on a fresh copy of the same image in /dev/shm (TMPDIR when it has no room);
# RUNS rounds of the three, in an order that turns from round to round.  Printed: median
# seconds, reports, and the median over the rounds of each dialog run's time divided by the
# plain one's (1.00: the dialog costs nothing).  The moved partition is checked against the
# original's hash.
#
#   bench/progress/move_with_dialog.sh [KVPROGRESSBENCH]   (default: build/bench/bench/kvprogressbench)
set -euo pipefail

TOOL=${1:-build/bench/bench/kvprogressbench}
PART_CYLINDERS=${PART_CYLINDERS:-262}   # 262 x 16065 sectors: 2.0 GiB
MOVE_CYLINDERS=${MOVE_CYLINDERS:-20}
RUNS=${RUNS:-3}
CYL=16065

[ -x "$TOOL" ] || { echo "move_with_dialog: no benchmark program at $TOOL" >&2; exit 1; }
base=/dev/shm
[ -d "$base" ] && [ "$(df -Pk "$base" | awk 'NR == 2 { print $4 }')" -gt $((6 * 1024 * 1024)) ] || base=${TMPDIR:-/tmp}
work=$(mktemp -d "$base/move_with_dialog.XXXXXX")
trap 'rm -rf "$work"' EXIT

start=$CYL
count=$((PART_CYLINDERS * CYL))
moved=$((start + MOVE_CYLINDERS * CYL))
bytes=$((count * 512))
pristine="$work/pristine.img"
truncate -s $(((moved + count + CYL) * 512)) "$pristine"
printf 'start=%d, size=%d, type=da\n' "$start" "$count" | sfdisk -q "$pristine"
head -c "$bytes" /dev/urandom | dd of="$pristine" bs=1M seek=$((start * 512)) oflag=seek_bytes conv=notrunc \
  status=none
hash() { dd if="$1" bs=1M skip=$(($2 * 512)) count="$bytes" iflag=skip_bytes,count_bytes status=none | sha256sum; }
want=$(hash "$pristine" "$start")

echo "move_with_dialog: $((bytes / 1048576)) MiB moved $MOVE_CYLINDERS cylinders up, in $base;" \
  "$RUNS rounds in turning order"
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
modes=(plain dialog dialog-every-call)
: > "$work/rounds"
for ((r = 0; r < RUNS; r++)); do
  declare -A seconds=()
  for ((k = 0; k < 3; k++)); do
    mode=${modes[$(((r + k) % 3))]}
    rm -f "$work/run.img"
    cp --sparse=always "$pristine" "$work/run.img"
    line=$("$TOOL" "$work/run.img" "$start" "$moved" "$mode")
    [ "$(hash "$work/run.img" "$moved")" = "$want" ] || { echo "move_with_dialog: $mode lost data" >&2; exit 1; }
    read -r _ _ s _ n _ _ _ _ <<< "$line"
    seconds[$mode]=$s
    echo "$mode $s $n" >> "$work/runs"
  done
  echo "${seconds[plain]} ${seconds[dialog]} ${seconds[dialog-every-call]}" >> "$work/rounds"
  unset seconds
done
for mode in "${modes[@]}"; do
  awk -v m="$mode" -v s="$(awk -v m="$mode" '$1 == m { print $2 }' "$work/runs" | median)" \
      -v n="$(awk -v m="$mode" '$1 == m { print $3 }' "$work/runs" | median)" -v b="$bytes" \
    'BEGIN { printf "  %-18s %7.2f s %8.1f MB/s %8d progress reports\n", m, s, b / 1e6 / s, n }'
done
for k in 2 3; do
  awk -v m="${modes[$((k - 1))]}" -v r="$(awk -v k=$k '{ print $k / $1 }' "$work/rounds" | median)" \
    'BEGIN { printf "  %-18s %7.3f x the plain move'"'"'s time\n", m, r }'
done

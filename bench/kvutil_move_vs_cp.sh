#!/usr/bin/env bash
# Times a move of an application folder of MIB MiB (FILES files) through kvutil beside
# cp -a followed by rm -rf of the same folder.
#
#   bench/kvutil_move_vs_cp.sh [BUILD]      (default: build/bench)
set -euo pipefail

BUILD=${1:-build/bench}
MIB=${MIB:-1024}
FILES=${FILES:-200}
BENCH=$BUILD/bench/kvutil_move_bench
MODULE=$(cd "$BUILD" && pwd)/libkvutil.so

[ -x "$BENCH" ] || { echo "kvutil_move_vs_cp: no $BENCH" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$BENCH" make "$work/machine" "$MIB" "$FILES" >/dev/null
start=$(date +%s.%N)
cp -a "$work/machine/drive_c/APP" "$work/machine/drive_d/COPY"
rm -rf "$work/machine/drive_c/APP"
cp_s=$(awk -v a="$start" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
rm -rf "$work/machine"

"$BENCH" make "$work/machine" "$MIB" "$FILES" >/dev/null
move_s=$("$BENCH" move "$work/machine" "$MODULE" | sed -n 's/^move: result 0, \([0-9.]*\) s$/\1/p')
[ -n "$move_s" ] || { echo "kvutil_move_vs_cp: the move failed" >&2; exit 1; }
echo "A move of $MIB MiB in $FILES files beside cp -a and rm -rf:"
printf '  cp -a + rm -rf  %8.2f s\n' "$cp_s"
printf '  kvutil move     %8.2f s\n' "$move_s"
awk -v a="$move_s" -v b="$cp_s" 'BEGIN { printf "  move / cp: %.1f\n", (b > 0 ? a / b : 0) }'

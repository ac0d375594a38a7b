#!/usr/bin/env bash
# Times kvutil's Update of a drive of FILES files (SAME of them with one name) beside find
# listing the same folder, and compares their peak memory.
#
#   bench/kvutil_update_vs_find.sh [BUILD]      (default: build/bench)
set -euo pipefail

BUILD=${1:-build/bench}
FILES=${FILES:-200000}
SAME=${SAME:-5000}
TIME=/usr/bin/time
BENCH=$BUILD/bench/kvutil_update_bench
MODULE=$(cd "$BUILD" && pwd)/libkvutil.so

[ -x "$BENCH" ] || { echo "kvutil_update_vs_find: no $BENCH" >&2; exit 1; }
[ -x "$TIME" ] || { echo "kvutil_update_vs_find: $TIME is missing (package \"time\")" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$BENCH" make "$work/machine" "$FILES" "$SAME" >/dev/null

# The fastest of three runs counts; the peak memory is that run's.
best() {
  local best_s="" best_kb=""
  for _ in 1 2 3; do
    "$TIME" -f "%e %M" -o "$work/time" "$@" >/dev/null
    read -r s kb < "$work/time"
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s=$s; best_kb=$kb; fi
  done
  echo "$best_s $best_kb"
}

read -r find_s find_kb < <(best find "$work/machine/drive_c" -type f)
read -r update_s update_kb < <(best "$BENCH" update "$work/machine" "$MODULE")
echo "kvutil Update of $FILES files ($SAME of one name) beside find:"
printf '  find    %8.2f s  %8d KiB\n' "$find_s" "$find_kb"
printf '  Update  %8.2f s  %8d KiB\n' "$update_s" "$update_kb"
awk -v a="$update_s" -v b="$find_s" -v c="$update_kb" -v d="$find_kb" \
  'BEGIN { printf "  Update / find: time %.1f, memory %.1f\n", (b > 0 ? a / b : 0), c / d }'

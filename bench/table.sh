#!/usr/bin/env bash
# The table `make bench` ends with: one line per row the scripts wrote into FILE (table_row in
# bench/volume_bench_lib.sh): ours / the tool and ours / the floor (medians of paired ratios;
# below 1: ours is faster), our flushes and bytes written per byte moved (from one run under
# strace), our peak memory and the load average when the row was measured.
#
#   bench/table.sh FILE
set -euo pipefail
[ -s "${1:-}" ] || { echo "table.sh: no rows in ${1:-(no file)}" >&2; exit 1; }
awk -F'|' 'BEGIN {
    printf "%-46s %-22s %7s %7s %8s %8s %8s %6s\n", "row", "tool", "/ tool", "/ floor", "flushes",
      "B/B", "peak MiB", "load"
  }
  { printf "%-46s %-22s %7s %7s %8s %8s %8s %6s\n", $1, $2, fmt($3), fmt($4), $5, $6, $7, $8 }
  function fmt(v) { return v == "-" || v == "" ? "-" : sprintf("%.2f", v) }' "$1"

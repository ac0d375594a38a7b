#!/bin/sh
# Checks the PNGs a rendering run left in a folder:
#   check_pngs.sh <folder> <name>:<smallest width>:<smallest height> ...
# Each <name>.png must exist, be a PNG and be at least that large (the client area of the window
# it shows); its size is printed.  Exit 1 at the first that is not.
set -eu
out=$1
shift
for entry in "$@"; do
  name=${entry%%:*}
  rest=${entry#*:}
  minw=${rest%%:*}
  minh=${rest#*:}
  png="$out/$name.png"
  [ -s "$png" ] || { echo "$name.png not written" >&2; exit 1; }
  head -c 8 "$png" | od -An -tx1 | tr -d ' \n' | grep -q '^89504e470d0a1a0a$' || { echo "$name.png is not a PNG" >&2; exit 1; }
  set -- $(od -An -tu1 -j16 -N8 "$png")
  width=$(( ($1 << 24) | ($2 << 16) | ($3 << 8) | $4 ))
  height=$(( ($5 << 24) | ($6 << 16) | ($7 << 8) | $8 ))
  [ "$width" -ge "$minw" ] && [ "$height" -ge "$minh" ] || { echo "$name.png: unexpected size ${width}x${height}" >&2; exit 1; }
  echo "$name.png: ${width}x${height}"
done

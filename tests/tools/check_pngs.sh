#!/bin/sh
# Checks PNG files that a test rendered: each NAME:WIDTH:HEIGHT names FOLDER/NAME.png, which must
# be a PNG at least that large.  Prints the size of each; exit 1 at the first that fails.
#   check_pngs.sh FOLDER NAME:WIDTH:HEIGHT...
set -eu
folder=$1
shift
for entry in "$@"; do
  name=${entry%%:*}
  rest=${entry#*:}
  minw=${rest%%:*}
  minh=${rest#*:}
  png="$folder/$name.png"
  [ -s "$png" ] || { echo "$name.png not written" >&2; exit 1; }
  head -c 8 "$png" | od -An -tx1 | tr -d ' \n' | grep -q '^89504e470d0a1a0a$' || { echo "$name.png is not a PNG" >&2; exit 1; }
  set -- $(od -An -tu1 -j16 -N8 "$png")
  width=$(( ($1 << 24) | ($2 << 16) | ($3 << 8) | $4 ))
  height=$(( ($5 << 24) | ($6 << 16) | ($7 << 8) | $8 ))
  [ "$width" -ge "$minw" ] && [ "$height" -ge "$minh" ] || { echo "$name.png: unexpected size ${width}x${height}" >&2; exit 1; }
  echo "$name.png: ${width}x${height}"
done

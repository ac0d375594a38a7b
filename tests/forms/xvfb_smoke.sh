#!/bin/sh
# Renders the demo form in a real X server (Xvfb) and checks that a PNG of the window's size
# came out.  Exit 77 (skipped) when xvfb-run is not installed.
set -eu
tool=$1
out=$2
form=${3:-demo}
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
rm -f "$out"
# The X11 platform plugin talks to the session bus; its library keeps a buffer until exit.
LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS
env -u QT_QPA_PLATFORM QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" "$tool" "$form" "$out"
[ -s "$out" ] || { echo "no PNG written" >&2; exit 1; }
# PNG signature, then the IHDR width and height (big-endian) at bytes 16..23.
head -c 8 "$out" | od -An -tx1 | tr -d ' \n' | grep -q '^89504e470d0a1a0a$' || { echo "not a PNG" >&2; exit 1; }
size=$(od -An -tu1 -j16 -N8 "$out" | tr -s ' ' | sed 's/^ //')
echo "$(basename "$out") header bytes: $size"
set -- $size
width=$(( ($1 << 24) | ($2 << 16) | ($3 << 8) | $4 ))
height=$(( ($5 << 24) | ($6 << 16) | ($7 << 8) | $8 ))
[ "$width" -ge 400 ] && [ "$height" -ge 300 ] || { echo "unexpected size ${width}x${height}" >&2; exit 1; }
echo "rendered ${width}x${height} under Xvfb"

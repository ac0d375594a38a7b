#!/bin/sh
# The toolbar demo in a real X server (Xvfb): writes its PNG and drags a bar off its dock with
# xdotool.  Exit 77 (skipped) when xvfb-run or xdotool is not installed.
set -eu
test_binary=$1
out=$2
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
command -v xdotool >/dev/null 2>&1 || { echo "xdotool not installed: skipped"; exit 77; }
rm -f "$out"
LSAN_OPTIONS="suppressions=$(dirname "$0")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS
env -u QT_QPA_PLATFORM QT_QPA_PLATFORM=xcb KV_TB97_XDOTOOL=1 KV_TB97_PNG="$out" KV_TB97_SIDES_PNG="${out%.png}-sides.png" \
  xvfb-run -a -s "-screen 0 1024x768x24" "$test_binary" --gtest_filter='ToolbarDemo.*:RealInput.*:ToolbarSides.*'
[ -s "$out" ] || { echo "no PNG written" >&2; exit 1; }
[ -s "${out%.png}-sides.png" ] || { echo "no PNG of the four sides written" >&2; exit 1; }

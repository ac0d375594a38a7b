#!/bin/sh
# The mapper in a real X server (Xvfb): every wizard page, the confirmation list and the batch
# progress window rendered to PNG (the PNGs stay for a person to look at), then a person's road
# through the wizard and batch mode with xdotool (tessmain_road_xvfb.sh).  Exit 77 (skipped)
# when xvfb-run or xdotool is not installed.
#   tessmain_xvfb.sh <tessmain> <kvtest_tessmain> <folder>
set -eu
tessmain=$1
tests=$2
out=$3
here=$(dirname "$0")
command -v xdotool >/dev/null 2>&1 || { echo "xdotool not installed: skipped"; exit 77; }
sh "$here/../support/xvfb_run.sh" "$out" KV_SHOT_DIR="$out" "$tests" --gtest_filter='MapperPictures.*'
pages=""
for page in 0 1 2 3 4 5 6 7 8 9; do pages="$pages tessmain-page-$page:532:355"; done
sh "$here/../support/check_pngs.sh" "$out" $pages tessmain-confirm:480:250 tessmain-batch-progress:360:140
sh "$here/../support/xvfb_run.sh" "$out/road" sh "$here/tessmain_road_xvfb.sh" "$tessmain" "$out/road"

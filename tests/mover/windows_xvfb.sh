#!/bin/sh
# Renders the mover's windows in a real X server (Xvfb) and checks that a PNG of each came out,
# at least as large as the window's client area: the drive dialog, the wizard with its step
# list, each page of a whole move and the viewer before and after it.  The PNGs stay for a person to look at.
# Exit 77 (skipped) when xvfb-run is not installed.
set -eu
tool=$1
out=$2
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
rm -rf "$out"
mkdir -p "$out"
LSAN_OPTIONS="suppressions=$(dirname "$0")/../forms/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS
KV_MOVER_SHOTS="$out" env -u QT_QPA_PLATFORM QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1024x768x24" "$tool" \
  --gtest_filter='MoverShots.*:WizardRun.TheToolMovesWithEveryReference'
# name, smallest width and height (the client area).
sh "$(dirname "$0")/../tools/check_pngs.sh" "$out" drives:300:248 wizard:480:334 page1:480:334 page2:480:334 \
  page3:480:334 page4:480:334 page5:480:334 viewer-planned:460:300 viewer-results:460:300

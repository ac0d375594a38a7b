#!/bin/sh
# Renders the main window over a sample machine and the splash form in a real X server (Xvfb)
# and checks that each PNG came out at least as large as the form's client area.  The PNGs stay
# for a person to look at.  Exit 77 (skipped) when xvfb-run is not installed.
set -eu
test_binary=$1
out=$2
sh "$(dirname "$0")/../support/xvfb_run.sh" "$out" KV_MAIN_PNG_DIR="$out" "$test_binary" \
  --gtest_filter=MainWindow.Picture
# name, smallest width and height (the client area of the form).
sh "$(dirname "$0")/../support/check_pngs.sh" "$out" main:632:442 splash:522:335

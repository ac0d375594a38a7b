#!/bin/sh
# Renders the wizard frame, the Create wizard's pages and the Advanced options dialog in a real
# X server (Xvfb) and checks that a PNG of each came out, at least as large as the window's
# client area.  The PNGs stay for a person to look at.  Exit 77 (skipped) when xvfb-run is not
# installed.
set -eu
tool=$1
out=$2
sh "$(dirname "$0")/../support/xvfb_run.sh" "$out" "$tool" "$out"
# name, smallest width and height (the client area).
sh "$(dirname "$0")/../support/check_pngs.sh" "$out" frame:532:355 create-welcome:532:355 create-drive:532:355 \
  create-fs:532:355 create-size:532:355 create-label:532:355 create-confirm:532:355 advanced:515:352

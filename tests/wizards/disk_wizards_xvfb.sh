#!/bin/sh
# Renders every page of the New OS, Redistribute, Reclaim and Analyze wizards in a real X server
# (Xvfb) and checks that a PNG of each came out, at least as large as the window's client area.
# The PNGs stay for a person to look at.  Exit 77 (skipped) when xvfb-run is not installed.
set -eu
tool=$1
out=$2
sh "$(dirname "$0")/../support/xvfb_run.sh" "$out" "$tool" "$out"
set --
for page in newos-welcome newos-drive newos-os newos-fs newos-size newos-label newos-bootman newos-confirm \
  newos-confirm-noplan rebalance-welcome rebalance-drive rebalance-confirm rebalance-ok rebalance-noplan \
  reclaim-welcome reclaim-multios reclaim-laptop reclaim-convert reclaim-wait reclaim-modify \
  reclaim-confirm-fat32 reclaim-drive reclaim-confirm-optimize reclaim-fail \
  analyze-welcome analyze-recommend-rebalance analyze-recommend-reclaim analyze-recommend-create analyze-ok; do
  set -- "$@" "$page:532:355"
done
sh "$(dirname "$0")/../support/check_pngs.sh" "$out" "$@" rebalance-advanced:515:352

#!/bin/sh
# Renders the disk map and partition list over a sample machine in a real X server (Xvfb)
# and checks that the PNG came out at least as large as the window's client area.  The PNG
# stays for a person to look at.  Exit 77 (skipped) when xvfb-run is not installed.
set -eu
test_binary=$1
out=$2
png="$out/diskmap.png"
sh "$(dirname "$0")/../support/xvfb_run.sh" "$out" KV_DISKMAP_PNG="$png" "$test_binary" --gtest_filter=DiskMap.Picture
sh "$(dirname "$0")/../support/check_pngs.sh" "$out" diskmap:632:300

#!/bin/sh
# Renders the dialogs of the main program in a real X server (Xvfb) and checks that a PNG of
# each came out, at least as large as the dialog's client area.  The PNGs stay for a person to
# look at.  Exit 77 (skipped) when xvfb-run is not installed.
set -eu
tool=$1
out=$2
sh "$(dirname "$0")/../support/xvfb_run.sh" "$out" "$tool" "$out"
# name, smallest width and height (the client area of the dialog).
sh "$(dirname "$0")/../support/check_pngs.sh" "$out" \
  progress-running:418:302 progress-done:418:302 check:503:275 lost-clusters:291:162 \
  bm-main:401:280 bm-add:356:210 bm-prop:300:220 \
  info-gathering:432:330 info-fat-DiskUsage:432:330 info-fat-ClusterWaste:432:330 \
  info-fat-PartInfo:432:330 info-fat-FATInfo:432:330 info-free-PartInfo:432:330 \
  info-ntfs-DiskUsage:432:330 info-ntfs-PartInfo:432:330 info-ntfs-NTFSInfo:432:330 \
  info-hpfs-DiskUsage:432:330 info-hpfs-PartInfo:432:330 info-hpfs-HPFSInfo:432:330 \
  cross-linked:438:298 resize:427:271 resize-fat:427:289 create:377:297 copy:412:305 \
  convert-fat32:406:251 convert-ntfs:405:208 unhide:331:161 op-delete:344:148 \
  op-format-conf:344:148 op-format:296:124 op-label:320:112 op-retest:320:104 op-hide:320:80 \
  op-root:296:136 op-set-active:360:128 clusters:436:360 \
  prefs:396:215 about:441:336 credits:283:326

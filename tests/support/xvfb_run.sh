#!/bin/sh
# Runs a program that renders windows in a real X server (Xvfb), into a fresh folder:
#   xvfb_run.sh <folder> [NAME=value ...] <program> [arguments ...]
# The folder is emptied first; the program runs on Qt's xcb platform with the form tests' leak
# suppressions.  Exit 77 (skipped) when xvfb-run is not installed, else the program's status.
set -eu
out=$1
shift
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
rm -rf "$out"
mkdir -p "$out"
LSAN_OPTIONS="suppressions=$(dirname "$0")/../forms/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS
exec env -u QT_QPA_PLATFORM QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" env "$@"

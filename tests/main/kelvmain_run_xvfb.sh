#!/bin/sh
# `make run` without a display: kelvmain starts under Xvfb on a fresh default machine (made
# as the demo), the screenshot is written, and kelvmain closes cleanly when asked.  The run has
# a runtime folder of its own, so Qt has nothing to say about it, and the folder is gone
# afterwards.  Exit 77 (skipped) when xvfb-run or xdotool is missing.
set -eu
build=$1
command -v xvfb-run >/dev/null 2>&1 || { echo "xvfb-run not installed: skipped"; exit 77; }
command -v xdotool >/dev/null 2>&1 || { echo "xdotool not installed: skipped"; exit 77; }
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT
shot=$build/tests/main/kelvmain-run-xvfb.png
mkdir "$data/tmp"
env -u DISPLAY -u WAYLAND_DISPLAY -u XDG_RUNTIME_DIR XDG_DATA_HOME="$data" TMPDIR="$data/tmp" \
  KV_RUN_SCREENSHOT="$shot" KV_RUN_SHOT_ONLY=1 \
  sh "$(dirname "$0")/../../scripts/run-kelvmain.sh" "$build" >"$data/out" 2>&1 || { cat "$data/out"; exit 1; }
cat "$data/out" | grep "make run:"
grep -q "runs under Xvfb" "$data/out" || { echo "not said that it runs under Xvfb" >&2; exit 1; }
[ -s "$shot" ] || { echo "no screenshot" >&2; exit 1; }
[ -f "$data/kelvane/machine/machine.ini" ] || { echo "no default machine made" >&2; exit 1; }
if grep -q "Sanitizer" "$data/out"; then cat "$data/out" >&2; exit 1; fi
if grep -q -e "XDG_RUNTIME_DIR" -e "runtime directory" "$data/out"; then cat "$data/out" >&2; exit 1; fi
leftover=$(find "$data/tmp" -mindepth 1 -maxdepth 1 -name 'kelvmain-run.*')
[ -z "$leftover" ] || { echo "runtime folder left behind: $leftover" >&2; exit 1; }
echo "screenshot: $shot"

#!/bin/sh
# make run: starts kelvmain (built in the folder $1) on the default machine.  With a display
# (DISPLAY or WAYLAND_DISPLAY set) it opens there.  Without one it runs under Xvfb, says so,
# and writes a screenshot of the virtual screen once the main window is up (KV_RUN_SCREENSHOT,
# default $1/kelvmain-xvfb.png); it then runs until it ends or Ctrl+C ends it.  With
# KV_RUN_SHOT_ONLY=1 (the test of this script) kelvmain is asked to close right after the
# screenshot, and its exit status is this script's.
set -eu
build=$1
exe=$build/kelvmain
[ -x "$exe" ] || { echo "make run: $exe is not built" >&2; exit 1; }
unset KV_MACHINE
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe"
fi
command -v xvfb-run >/dev/null 2>&1 || { echo "make run: no display, and xvfb-run is not installed" >&2; exit 1; }
shot=${KV_RUN_SCREENSHOT:-$build/kelvmain-xvfb.png}
case $shot in /*) ;; *) shot=$PWD/$shot ;; esac
rm -f "$shot"
echo "make run: no display (DISPLAY is not set): kelvmain runs under Xvfb; screenshot: $shot"
# Leaks inside the X platform's session-bus library are not the program's (sanitizer builds).
LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/.." && pwd)/tests/forms/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# The run has a session of its own: a private runtime folder (mode 0700, as Qt wants it),
# removed when the run ends.
runtime=$(mktemp -d "${TMPDIR:-/tmp}/kelvmain-run.XXXXXX")
trap 'rm -rf "$runtime"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
export LSAN_OPTIONS QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$runtime"
xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
  exe=$1 shooter=$2 shot=$3
  "$exe" & pid=$!
  trap "kill -TERM $pid 2>/dev/null" INT TERM
  # The main window carries "Kelvane 4.0 ..." in its title once it is up (the splash does not).
  if timeout 120 xdotool search --sync --onlyvisible --name "^Kelvane 4" >/dev/null 2>&1; then
    sleep 1
    "$shooter" "$shot" && echo "make run: screenshot written: $shot"
  else
    echo "make run: the main window did not appear; no screenshot" >&2
  fi
  [ "${KV_RUN_SHOT_ONLY:-0}" = 1 ] && kill -TERM $pid
  status=0
  wait $pid || status=$?
  # A signal to this shell ends the first wait early: wait again for kelvmain itself.
  if kill -0 $pid 2>/dev/null; then status=0; wait $pid || status=$?; fi
  exit $status' sh "$exe" "$build/tests/kvscreenshot" "$shot"

#!/bin/sh
# The default machine as a new user meets it, from an empty data folder, in a real X server
# (Xvfb, xdotool): kelvmain makes it on its first start, then
#   1. Tools -> Shiftwell moves the installed application C:\PROGRA~1\LEDGER to D:\LEDGER
#      through the mover's wizard: its files arrive with their hashes (the INI file that names
#      its folder rewritten), and the shortcut (lnkinfo), the INI file, AUTOEXEC.BAT and the
#      registry name the new place;
#   2. Tools -> Tesselor, told that D: became E:, rewrites the references to D: in the files of
#      both drives and in the registry: cmp -l shows that only the letters changed, and the
#      files the mapper should find did change;
# and no process of the run is left.  The screenshots of both wizards stay in OUT.
#
#   default_machine_xvfb.sh BUILD OUT
#
# Exit 77 (skipped) when xvfb-run, xdotool or lnkinfo is missing.
set -eu
if [ "${1:-}" != "--inside" ]; then
  build=$1 out=$2
  for tool in xvfb-run xdotool lnkinfo sha256sum cmp; do
    command -v $tool >/dev/null 2>&1 || { echo "$tool not installed: skipped"; exit 77; }
  done
  rm -rf "$out"
  mkdir -p "$out"
  LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/../forms" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export LSAN_OPTIONS
  exec env -u QT_QPA_PLATFORM -u KV_MACHINE QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1024x768x24" sh "$0" --inside "$build" "$out"
fi
build=$2 out=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/run"
export XDG_DATA_HOME="$work/data" XDG_RUNTIME_DIR="$work/run" KV_DEFAULT_RUN=$$
machine=$work/data/kelvane/machine
c=$machine/drive_c d=$machine/drive_d
shot=$build/tests/kvscreenshot

fail() {
  echo "FAILED: $*" >&2
  "$shot" "$out/failed.png" 2>/dev/null || true
  for p in $(marked); do kill -9 "$p" 2>/dev/null || true; done
  exit 1
}
# The processes of this run: those with its marker in their environment.
marked() {
  for e in $(grep -lsxz "KV_DEFAULT_RUN=$KV_DEFAULT_RUN" /proc/[0-9]*/environ 2>/dev/null || true); do
    p=${e#/proc/}; p=${p%/environ}; [ "$p" != $$ ] && echo "$p"
  done
}
# Waits (at most 120 s) until no process of the run is left.
none_left() {
  i=0
  while [ -n "$(marked)" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
  [ -z "$(marked)" ] || fail "$1: processes are left: $(for p in $(marked); do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
}
# Waits for a visible window whose name matches; its id in $window.
window() {
  window=$(timeout 60 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -1 || true)
  [ -n "$window" ] || fail "no window '$1'"
  sleep 1
}
keys() { sleep 0.3; xdotool key --delay 150 "$@"; sleep 0.5; }
# A click at client coordinates of $window.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.7; }
# Starts kelvmain and opens item $1 (its place in the Tools menu) of its Tools menu.
tool() {
  "$build/kelvmain" >>"$work/kelvmain.out" 2>>"$work/kelvmain.err" &
  window '^Kelvane 4'
  keys alt+t
  i=1
  while [ $i -lt "$1" ]; do keys Down; i=$((i + 1)); done
  keys Return
}
# The sha256 of every file below a folder (relative names), one name left out.
hashes() { (cd "$1" && find . -type f ! -name "$2" | sort | xargs -r sha256sum); }
value() { grep -a -A3 "^\[$1\]" "$machine/registry.reg" | grep -a "^$2=" | head -1 | tr -d '\r'; }

# ---- 1. Shiftwell moves the application to D:\LEDGER ----
tool 2
window '^Shiftwell$'
[ -f "$c/PROGRA~1/KELVANE/KVUTIL.DLL" ] || fail "the file database is not installed"
app=$(hashes "$c/PROGRA~1/LEDGER" LEDGER.INI)
"$shot" "$out/shiftwell-1-choose.png"
# Page 1: Programs under the Start Menu opened, its second shortcut (Ledger) chosen, Next.
click 214 87
click 265 123
"$shot" "$out/shiftwell-1-ledger.png"
click 268 316
window '^Shiftwell$'
sleep 3
"$shot" "$out/shiftwell-3-destination.png"
# Page 3: the destination typed over the application's folder, Move, Yes to make it.
click 273 80
keys ctrl+a
xdotool type --delay 80 'D:\LEDGER'
sleep 0.5
click 268 316
"$shot" "$out/shiftwell-3-create.png"
keys Return
sleep 4
"$shot" "$out/shiftwell-5-done.png"
# Page 5: Close.
click 354 316
none_left shiftwell
[ ! -e "$c/PROGRA~1/LEDGER" ] || fail "the application is still in C:\\PROGRA~1\\LEDGER"
[ "$(hashes "$d/LEDGER" LEDGER.INI)" = "$app" ] || fail "the files of the application changed: $(hashes "$d/LEDGER" LEDGER.INI)"
tr -d '\r' <"$d/LEDGER/LEDGER.INI" | grep -qx 'Home=D:\\LEDGER' || fail "LEDGER.INI: $(cat "$d/LEDGER/LEDGER.INI")"
tr -d '\r' <"$d/LEDGER/LEDGER.INI" | grep -qx 'Data=D:\\LEDGER\\DATA' || fail "LEDGER.INI: $(cat "$d/LEDGER/LEDGER.INI")"
link=$(lnkinfo "$c/WINDOWS/Start Menu/Programs/Ledger.lnk")
echo "$link" | grep -q 'Local path[[:space:]]*: D:\\LEDGER\\LEDGER.EXE$' || fail "Ledger.lnk: $link"
echo "$link" | grep -q 'Working directory[[:space:]]*: D:\\LEDGER$' || fail "Ledger.lnk: $link"
! echo "$link" | grep -q 'PROGRA~1' || fail "Ledger.lnk names the old place: $link"
grep -q 'C:\\PROGRA~1\\LEDGER\|D:\\LEDGER' "$c/AUTOEXEC.BAT" && tr -d '\r' <"$c/AUTOEXEC.BAT" | grep -q ';D:\\LEDGER$' ||
  fail "AUTOEXEC.BAT: $(cat "$c/AUTOEXEC.BAT")"
[ "$(value 'HKEY_CURRENT_USER\\Software\\Ledger\\Settings' '"Home"')" = '"Home"="D:\\LEDGER"' ] ||
  fail "the registry's Home: $(value 'HKEY_CURRENT_USER\\Software\\Ledger\\Settings' '"Home"')"
! grep -q 'PROGRA~1\\\\LEDGER' "$machine/registry.reg" || fail "the registry names the old place"
echo "shiftwell: the application moved to D:\\LEDGER, every reference names it"

# ---- 2. Tesselor: D: became E: ----
rm -rf "$work/before" && cp -a "$machine" "$work/before"
tool 1
window '^Tesselor$'
"$shot" "$out/tesselor-1-intro.png"
keys Return
"$shot" "$out/tesselor-2-kind.png"
keys Return
"$shot" "$out/tesselor-3-letters.png"
keys Down Tab Down
"$shot" "$out/tesselor-3-letters-chosen.png"
keys Return Return
sleep 3
"$shot" "$out/tesselor-5-found.png"
click 360 326
keys Return
sleep 3
"$shot" "$out/tesselor-6-done.png"
click 360 326
none_left tesselor
changed=""
for f in $(cd "$work/before" && find drive_c drive_d -type f | sort | tr ' ' '\001'); do
  f=$(echo "$f" | tr '\001' ' ')
  [ -f "$machine/$f" ] || fail "$f is gone"
  if ! cmp -s "$work/before/$f" "$machine/$f"; then
    [ "$(stat -c %s "$work/before/$f")" = "$(stat -c %s "$machine/$f")" ] || fail "$f changed its length"
    bad=$(cmp -l "$work/before/$f" "$machine/$f" | awk '!(($2 == 104 && $3 == 105) || ($2 == 144 && $3 == 145))')
    [ -z "$bad" ] || fail "$f: more than a letter changed: $bad"
    changed="$changed|$f"
  fi
done
for f in drive_c/AUTOEXEC.BAT drive_c/WINDOWS/WIN.INI drive_c/WINDOWS/PHOTOS.INI \
         "drive_c/WINDOWS/Start Menu/Programs/Budget 1999.lnk" drive_d/LEDGER/LEDGER.INI; do
  case "$changed|" in *"|$f|"*) ;; *) fail "$f does not name E:" ;; esac
done
bad=$(cmp -l "$work/before/registry.reg" "$machine/registry.reg" | awk '!(($2 == 104 && $3 == 105) || ($2 == 144 && $3 == 145))')
[ -z "$bad" ] || fail "registry.reg: more than a letter changed: $bad"
[ "$(value 'HKEY_CURRENT_USER\\Software\\Ledger\\Settings' '"LastFile"')" = '"LastFile"="E:\\PROJECTS\\BUDGET99.CSV"' ] ||
  fail "the registry's LastFile: $(value 'HKEY_CURRENT_USER\\Software\\Ledger\\Settings' '"LastFile"')"
echo "tesselor: D: became E: in$(echo "$changed" | tr '|' '\n' | sed 's/^/ /' | tr '\n' ',') and the registry"
if grep -q -e Sanitizer -e 'runtime error' "$work/kelvmain.err"; then cat "$work/kelvmain.err" >&2; fail "sanitizer report"; fi
echo "default machine: ok"

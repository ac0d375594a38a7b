#!/bin/sh
# kelvmain's Apply on the MS-DOS-mode restart road, driven by its keys in a real X server
# (Xvfb, xdotool).  An edit of C:, the drive Windows runs from, can only be applied after a
# restart: Apply hands the batch to the boot-time program and restarts, the boot program takes
# kelvmain's place, runs the batch with its progress on the console, puts the hand-off back
# and ends.  Checked for each of two roads:
#   - the default machine (made as the demo on first start): C: labelled NEWC;
#   - a machine made with sfdisk, mkfs.fat and mcopy: C:, FAT32 with files near its end,
#     shrunk to the size the dialog takes, which moves them;
# that kelvmain's process ends with the restart status and leaves no process behind, the
# console shows the batch, the image holds the change (sfdisk -d, mlabel), fsck.fat -n finds
# nothing, every file reads back with its hash, Config.sys and Autoexec.bat are back, and the
# next start shows the change.  Screenshots stay in OUT for a person to look at.
#
#   kelvmain_restart_xvfb.sh BUILD OUT label|shrink
#
# Exit 77 (skipped) when xvfb-run, xdotool or an outside tool is missing.
set -eu
if [ "${1:-}" != "--inside" ]; then
  build=$1 out=$2 road=$3
  for tool in xvfb-run xdotool sfdisk mkfs.fat fsck.fat mcopy mdel mlabel fallocate md5sum; do
    command -v $tool >/dev/null 2>&1 || { echo "$tool not installed: skipped"; exit 77; }
  done
  rm -rf "$out"
  mkdir -p "$out"
  LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/../forms" && pwd)/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export LSAN_OPTIONS
  exec env -u QT_QPA_PLATFORM -u KV_MACHINE QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1024x768x24" sh "$0" --inside "$build" "$out" "$road"
fi
build=$2 out=$3 road=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 XDG_RUNTIME_DIR="$work"
shot=$build/tests/kvscreenshot

fail() { echo "FAILED: $*" >&2; exit 1; }

# The start sector of partition N of an image.
start_of() { sfdisk -d "$1" | sed -n "s|^$1$2 : start= *\([0-9]*\),.*|\1|p"; }
size_of() { sfdisk -d "$1" | sed -n "s|^$1$2 : start= *[0-9]*, size= *\([0-9]*\),.*|\1|p"; }
# Every file of the FAT volume of partition N, with its hash.
hashes() {
  rm -rf "$work/files" && mkdir "$work/files"
  mcopy -s -n -i "$1@@$(( $(start_of "$1" "$2") * 512 ))" "::*" "$work/files/" 2>/dev/null || true
  (cd "$work/files" && find . -type f | sort | xargs -r md5sum)
}
# fsck.fat -n of the volume of partition N.
fsck_of() {
  dd if="$1" of="$work/volume" bs=1M iflag=skip_bytes,count_bytes skip="$(( $(start_of "$1" "$2") * 512 ))" \
     count="$(( $(size_of "$1" "$2") * 512 ))" conv=sparse status=none
  fsck.fat -n "$work/volume" >"$work/fsck" 2>&1 || { cat "$work/fsck" >&2; fail "fsck.fat -n on $1 partition $2"; }
  rm -f "$work/volume"
}
# Waits for a visible window whose name matches; its id.
window() {
  timeout 60 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -1 || true
}
keys() { sleep 0.3; xdotool key --delay 60 "$@"; }

# Starts kelvmain in the background with the environment given; its pid in $pid.
start() {
  name=$1
  shift
  env "$@" "$build/kelvmain" >"$work/$name.out" 2>"$work/$name.err" &
  pid=$!
  [ -n "$(window '^Kelvane 4')" ] || fail "$name: the main window did not appear"
  sleep 0.5
}
# Waits (at most 120 s) for kelvmain to end; its status in $status.
wait_end() {
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
  kill -0 "$pid" 2>/dev/null && fail "$1: kelvmain still runs after 120 s"
  status=0
  wait "$pid" || status=$?
}
# No process of the run is left: none has the run's marker in its environment (the road and
# this script's process, so that runs side by side on one machine do not see each other).  A
# helper that a process of the run started may end a little after it (the sanitizers' symbolizer
# reading the suppressed leaks at exit), so it is given up to 120 s to go.
no_process_left() {
  i=0
  while left=$(grep -lsxz "KV_RESTART_RUN=$1.$$" /proc/[0-9]*/environ || true) &&
    [ -n "$left" ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i + 1)); done
  [ -z "$left" ] || fail "$1: processes are left: $(for e in $left; do
    d=${e%/environ}; echo "${d#/proc/} ($(tr '\0' ' ' <"$d/cmdline" 2>/dev/null); parent $(awk '/^PPid:/ { print $2 }' "$d/status" 2>/dev/null))"
  done)"
}
# Applies the pending edits on C: through the restart: Apply, Yes, OK on the MS-DOS warning.
apply_through_restart() {
  keys ctrl+a
  [ -n "$(window '^Kelvane$')" ] || fail "$1: no Apply question"
  keys Return
  [ -n "$(window '^Warning$')" ] || fail "$1: no MS-DOS-mode warning"
  "$shot" "$out/$1-warning.png"
  keys Return
  wait_end "$1"
  [ "$status" = 86 ] || fail "$1: kelvmain ended with $status, not with the restart status 86"
  no_process_left "$1"
}
# The console of the MS-DOS stage, and nothing else on the terminal.
check_console() {
  grep -q "$2" "$work/$1.out" || { cat "$work/$1.out" >&2; fail "$1: the console does not show '$2'"; }
  grep -q "^All operations completed.$" "$work/$1.out" || fail "$1: the batch did not complete"
  grep -q "^Boot after restart: the MS-DOS stage ran C:.WINDOWS.SYSTEM.KV_QJ40.KVB (code 0), 2 files put back" \
    "$work/$1.out" || { cat "$work/$1.out" >&2; fail "$1: the boot's outcome"; }
  [ ! -s "$work/$1.err" ] || { cat "$work/$1.err" >&2; fail "$1: standard error is not empty"; }
}
# A file of drive C:'s folder, whatever the case of its name.
c_file() { find "$1/drive_c" -maxdepth 1 -iname "$2" | head -1; }
# The hand-off is gone and the configuration files are back as they were.
check_hand_off_back() {
  c=$1/drive_c
  cmp -s "$(c_file "$1" config.sys)" "$work/config.sys" || fail "Config.sys not restored"
  cmp -s "$(c_file "$1" autoexec.bat)" "$work/autoexec.bat" || fail "Autoexec.bat not restored"
  for f in Config.wos Autoexec.wos PROGRA~1/KELVANE/kvBat.kvb; do [ ! -e "$c/$f" ] || fail "$f left"; done
}

# ---- the default machine: C: gets the label NEWC ----
label_road() {
  data=$work/data
  mkdir -p "$data"
  start first XDG_DATA_HOME="$data" KV_RESTART_RUN=label.$$
  machine=$data/kelvane/machine
  image=$machine/disks/disk0.img
  cat "$(c_file "$machine" config.sys)" >"$work/config.sys"
  cat "$(c_file "$machine" autoexec.bat)" >"$work/autoexec.bat"
  table=$(sfdisk -d "$image")
  c_files=$(hashes "$image" 1)
  d_files=$(hashes "$image" 5)
  keys alt+o l
  [ -n "$(window '^Label Partition - C:')" ] || fail "label: no label dialog"
  keys ctrl+a
  xdotool type NEWC
  keys Return
  apply_through_restart label
  check_console first "^Setting label on partition: C:KELVANE (FAT, Primary volume, 235.3 MB on Disk:1) to NEWC$"
  [ "$(sfdisk -d "$image")" = "$table" ] || fail "label: the table changed"
  mlabel -s -i "$image@@$(( $(start_of "$image" 1) * 512 ))" :: | grep -q "Volume label is NEWC *$" || fail "label: C: is not NEWC"
  fsck_of "$image" 1
  fsck_of "$image" 5
  [ "$(hashes "$image" 1)" = "$c_files" ] || fail "label: the files of C: changed"
  [ "$(hashes "$image" 5)" = "$d_files" ] || fail "label: the files of D: changed"
  check_hand_off_back "$machine"
  # The next start shows the new label.
  start next XDG_DATA_HOME="$data" KV_RESTART_RUN=next.$$
  "$shot" "$out/label-next-start.png"
  keys alt+o l
  [ -n "$(window '^Label Partition - C:NEWC ')" ] || fail "next start: C: is not shown as NEWC"
  "$shot" "$out/label-next-start-dialog.png"
  keys Escape
  kill -TERM "$pid"
  wait_end next
  [ "$status" = 0 ] || fail "next start: ended with $status"
  no_process_left next
  echo "label of C: through the restart: ok"
}

# ---- a FAT32 C: shrunk on the restart road, moving files from its end ----
shrink_road() {
  machine=$work/fat32
  image=$machine/disks/disk0.img
  mkdir -p "$machine/disks" "$machine/drive_c/WINDOWS/SYSTEM" "$machine/drive_c/PROGRA~1/KELVANE"
  printf '[machine]\nwindows = 98\n\n[disk0]\npath = disks/disk0.img\n\n[drives]\nC = drive_c\n' >"$machine/machine.ini"
  printf 'FILES=40\r\n' >"$work/config.sys"
  printf '@ECHO OFF\r\nPATH C:\\WINDOWS\r\n' >"$work/autoexec.bat"
  cp "$work/config.sys" "$machine/drive_c/Config.sys"
  cp "$work/autoexec.bat" "$machine/drive_c/Autoexec.bat"
  truncate -s 400M "$image"
  echo "start=63, size=626472, type=c, bootable" | sfdisk -q "$image"
  mkfs.fat -F 32 -h 63 --offset 63 "$image" 313236 >/dev/null
  # The files go after 270 MB of space that is then freed again, beyond the smallest size.
  head -c 270000000 /dev/zero >"$work/fill"
  mcopy -i "$image@@32256" "$work/fill" ::FILL
  rm "$work/fill"
  for i in 1 2 3 4 5 6 7 8; do
    head -c 1000000 /dev/urandom >"$work/f$i"
    mcopy -i "$image@@32256" "$work/f$i" "::F$i.BIN"
    rm "$work/f$i"
  done
  mdel -i "$image@@32256" ::FILL 2>/dev/null
  fallocate -d "$image"
  files=$(hashes "$image" 1)
  start shrink KV_MACHINE="$machine" KV_RESTART_RUN=shrink.$$
  keys alt+o r
  [ -n "$(window '^Resize / Move Partition - C:')" ] || fail "shrink: no resize dialog"
  # New Size: the smallest the dialog takes.
  keys Tab ctrl+a 2 5 0 Tab
  "$shot" "$out/shrink-dialog.png"
  keys Return
  apply_through_restart shrink
  check_console shrink "^Resizing partition: C: (FAT32, Primary volume, 305.9 MB on Disk:1), new size: 258.8 MB$"
  [ "$(size_of "$image" 1)" = 530082 ] || { sfdisk -d "$image" >&2; fail "shrink: C: has not the new size"; }
  fsck_of "$image" 1
  [ "$(hashes "$image" 1)" = "$files" ] || fail "shrink: the files changed"
  check_hand_off_back "$machine"
  echo "shrink of C: through the restart: ok"
}

# ---- the default machine as Windows 95: the MS-DOS-mode shortcut takes the batch ----
# The machine is made as `make run` makes it (kvstubs), then said to be Windows 95.  Apply
# starts QJ40DOS.PIF and kelvmain ends; the shortcut waits for it, runs the batch on the
# console and boots the machine, and the next start shows the new label.
win95_road() {
  data=$work/data95
  mkdir -p "$data"
  XDG_DATA_HOME="$data" "$build/kvstubs" >"$work/kvstubs.out" 2>&1 || { cat "$work/kvstubs.out" >&2; fail "win95: kvstubs"; }
  machine=$data/kelvane/machine
  image=$machine/disks/disk0.img
  [ -f "$machine/drive_c/PROGRA~1/KELVANE/QJ40DOS.PIF" ] || fail "win95: the machine has no QJ40DOS.PIF"
  sed -i 's/^windows *= *98$/windows     = 95/' "$machine/machine.ini"
  grep -q '^windows *= 95$' "$machine/machine.ini" || fail "win95: machine.ini does not say Windows 95"
  c_files=$(hashes "$image" 1)
  autoexec=$(sha256sum <"$machine/drive_c/AUTOEXEC.BAT")
  start first95 XDG_DATA_HOME="$data" KV_RESTART_RUN=win95.$$
  keys alt+o l
  [ -n "$(window '^Label Partition - C:')" ] || fail "win95: no label dialog"
  keys ctrl+a
  xdotool type NEW95
  keys Return
  keys ctrl+a
  [ -n "$(window '^Kelvane$')" ] || fail "win95: no Apply question"
  keys Return
  [ -n "$(window '^Warning$')" ] || fail "win95: no MS-DOS-mode warning"
  "$shot" "$out/win95-warning.png"
  keys Return
  # The batch is handed to the shortcut, whose program then waits beside kelvmain for its end;
  # the progress window's OK ends kelvmain.  OK is enabled only once the hand-off is done, and
  # until then the focus is on Cancel, where a Return would go: so OK is clicked (a click on a
  # disabled button does nothing) until kelvmain ends.
  progress=$(window '^Batch Progress$')
  [ -n "$progress" ] || fail "win95: no batch progress window"
  i=0
  while [ -z "$(grep -lsxz "KV_RESTART_RUN=win95.$$" /proc/[0-9]*/environ | grep -v "^/proc/$pid/" || true)" ] &&
        [ $i -lt 1200 ]; do
    sleep 0.1; i=$((i + 1))
  done
  "$shot" "$out/win95-handed-off.png"
  i=0
  while kill -0 "$pid" 2>/dev/null && [ $i -lt 600 ]; do
    xdotool mousemove --window "$progress" 289 280 click 1 2>/dev/null || true
    sleep 0.2; i=$((i + 1))
  done
  wait_end win95
  [ "$status" = 0 ] || { cat "$work/first95.out" "$work/first95.err" >&2; fail "win95: kelvmain ended with $status"; }
  # The shortcut's boot ends by itself once the batch ran.
  i=0
  while [ -n "$(grep -lsxz "KV_RESTART_RUN=win95.$$" /proc/[0-9]*/environ || true)" ] && [ $i -lt 1200 ]; do
    sleep 0.1; i=$((i + 1))
  done
  no_process_left win95
  grep -q "^Setting label on partition: C:KELVANE (FAT, Primary volume, 235.3 MB on Disk:1) to NEW95$" "$work/first95.out" ||
    { cat "$work/first95.out" >&2; fail "win95: the console does not show the batch"; }
  grep -q "^All operations completed.$" "$work/first95.out" || fail "win95: the batch did not complete"
  grep -q "^Boot after restart: the MS-DOS stage ran C:.WINDOWS.SYSTEM.KV_QJ40.KVB (code 0)" "$work/first95.out" ||
    { cat "$work/first95.out" >&2; fail "win95: the boot's outcome"; }
  mlabel -s -i "$image@@$(( $(start_of "$image" 1) * 512 ))" :: | grep -q "Volume label is NEW95 *$" || fail "win95: C: is not NEW95"
  fsck_of "$image" 1
  [ "$(hashes "$image" 1)" = "$c_files" ] || fail "win95: the files of C: changed"
  [ "$(sha256sum <"$machine/drive_c/AUTOEXEC.BAT")" = "$autoexec" ] || fail "win95: AUTOEXEC.BAT changed"
  [ ! -e "$machine/drive_c/PROGRA~1/KELVANE/kvBat.kvb" ] || fail "win95: kvBat.kvb left"
  start next95 XDG_DATA_HOME="$data" KV_RESTART_RUN=next95.$$
  keys alt+o l
  [ -n "$(window '^Label Partition - C:NEW95 ')" ] || fail "win95 next start: C: is not shown as NEW95"
  "$shot" "$out/win95-next-start-dialog.png"
  keys Escape
  kill -TERM "$pid"
  wait_end next95
  [ "$status" = 0 ] || fail "win95 next start: ended with $status"
  no_process_left next95
  echo "label of C: through the Windows 95 restart: ok"
}

case $road in
  label) label_road ;;
  win95) win95_road ;;
  shrink) shrink_road ;;
  *) fail "no road '$road'" ;;
esac

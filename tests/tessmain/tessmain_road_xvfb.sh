#!/bin/sh
# A person's road through the mapper in a real X server, with xdotool (run inside xvfb-run by
# tessmain_xvfb.sh):
#   tessmain_road_xvfb.sh <tessmain> <folder>
# 1. The wizard: Enter through the introduction, Down to "More than one drive letter changed"
#    (the arrow moves the check), Enter through it and the help page that it leads to, Enter on
#    the letters page while no letter is chosen (the box that asks for both, Enter on its OK),
#    the letters D: and E: chosen with the arrow keys, Enter through the drives and the search,
#    a click on Next at the results, Enter on "ready to make the changes", a click on Finish.
# 2. Batch mode: a batch file whose lines say D: to E: and then E: to F:, Enter on the
#    confirmation list, which shows E: to F: first.
# 3. The same batch again: the wizard opens; a click on Cancel ends it.
# After each road the program has ended by itself with status 0, without a sanitizer report,
# and the files name the letters they should.
set -eu
tessmain=$1
out=$2
machine=$out/machine
rm -rf "$machine"
mkdir -p "$machine/drive_c/WINDOWS/SYSTEM" "$machine/drive_d/GAMES" "$machine/drive_e" "$machine/drive_f"
# E: and F: are drives as they are after the change the letters follow.
printf '[machine]\n[drives]\nC = drive_c\nD = drive_d\nE = drive_e\nF = drive_f\n' >"$machine/machine.ini"
printf 'PATH C:\\DOS;D:\\UTILS\r\n' >"$machine/drive_c/AUTOEXEC.BAT"
printf '[windows]\r\nload=d:\\clock.exe\r\n' >"$machine/drive_c/WINDOWS/WIN.INI"
printf 'CD D:\\GAMES\r\n' >"$machine/drive_d/GAMES/GAMES.BAT"

fail() { echo "$*" >&2; exit 1; }
# Starts the mapper with its arguments; its window's id in $window.
start() {
  KV_MACHINE=$machine "$tessmain" "$@" 2>"$out/err" &
  pid=$!
  window=$(xdotool search --sync --onlyvisible --name "$title" | head -1)
  sleep 0.5
}
keys() { for k in "$@"; do xdotool key --window "$window" "$k"; sleep 0.4; done; }
# A click at client coordinates of the window.
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.5; }
# Waits for the program's end (the leak check at the end takes a while) and checks it.
ended() {
  n=0
  while kill -0 "$pid" 2>/dev/null && [ $n -lt 900 ]; do sleep 0.1; n=$((n + 1)); done
  if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid"; fail "$1: the mapper did not end"; fi
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || { cat "$out/err" >&2; fail "$1: exit status $status"; }
  if grep -q -e Sanitizer -e 'runtime error' "$out/err"; then cat "$out/err" >&2; fail "$1: sanitizer report"; fi
}
same() { [ "$(cat "$1")" = "$(printf "$2")" ] || fail "$1: $(od -c "$1" | head -3)"; }

# 1. The wizard.  Next is at (360, 326) and Cancel at (472, 326) of the client area.
title='^Tesselor$'
start
keys Return Down Return Return Return Return Down Tab Down Return Return
sleep 2
click 360 326
keys Return
sleep 2
click 360 326
ended wizard
same "$machine/drive_c/AUTOEXEC.BAT" 'PATH C:\\DOS;E:\\UTILS\r\n'
same "$machine/drive_c/WINDOWS/WIN.INI" '[windows]\r\nload=e:\\clock.exe\r\n'
same "$machine/drive_d/GAMES/GAMES.BAT" 'CD E:\\GAMES\r\n'
echo "wizard: D: became E: in 3 files"

# 2. Batch mode: the file says D: to E: and E: to F:; the mapper runs E: to F: first.
printf 'BATCH_FILE_PROCESSED \r\nKelvaneBatch Version:4.0    FileCreated: 12/12/26 08:03:18\r\n\r\n' \
  >"$machine/drive_c/WINDOWS/SYSTEM/KV_QJ40.KVB"
printf 'TESSELOR ODrvLetter:D, NDrvLetter:E, DrvType:3\r\nTESSELOR ODrvLetter:E, NDrvLetter:F, DrvType:3\r\n' \
  >>"$machine/drive_c/WINDOWS/SYSTEM/KV_QJ40.KVB"
printf 'CD D:\\GAMES\r\n' >"$machine/drive_d/GAMES/GAMES.BAT"
title='^Confirm New Drive Mappings$'
start /batchfile
keys Return
ended batch
same "$machine/drive_c/AUTOEXEC.BAT" 'PATH C:\\DOS;F:\\UTILS\r\n'
same "$machine/drive_d/GAMES/GAMES.BAT" 'CD E:\\GAMES\r\n'
echo "batch: E: became F:, then D: became E:"

# 3. The same batch again: the wizard, cancelled; nothing changes.
title='^Tesselor$'
start /BATCHFILE
click 472 326
ended again
same "$machine/drive_c/AUTOEXEC.BAT" 'PATH C:\\DOS;F:\\UTILS\r\n'
same "$machine/drive_d/GAMES/GAMES.BAT" 'CD E:\\GAMES\r\n'
echo "again: the wizard opened and nothing changed"

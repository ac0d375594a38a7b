#!/bin/sh
# A person's road through the Create wizard in a real X server (Xvfb): kelvmain on a machine
# whose disk sfdisk, mkfs.fat and mcopy made (DATA and MORE with files, free space behind),
# driven by keys and clicks through xdotool: Wizards > Create new partition, Next through
# the pages (FAT, the recommended size, label DATA-1), Finish, Apply Changes, Yes, Exit.  Then
# the outside tools judge the disk: sfdisk -J shows the new entry on a cylinder boundary,
# fsck.fat -n passes on every volume, mlabel -s gives DATA-1, and the old volumes' files are
# unchanged.  A screenshot of each step stays in <folder>.  Exit 77 (skipped) when a tool
# is missing.
#   create_road_xvfb.sh <build folder> <folder>
set -eu
build=$1
out=$2
for tool in xvfb-run xdotool sfdisk mkfs.fat mcopy mlabel fsck.fat python3; do
  command -v $tool >/dev/null 2>&1 || { echo "$tool not installed: skipped"; exit 77; }
done
rm -rf "$out"
machine=$out/machine
mkdir -p "$machine/disks" "$machine/drive_w/WINDOWS/SYSTEM" "$machine/drive_w/KELVANE" "$out/files"
img=$machine/disks/disk0.img
C=$((255 * 63))
truncate -s $((60 * C * 512)) "$img"
printf 'label: dos\nstart=63, size=%d, type=6\nstart=%d, size=%d, type=6\n' $((20 * C - 63)) $((20 * C)) $((12 * C)) |
  sfdisk -q "$img"
export MTOOLS_SKIP_CHECK=1
# One FAT16 volume at sector $1 of $2 sectors, labelled $3, with $4 files of random bytes.
volume() {
  mkfs.fat -F 16 -n "$3" -h "$1" --offset "$1" "$img" $(($2 / 2)) >"$out/mkfs.txt" 2>&1 || { cat "$out/mkfs.txt" >&2; exit 1; }
  mkdir -p "$out/files/$3/SUB"
  i=0
  while [ $i -lt "$4" ]; do
    head -c $((7000 * i + 513)) /dev/urandom >"$out/files/$3/SUB/F$i.BIN"
    i=$((i + 1))
  done
  mcopy -s -i "$img@@$(($1 * 512))" "$out/files/$3/SUB" ::
}
volume 63 $((20 * C - 63)) DATA 40
volume $((20 * C)) $((12 * C)) MORE 10
cat >"$machine/machine.ini" <<INI
[machine]
windows_dir = W:\\WINDOWS
system_dir = W:\\WINDOWS\\SYSTEM
program_dir = W:\\KELVANE
[disk0]
path = disks/disk0.img
[drives]
W = drive_w
INI

LSAN_OPTIONS="suppressions=$(cd "$(dirname "$0")/.." && pwd)/forms/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export LSAN_OPTIONS
env -u QT_QPA_PLATFORM -u DISPLAY QT_QPA_PLATFORM=xcb KV_MACHINE="$machine" \
  xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
  exe=$1 shooter=$2 out=$3
  "$exe" 2>"$out/kelvmain.err" & pid=$!
  fail() { echo "road: $*" >&2; "$shooter" "$out/failed.png"; kill -TERM $pid 2>/dev/null; exit 1; }
  # Waits for a visible window whose title matches $1 and gives it the keyboard.
  window() {
    id=$(timeout 60 xdotool search --sync --onlyvisible --name "$1" | head -n 1) || fail "no window \"$1\""
    xdotool windowfocus --sync "$id" 2>/dev/null || true
    sleep 0.5
  }
  shot() { "$shooter" "$out/$1.png"; }
  keys() { xdotool key --delay 120 "$@"; sleep 0.8; }
  window "^Kelvane 4"
  keys alt+w c
  window "^Create new partition$"
  shot 1-welcome
  keys Return
  shot 2-drive
  keys Return
  shot 3-fs
  keys Return
  shot 4-size
  keys Return
  xdotool type --delay 120 "data-1"
  sleep 0.5
  shot 5-label
  keys Return
  shot 6-confirm
  keys Return
  sleep 1
  window "^Kelvane 4"
  shot 7-pending
  keys alt+g a
  sleep 1
  shot 8-apply-question
  keys Return
  # The apply runs; at its end the notice that drive letters change at the restart, then the
  # progress dialog with "The operation completed successfully.": OK to each.
  sleep 6
  shot 9-applied
  keys Return
  shot 10-done
  keys Return
  window "^Kelvane 4"
  shot 11-after
  keys alt+g x
  sleep 1
  # The drive letters changed: the machine restarts (OK), which ends kelvmain.
  shot 12-exit
  keys Return
  timeout 60 sh -c "while kill -0 $pid 2>/dev/null; do sleep 0.2; done" || fail "kelvmain did not end"
  status=0
  wait $pid || status=$?
  # 86: the machine restarts once kelvmain has let go of its disks.
  [ $status = 86 ] || { echo "road: kelvmain ended with $status, not by the restart" >&2; exit 1; }
  ! grep -q Sanitizer "$out/kelvmain.err" || { cat "$out/kelvmain.err" >&2; exit 1; }' sh "$build/kelvmain" "$build/tests/kvscreenshot" "$out"

# What the outside tools say of the disk now.
sfdisk -J "$img" >"$out/table.json"
python3 - "$out/table.json" $((20 * C - 63)) $((12 * C)) $C >"$out/volumes" <<'PY' || { cat "$out/table.json" >&2; exit 1; }
import json, sys
parts = json.load(open(sys.argv[1]))["partitiontable"]["partitions"]
data, more, cyl = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
def fail(why):
    sys.exit("road: " + why)
if [(p["start"], p["size"]) for p in parts[:2]] != [(63, data), (20 * cyl, more)]:
    fail("the old entries changed")
ext = [p for p in parts if p["type"] in ("5", "f", "85")]
new = [p for p in parts[2:] if p not in ext]
if len(ext) != 1 or len(new) != 1:
    fail("not one extended and one new entry")
e, n = ext[0], new[0]
if e["start"] % cyl or (e["start"] + e["size"]) % cyl:
    fail("the extended partition is not on cylinder boundaries")
if n["start"] != e["start"] + 63 or n["start"] + n["size"] != e["start"] + e["size"]:
    fail("the new partition does not fill its extended partition from its second track")
for p in (parts[0], parts[1], n):
    print(p["start"], p["size"])
PY
while read -r start size; do
  dd if="$img" of="$out/volume.img" bs=512 skip="$start" count="$size" status=none
  fsck.fat -n "$out/volume.img" >"$out/fsck.txt" 2>&1 || { cat "$out/fsck.txt" >&2; echo "road: fsck.fat fails at $start" >&2; exit 1; }
  last=$start
done <"$out/volumes"
rm -f "$out/volume.img"
mlabel -s -i "$img@@$((last * 512))" :: | grep -q "Volume label is DATA-1" ||
  { echo "road: the new volume is not labelled DATA-1" >&2; mlabel -s -i "$img@@$((last * 512))" :: >&2; exit 1; }
for v in DATA:63 MORE:$((20 * C)); do
  mkdir -p "$out/after/${v%%:*}"
  mcopy -s -n -i "$img@@$((${v#*:} * 512))" ::SUB "$out/after/${v%%:*}"
  diff -r "$out/files/${v%%:*}" "$out/after/${v%%:*}" || { echo "road: files of ${v%%:*} changed" >&2; exit 1; }
done
rm -f "$img"
echo "road: the new partition DATA-1 made through the wizard and applied; the disk checks out"

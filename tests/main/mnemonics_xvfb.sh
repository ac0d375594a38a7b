#!/bin/sh
# kelvmain driven by the dialogs' mnemonics alone, in a real X server (Xvfb, xdotool), on a
# machine made by sfdisk, mkfs.fat, the NTFS fixture script (mkntfs, ntfscp), mke2fs and mkswap:
# C: FAT16, an NTFS volume with files, a hidden FAT16 volume, and in the extended partition D:
# FAT32, ext2, swap and free space.
#   - Operations > Advanced on the hidden volume: the item's accelerator (Unhi&de) opens the
#     Unhide dialog, which is closed again.
#   - Create in the free space: the focus starts in "Create as"; Alt+A and H (HPFS), Alt+L and
#     a label, Alt+S and a size, Enter: that file system, label and size, no letter of a
#     mnemonic typed anywhere.
#   - Resize of the NTFS volume: Alt+A, Alt+B, Alt+S and a text that is no number, Tab: the
#     error box says so; then Alt+S and a size, Enter: a shrink with the start kept.
# Apply, then the outside tools judge the disk: sfdisk -d (the NTFS start kept, its size the one
# typed; the new entry's type, start and size), ntfsresize --info and ntfsfix -n, every NTFS
# file read back by ntfscat with its hash, blkid and the HPFS reader on the new volume (its
# type and label); kelvmain ends on SIGTERM and leaves no process behind.  Screenshots stay in
# OUT for a person.
#
#   mnemonics_xvfb.sh BUILD OUT
#
# Exit 77 (skipped) when xvfb-run, xdotool or an outside tool is missing.
set -eu
if [ "${1:-}" != "--inside" ]; then
  build=$1 out=$2
  for tool in xvfb-run xdotool sfdisk mkfs.fat mkntfs ntfscp ntfscat ntfsresize ntfsfix mke2fs mkswap \
              blkid python3 md5sum; do
    command -v $tool >/dev/null 2>&1 || { echo "$tool not installed: skipped"; exit 77; }
  done
  exec sh "$(dirname "$0")/../support/xvfb_run.sh" "$out" -u KV_MACHINE \
    sh "$0" --inside "$build" "$out" "$(cd "$(dirname "$0")/../.." && pwd)"
fi
build=$2 out=$3 source=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work"
shot=$build/tests/kvscreenshot
fixture=$source/tests/fixtures/ntfs/ntfs_fixture.py
pid=

fail() {
  echo "FAILED: $*" >&2
  "$shot" "$out/failed.png" 2>/dev/null || true
  [ -z "$pid" ] || kill -TERM "$pid" 2>/dev/null || true
  exit 1
}

# ---- the machine ----
C=$((255 * 63))
machine=$work/machine
image=$machine/disks/disk0.img
mkdir -p "$machine/disks" "$machine/drive_w/WINDOWS/SYSTEM" "$machine/drive_w/KELVANE"
truncate -s $((40 * C * 512)) "$image"
sfdisk -q "$image" <<EOF
label: dos
start=63, size=$((4 * C - 63)), type=6
start=$((4 * C)), size=$((6 * C)), type=7
start=$((10 * C)), size=$((4 * C)), type=16
start=$((14 * C)), size=$((26 * C)), type=5
start=$((14 * C + 63)), size=$((6 * C - 63)), type=b
start=$((20 * C + 63)), size=$((2 * C - 63)), type=83
start=$((22 * C + 63)), size=$((C - 63)), type=82
EOF
# One volume made by `$1` on the partition at sector $2 of $3 sectors.
at() {
  dd if="$image" of="$work/volume" bs=512 skip="$2" count="$3" status=none
  sh -c "$1 \"$work/volume\"" >"$work/mkfs.out" 2>&1 || { cat "$work/mkfs.out" >&2; fail "$1"; }
  dd if="$work/volume" of="$image" bs=512 seek="$2" conv=notrunc,sparse status=none
  rm -f "$work/volume"
}
at "mkfs.fat -F 16 -n DRIVEC -h 63" 63 $((4 * C - 63))
at "mkfs.fat -F 16 -n HIDDEN -h $((10 * C))" $((10 * C)) $((4 * C))
at "mkfs.fat -F 32 -s 1 -n DRIVED -h $((14 * C + 63))" $((14 * C + 63)) $((6 * C - 63))
at "mke2fs -q -t ext2 -F" $((20 * C + 63)) $((2 * C - 63))
at "mkswap" $((22 * C + 63)) $((C - 63))
# NTFS in the version the engine handles, with files; its boot sector counts its own start.
ntfs_files="--file NOTES.TXT=40000:1 --file DATA.BIN=300000:2 --dir SUB --file SUB/DEEP.TXT=9000:3"
python3 "$fixture" make "$work/ntfs" 0 4096 --sectors $((6 * C)) --label NTFSVOL $ntfs_files \
  >"$work/fixture.out" 2>&1 || { cat "$work/fixture.out" >&2; fail "the NTFS fixture"; }
dd if="$work/ntfs" of="$image" bs=512 seek=$((4 * C)) conv=notrunc,sparse status=none
rm -f "$work/ntfs"
python3 - "$image" $((4 * C)) <<'PY'
import struct, sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2]) * 512 + 28)
    f.write(struct.pack("<I", int(sys.argv[2])))
PY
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

# The files of the NTFS volume at sector $1 of $2 sectors, with their hashes.
ntfs_hashes() {
  dd if="$image" of="$work/ntfs" bs=512 skip="$1" count="$2" status=none
  for f in NOTES.TXT DATA.BIN SUB/DEEP.TXT; do
    printf '%s %s\n' "$f" "$(ntfscat "$work/ntfs" "$f" | md5sum | cut -d' ' -f1)"
  done
}
# Start and size of partition N, from sfdisk -d.
start_of() { sfdisk -d "$image" | sed -n "s|^$image$1 : start= *\([0-9]*\),.*|\1|p"; }
size_of() { sfdisk -d "$image" | sed -n "s|^$image$1 : start= *[0-9]*, size= *\([0-9]*\),.*|\1|p"; }
type_of() { sfdisk -d "$image" | sed -n "s|^$image$1 : .*type=\([0-9a-f]*\).*|\1|p"; }
ntfs_before=$(ntfs_hashes $((4 * C)) $((6 * C)))

# ---- the keyboard ----
# Every wait below is for a condition; its limit in seconds (by the clock, however slow each
# look is on a loaded machine) only ends a run that would never get there.
until_() { echo $(($(date +%s) + $1)); }
before() { [ "$(date +%s)" -lt "$1" ]; }
# The first visible window whose title matches $1 (empty when none).  A search ends with an X
# error when a pop-up it looks at goes away meanwhile: then it is asked again.
find_window() {
  tries=0
  while :; do
    found=$(xdotool search --onlyvisible --name "$1" 2>"$work/search.err" | head -1) || true
    grep -q "X Error" "$work/search.err" || break
    tries=$((tries + 1))
    [ $tries -lt 100 ] || fail "xdotool search keeps failing: $(cat "$work/search.err")"
  done
  echo "$found"
}
# Waits (60 s at most) for a visible window whose title matches $1 and gives it the keyboard;
# its id in $win.  Keys typed afterwards reach it in order.
focus() {
  end=$(until_ 60)
  while :; do
    win=$(find_window "$1")
    [ -z "$win" ] || ! timeout 60 xdotool windowfocus --sync "$win" 2>/dev/null || return 0
    before "$end" || fail "no window \"$1\" that takes the keyboard"
    sleep 0.1
  done
}
# Waits (60 s at most) until no visible window's title matches $1.
gone() {
  end=$(until_ 60)
  while [ -n "$(find_window "$1")" ]; do
    before "$end" || fail "\"$1\" is still open"
    sleep 0.1
  done
}
keys() { xdotool key --clearmodifiers "$@"; }
type_text() { xdotool type --clearmodifiers "$1"; }
# The main window's Partitions menu: the item whose text holds $1, by its number.
select_partition() {
  focus '^Kelvane 4'
  keys alt+p
  "$shot" "$out/partitions-menu.png"
  keys "$1"
  gone '^Partitions$'
}

env KV_MACHINE="$machine" KV_MNEMONIC_RUN=$$ "$build/kelvmain" >"$work/kelvmain.out" 2>"$work/kelvmain.err" &
pid=$!

# ---- Operations > Advanced on the hidden volume: Unhi&de ----
select_partition 3
focus '^Kelvane 4'
keys alt+o a
"$shot" "$out/advanced-menu.png"
keys d
focus '^Unhide Partition'
"$shot" "$out/unhide.png"
keys Escape
gone '^Unhide Partition'

# ---- Create in the free space of the extended partition ----
select_partition 8
focus '^Kelvane 4'
keys alt+o t
focus '^Create Partition'
"$shot" "$out/create-open.png"
# The focus starts in "Create as": a mnemonic typed into it would pick a file system.
keys alt+a h
keys alt+l
type_text BYKEYS
keys alt+s
type_text 40
"$shot" "$out/create-typed.png"
keys Return
gone '^Create Partition'

# ---- Resize / Move on the NTFS volume: Alt+S, a text that is no number, then a size ----
select_partition 2
focus '^Kelvane 4'
keys alt+o r
focus '^Resize / Move Partition'
"$shot" "$out/resize-open.png"
# Round the three values; a letter typed into one would be said as no number on leaving it.
keys alt+a alt+b alt+s
type_text abc
keys Tab
focus '^Error$'
"$shot" "$out/resize-not-a-number.png"
keys Return
gone '^Error$'
focus '^Resize / Move Partition'
keys alt+s
type_text 24
"$shot" "$out/resize-typed.png"
keys Return
gone '^Resize / Move Partition'

# ---- Apply ----
focus '^Kelvane 4'
"$shot" "$out/pending.png"
keys ctrl+a
focus '^Kelvane$'
keys Return
focus '^Batch Progress'
# The batch runs; a finding of the engine's checks comes in a box of its own, answered OK.  Its
# OK button takes Alt+O once the batch has ended (until then it is disabled), which closes it.
batch_end=$(until_ 240)
while [ -n "$(find_window '^Batch Progress')" ]; do
  before "$batch_end" || fail "the batch did not end"
  if [ -n "$(find_window '^Error$')" ]; then
    focus '^Error$'
    "$shot" "$out/apply-finding.png"
    keys Return
    gone '^Error$'
  elif win=$(find_window '^Batch Progress') && [ -n "$win" ]; then
    timeout 60 xdotool windowfocus --sync "$win" 2>/dev/null && keys alt+o
  fi
  sleep 0.1
done
focus '^Kelvane 4'
"$shot" "$out/applied.png"
kill -TERM "$pid"
end=$(until_ 60)
while kill -0 "$pid" 2>/dev/null; do
  before "$end" || fail "kelvmain still runs 60 s after SIGTERM"
  sleep 0.1
done
status=0
wait "$pid" || status=$?
pid=
[ "$status" = 0 ] || { cat "$work/kelvmain.err" >&2; fail "kelvmain ended with $status"; }
! grep -q Sanitizer "$work/kelvmain.err" || { cat "$work/kelvmain.err" >&2; fail "the sanitizers spoke"; }
left=$(grep -lsxz "KV_MNEMONIC_RUN=$$" /proc/[0-9]*/environ || true)
[ -z "$left" ] || fail "processes are left: $left"

# ---- what the outside tools say of the disk ----
sfdisk -d "$image" >"$out/table.txt"
# The NTFS shrink: the start kept, the size the one typed (24 MB: three whole cylinders).
[ "$(start_of 2)" = $((4 * C)) ] || { cat "$out/table.txt" >&2; fail "the NTFS volume moved"; }
[ "$(size_of 2)" = $((3 * C)) ] || { cat "$out/table.txt" >&2; fail "the NTFS volume is not 24 MB"; }
dd if="$image" of="$work/ntfs" bs=512 skip=$((4 * C)) count=$((3 * C)) status=none
ntfsfix -n "$work/ntfs" >"$work/ntfsfix.out" 2>&1 || { cat "$work/ntfsfix.out" >&2; fail "ntfsfix -n"; }
ntfsresize --info --force --no-progress-bar "$work/ntfs" >"$work/ntfsresize.out" 2>&1 ||
  { cat "$work/ntfsresize.out" >&2; fail "ntfsresize --info"; }
[ "$(ntfs_hashes $((4 * C)) $((3 * C)))" = "$ntfs_before" ] || fail "the NTFS files changed"
# The new partition: HPFS (type 7) at the free space's start, 40 MB as whole cylinders, its
# label the one typed.
new=$(sfdisk -d "$image" | grep -c "^$image")
[ "$new" = 8 ] || { cat "$out/table.txt" >&2; fail "not one new entry"; }
[ "$(type_of 8)" = 7 ] || { cat "$out/table.txt" >&2; fail "the new entry is not HPFS's type"; }
[ "$(start_of 8)" = $((23 * C + 63)) ] || { cat "$out/table.txt" >&2; fail "the new entry's start"; }
[ "$(size_of 8)" = $((5 * C - 63)) ] || { cat "$out/table.txt" >&2; fail "the new entry is not 40 MB"; }
dd if="$image" of="$work/new" bs=512 skip=$((23 * C + 63)) count=$((5 * C - 63)) status=none
blkid -p -o export "$work/new" >"$out/new-volume.txt" 2>&1 || true
grep -qx "TYPE=hpfs" "$out/new-volume.txt" || { cat "$out/new-volume.txt" >&2; fail "blkid finds no HPFS volume"; }
grep -qx "LABEL=BYKEYS" "$out/new-volume.txt" || { cat "$out/new-volume.txt" >&2; fail "the new label"; }
python3 "$source/tests/tools/hpfs_reader.py" "$work/new" >"$work/hpfs.out" 2>&1 ||
  { cat "$work/hpfs.out" >&2; fail "the HPFS reader's check"; }
echo "resize, create and unhide by their mnemonics: ok"

#!/usr/bin/env python3
"""The physical floor of the benchmark rows: the bytes a volume has in use, found where they lie,
and read and written once.

  floor.py runs-fat VOLUME [OFFSET]        the system area and the clusters in use of a FAT12/16/32
                                           volume (at byte OFFSET of the file)
  floor.py runs-bitmap BITMAP UNIT [FROM]  the units set in a bitmap file (NTFS's $Bitmap as
                                           ntfscat gives it), from unit FROM on
  floor.py runs-ext2 BLOCKSIZE BLOCKS      the blocks in use of an ext2 volume, from dumpe2fs's
                                           group lines on standard input
  floor.py runs-sectors RUNS [FROM]        "first count" sector runs (hpfs_reader.py --owned),
                                           from sector FROM on
  floor.py copy IMAGE FROM TO RUNS         the runs read at byte FROM + offset of IMAGE and
                                           written at TO + offset, in requests of at most 4 MiB,
                                           then one fsync: what any tool that carries the bytes
                                           in use must do at least
  floor.py clip RUNS FROM                  the part of the runs from byte FROM on
  floor.py sum RUNS                        the bytes the runs hold

Runs are lines "offset length" in bytes, relative to the volume's first byte, ascending and
merged where they touch."""
import os
import re
import struct
import sys

CHUNK = 4 * 1024 * 1024


def emit(runs):
    """Prints the runs merged where they touch."""
    last = None
    out = []
    for start, length in sorted(runs):
        if length <= 0:
            continue
        if last and last[0] + last[1] >= start:
            last[1] = max(last[1], start + length - last[0])
        else:
            last = [start, length]
            out.append(last)
    sys.stdout.write(''.join('%d %d\n' % (s, n) for s, n in out))


def runs_of_bits(bits, unit, first):
    """The runs of set bits of a little-endian bitmap, from bit `first` on, in bytes."""
    runs = []
    start = None
    total = len(bits) * 8
    for i in range(first, total + 1):
        used = i < total and bits[i // 8] >> (i % 8) & 1
        if used and start is None:
            start = i
        elif not used and start is not None:
            runs.append((start * unit, (i - start) * unit))
            start = None
    return runs


def runs_fat(path, offset):
    with open(path, 'rb') as f:
        f.seek(offset)
        boot = f.read(512)
        bps, spc, reserved, fats, root_entries, total16 = struct.unpack_from('<HBHBHH', boot, 11)
        per_fat = struct.unpack_from('<H', boot, 22)[0] or struct.unpack_from('<I', boot, 36)[0]
        total = total16 or struct.unpack_from('<I', boot, 32)[0]
        root_sectors = (root_entries * 32 + bps - 1) // bps
        data = reserved + fats * per_fat + root_sectors
        clusters = (total - data) // spc
        kind = 12 if clusters < 4085 else 16 if clusters < 65525 else 32
        f.seek(offset + reserved * bps)
        fat = f.read(per_fat * bps)
    runs = [(0, data * bps)]
    cluster_bytes = spc * bps
    for c in range(2, clusters + 2):
        if kind == 32:
            entry = struct.unpack_from('<I', fat, c * 4)[0] & 0x0FFFFFFF
        elif kind == 16:
            entry = struct.unpack_from('<H', fat, c * 2)[0]
        else:
            pair = struct.unpack_from('<H', fat, c * 3 // 2)[0]
            entry = pair >> 4 if c & 1 else pair & 0xFFF
        if entry:
            runs.append(((data + (c - 2) * spc) * bps, cluster_bytes))
    emit(runs)


def runs_ext2(block_size, blocks):
    """dumpe2fs prints each group's block range and its free blocks; the rest is in use."""
    free = []
    groups = []
    for line in sys.stdin:
        m = re.match(r'Group \d+: \(Blocks (\d+)-(\d+)', line)
        if m:
            groups.append((int(m.group(1)), int(m.group(2))))
            continue
        m = re.match(r'\s+Free blocks: (.*)', line)
        if m and m.group(1).strip():
            for part in m.group(1).split(','):
                a, _, b = part.strip().partition('-')
                free.append((int(a), int(b or a)))
    free.sort()
    runs = []
    at = 0
    for a, b in free:
        if a > at:
            runs.append((at * block_size, (a - at) * block_size))
        at = max(at, b + 1)
    if at < blocks:
        runs.append((at * block_size, (blocks - at) * block_size))
    emit(runs)


def copy(image, source, target, runs_path):
    fd = os.open(image, os.O_RDWR)
    with open(runs_path) as f:
        for line in f:
            start, length = map(int, line.split())
            done = 0
            while done < length:
                n = min(CHUNK, length - done)
                data = os.pread(fd, n, source + start + done)
                if len(data) != n:
                    sys.exit('floor.py: short read at %d' % (source + start + done))
                os.pwrite(fd, data, target + start + done)
                done += n
    os.fsync(fd)
    os.close(fd)


def main():
    a = sys.argv[1:]
    if a[:1] == ['runs-fat'] and len(a) in (2, 3):
        runs_fat(a[1], int(a[2]) if len(a) == 3 else 0)
    elif a[:1] == ['runs-bitmap'] and len(a) in (3, 4):
        with open(a[1], 'rb') as f:
            bits = f.read()
        emit(runs_of_bits(bits, int(a[2]), int(a[3]) if len(a) == 4 else 0))
    elif a[:1] == ['runs-ext2'] and len(a) == 3:
        runs_ext2(int(a[1]), int(a[2]))
    elif a[:1] == ['runs-sectors'] and len(a) in (2, 3):
        first = int(a[2]) if len(a) == 3 else 0
        runs = []
        with open(a[1]) as f:
            for line in f:
                s, n = map(int, line.split())
                if s + n > first:
                    s2 = max(s, first)
                    runs.append((s2 * 512, (s + n - s2) * 512))
        emit(runs)
    elif a[:1] == ['copy'] and len(a) == 5:
        copy(a[1], int(a[2]), int(a[3]), a[4])
    elif a[:1] == ['clip'] and len(a) == 3:
        first = int(a[2])
        runs = []
        with open(a[1]) as f:
            for line in f:
                s, n = map(int, line.split())
                if s + n > first:
                    runs.append((max(s, first), s + n - max(s, first)))
        emit(runs)
    elif a[:1] == ['sum'] and len(a) == 2:
        with open(a[1]) as f:
            print(sum(int(line.split()[1]) for line in f if line.strip()))
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()

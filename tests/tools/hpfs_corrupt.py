#!/usr/bin/env python3
"""Writes into an HPFS volume image with the structures as tests/tools/hpfs_reader.py parses
them: populates a fresh volume, gives files extended attributes, or makes one corruption.

usage: hpfs_corrupt.py MODE IMAGE [--offset SECTOR] [options]
  populate  --fanout 3,4 --files 10 --size 700 [--fragment 7]
            a tree of directories (each level's fan-out; files in the last level's
            directories); every --fragment-th file is cut in runs with free gaps between them,
            20 of them (an allocation sector) or 5 in turn
  add-eas   [--count 6]
            the first files without outside EAs get, in turn: an EA list in one run, an EA
            list held through an allocation sector, a value stored outside in a run
  edit ROW  one corruption: data-free, fnode-parent, dirblock-self, short-extent,
            alloc-count, hotfix-101, spare-damaged, super-magic, version, leak
Prints what it did; exit status 1 when the volume has nothing the mode needs."""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hpfs_reader import SECTOR, checksum, u16, u32  # noqa: E402

FNODE_MAGIC = 0xF7E40AAE
ALLOC_MAGIC = 0x37E40AAE
DIRBLOCK_MAGIC = 0x77E40AAE
TIME = 0x60000000


def p32(b, o, v):
    struct.pack_into('<I', b, o, v & 0xFFFFFFFF)


def p16(b, o, v):
    struct.pack_into('<H', b, o, v)


class Image:
    """The volume with its band bitmaps in memory; sectors written at once."""

    def __init__(self, path, offset):
        self.f = open(path, 'r+b')
        self.base = offset * SECTOR
        self.sb = bytearray(self.read(16))
        self.sp = bytearray(self.read(17))
        self.n = u32(self.sb, 16)
        bands = (self.n + 16383) // 16384
        lst = self.read(u32(self.sb, 24), (self.n + 8388607) // 8388608 * 4)
        self.bitmap_at = [u32(lst, 4 * i) for i in range(bands)]
        self.free = bytearray()
        for at in self.bitmap_at:
            self.free += self.read(at, 4)
        self.band_start = u32(self.sb, 52)
        self.band_size = u32(self.sb, 48)
        self.dmap_at = u32(self.sb, 60)
        self.dmap = bytearray(self.read(self.dmap_at, 4))
        self.cursor = 20

    def read(self, sector, count=1):
        self.f.seek(self.base + sector * SECTOR)
        return self.f.read(count * SECTOR)

    def write(self, sector, data):
        assert len(data) % SECTOR == 0
        self.f.seek(self.base + sector * SECTOR)
        self.f.write(bytes(data))

    def is_free(self, s):
        return (self.free[s >> 3] >> (s & 7)) & 1

    def mark(self, s, count, free):
        for x in range(s, s + count):
            if free:
                self.free[x >> 3] |= 1 << (x & 7)
            else:
                self.free[x >> 3] &= ~(1 << (x & 7)) & 0xFF

    def alloc(self, count, align=1):
        """The first run of `count` free sectors from the cursor on, marked used."""
        s = (self.cursor + align - 1) // align * align
        while s + count <= self.n:
            run = 0
            while run < count and self.is_free(s + run):
                run += 1
            if run == count:
                self.mark(s, count, False)
                self.cursor = s + count
                return s
            s = (s + run + 1 + align - 1) // align * align
        raise SystemExit('hpfs_corrupt: volume full')

    def alloc_dirblock(self):
        for b in range(self.band_size // 4):
            if (self.dmap[b >> 3] >> (b & 7)) & 1:
                self.dmap[b >> 3] &= ~(1 << (b & 7)) & 0xFF
                return self.band_start + 4 * b
        return self.alloc(4, 4)

    def flush(self):
        for i, at in enumerate(self.bitmap_at):
            self.write(at, self.free[i * 2048:(i + 1) * 2048])
        self.write(self.dmap_at, self.dmap)

    def write_super_spare(self):
        p32(self.sp, 44, 0)
        p32(self.sp, 40, checksum(bytes(self.sb)))
        p32(self.sp, 44, checksum(bytes(self.sp)))
        self.write(16, self.sb)
        self.write(17, self.sp)


# ---- Building -------------------------------------------------------------------------------

def entry(name, fnode, size, attr, flags=0, down=None):
    nl = len(name)
    length = (31 + nl + 3) & ~3
    if down is not None:
        length += 4
        flags |= 0x04
    e = bytearray(length)
    p16(e, 0, length)
    e[2] = flags
    e[3] = attr
    p32(e, 4, fnode)
    for o in (8, 16, 20):
        p32(e, o, TIME)
    p32(e, 12, size)
    e[30] = nl
    e[31:31 + nl] = name
    if down is not None:
        p32(e, length - 4, down)
    return e


def dirblock(sector, parent, dir_fnode, entries):
    d = bytearray(2048)
    p32(d, 0, DIRBLOCK_MAGIC)
    p32(d, 8, 1)
    p32(d, 12, parent)
    p32(d, 16, sector)
    body = entry(b'\x01\x01', dir_fnode, 0, 0x10, 0x01)
    for e in entries:
        body += e
    body += entry(b'\xff', 0, 0, 0, 0x08)
    if 20 + len(body) > 2048:
        raise SystemExit('hpfs_corrupt: too many entries for one dirblock')
    d[20:20 + len(body)] = body
    p32(d, 4, 20 + len(body))
    return d


def fnode(name, parent, is_dir):
    f = bytearray(SECTOR)
    p32(f, 0, FNODE_MAGIC)
    f[12] = len(name)
    f[13:13 + min(15, len(name))] = name[:15]
    p32(f, 28, parent)
    f[55] = 1 if is_dir else 0
    p16(f, 184, 196)
    return f


def set_leaves(node, hdr, runs, slots):
    """A leaf header at `hdr` with (file sector, count, disk) runs."""
    node[hdr] = node[hdr] & 0x20
    node[hdr + 4] = slots - len(runs)
    node[hdr + 5] = len(runs)
    p16(node, hdr + 6, 8 + 12 * len(runs))
    for i, r in enumerate(runs):
        struct.pack_into('<III', node, hdr + 8 + 12 * i, *r)


def file_runs(img, count, pieces):
    """The data runs of a file of `count` sectors: one, or `pieces` with a free gap after each."""
    if pieces <= 1 or count < pieces:
        return [(0, count, img.alloc(count))] if count else []
    runs, fs = [], 0
    for i in range(pieces):
        n = count // pieces + (1 if i < count % pieces else 0)
        runs.append((fs, n, img.alloc(n)))
        fs += n
        img.cursor += 1
    return runs


def write_file(img, name, parent, size, pieces, number):
    fs = img.alloc(1)
    f = fnode(name, parent, False)
    p32(f, 160, size)
    count = (size + 511) // 512
    runs = file_runs(img, count, pieces)
    if len(runs) <= 8:
        set_leaves(f, 56, runs, 8)
    else:
        a = img.alloc(1)
        node = bytearray(SECTOR)
        p32(node, 0, ALLOC_MAGIC)
        p32(node, 4, a)
        p32(node, 8, fs)
        node[12] = 0x20
        set_leaves(node, 12, runs, 40)
        img.write(a, node)
        f[56] = 0x80
        f[60], f[61] = 11, 1
        p16(f, 62, 16)
        struct.pack_into('<II', f, 64, 0xFFFFFFFF, a)
    for fsec, n, disk in runs:
        data = bytearray()
        for k in range(n):
            data += struct.pack('<II', number, fsec + k) * (SECTOR // 8)
        img.write(disk, data)
    img.write(fs, f)
    return fs


def write_directory(img, sector, parent, name, levels, files, size, fragment, counter):
    """The directory whose fnode is at `sector`: its children, its top dirblock, its fnode."""
    entries = []
    if levels:
        for i in range(levels[0]):
            child = b'D%03d' % i
            cs = img.alloc(1)
            write_directory(img, cs, sector, child, levels[1:], files, size, fragment, counter)
            entries.append(entry(child, cs, 0, 0x10))
    else:
        for i in range(files):
            counter[0] += 1
            n = counter[0]
            pieces = 1
            if fragment and n % fragment == 0:
                pieces = 20 if (n // fragment) % 2 else 5
            child = b'F%05d.DAT' % i
            fsize = size + n % 3 * 211 if pieces == 1 else pieces * 1024 - 100
            fs = write_file(img, child, sector, fsize, pieces, n)
            entries.append(entry(child, fs, fsize, 0x20))
    d = img.alloc_dirblock()
    img.write(d, dirblock(d, sector, sector, entries))
    if name is None:
        return d
    f = fnode(name, parent, True)
    set_leaves(f, 56, [(0xFFFFFFFF, 0, d)], 8)
    img.write(sector, f)
    return d


def populate(img, a):
    root = u32(img.sb, 12)
    rf = bytearray(img.read(root))
    old_top = u32(rf, 72)
    levels = [int(x) for x in a.fanout.split(',') if x]
    counter = [0]
    top = write_directory(img, root, root, None, levels, a.files, a.size, a.fragment, counter)
    # The root's new top dirblock replaces the one the format wrote.
    p32(rf, 72, top)
    img.write(root, rf)
    if img.band_start <= old_top <= img.band_start + img.band_size - 1:
        b = (old_top - img.band_start) // 4
        img.dmap[b >> 3] |= 1 << (b & 7)
    else:
        img.mark(old_top, 4, True)
    img.flush()
    print('files %d' % counter[0])


# ---- Walking --------------------------------------------------------------------------------

def walk(img):
    """(files, dirblocks): files as (fnode sector, directory fnode, dirblock, entry offset)."""
    files, blocks = [], []

    def scan(d, dir_fnode, depth):
        data = img.read(d, 4)
        blocks.append(d)
        o = 20
        while o < 2048:
            length, flags, attr = u16(data, o), data[o + 2], data[o + 3]
            if length == 0:
                break
            if flags & 0x04:
                scan(u32(data, o + length - 4), dir_fnode, depth)
            if flags & 0x08:
                break
            if not flags & 0x01:
                fn = u32(data, o + 4)
                if attr & 0x10:
                    if depth < 50:
                        directory(fn, depth + 1)
                else:
                    files.append((fn, dir_fnode, d, o))
            o += length

    def directory(fn, depth):
        scan(u32(img.read(fn), 72), fn, depth)

    directory(u32(img.sb, 12), 0)
    return files, blocks


def leaf_runs(img, f):
    """The data runs of a file fnode, through one level of allocation sectors."""
    runs = []
    if f[56] & 0x80:
        for i in range(f[61]):
            a = img.read(u32(f, 64 + 8 * i + 4))
            for k in range(a[17]):
                runs.append(struct.unpack_from('<III', a, 20 + 12 * k))
    else:
        for k in range(f[61]):
            runs.append(struct.unpack_from('<III', f, 64 + 12 * k))
    return runs


# ---- EAs ------------------------------------------------------------------------------------

def ea_entry(name, value, flags=0):
    return bytes([flags, len(name)]) + struct.pack('<H', len(value)) + name + b'\0' + value


def ea_list(tag, total):
    """EA entries of about `total` bytes."""
    out = b''
    i = 0
    while len(out) < total:
        out += ea_entry(b'KV.%s.%d' % (tag, i), bytes((i + k) & 0xFF for k in range(180)))
        i += 1
    return out


def add_eas(img, a):
    files, _ = walk(img)
    done = 0
    for fs, _, d, o in files:
        if done >= a.count:
            break
        f = bytearray(img.read(fs))
        if u32(f, 44) or f[54]:
            continue
        kind = done % 3
        if kind == 0:
            data = ea_list(b'RUN', 700)
            run = img.alloc((len(data) + 511) // 512)
            img.write(run, data + b'\0' * (-len(data) % 512))
            p32(f, 44, len(data))
            p32(f, 48, run)
            f[54] = 0
        elif kind == 1:
            data = ea_list(b'TREE', 1500)
            count = (len(data) + 511) // 512
            alloc = img.alloc(1)
            first = img.alloc(1)
            img.cursor += 1
            rest = img.alloc(count - 1)
            padded = data + b'\0' * (-len(data) % 512)
            img.write(first, padded[:512])
            img.write(rest, padded[512:])
            node = bytearray(SECTOR)
            p32(node, 0, ALLOC_MAGIC)
            p32(node, 4, alloc)
            p32(node, 8, fs)
            node[12] = 0x20
            set_leaves(node, 12, [(0, 1, first), (1, count - 1, rest)], 40)
            img.write(alloc, node)
            p32(f, 44, len(data))
            p32(f, 48, alloc)
            f[54] = 2
        else:
            value = bytes(range(256)) * 4
            vs = img.alloc(2)
            img.write(vs, value)
            e = ea_entry(b'KV.OUTSIDE', struct.pack('<II', len(value), vs), 0x01)
            at = u16(f, 184) + u16(f, 40) + u16(f, 52)
            if at + len(e) > 512:
                img.mark(vs, 2, True)
                continue
            f[at:at + len(e)] = e
            p16(f, 52, u16(f, 52) + len(e))
        blk = bytearray(img.read(d, 4))
        p32(blk, o + 24, u32(blk, o + 24) + u32(f, 44) + 16)
        img.write(d, blk)
        img.write(fs, f)
        done += 1
    img.flush()
    print('eas %d' % done)
    return 0 if done else 1


# ---- Corruptions ----------------------------------------------------------------------------

def edit(img, row):
    files, blocks = walk(img)
    with_data = [(fs, leaf_runs(img, bytearray(img.read(fs)))) for fs, *_ in files]
    with_data = [(fs, r) for fs, r in with_data if r and r[0][1]]
    if row == 'data-free':
        fs, runs = with_data[0]
        img.mark(runs[0][2], 1, True)
        img.flush()
        print('sector %d of fnode %d marked free' % (runs[0][2], fs))
    elif row == 'fnode-parent':
        fs = files[0][0]
        f = bytearray(img.read(fs))
        p32(f, 28, u32(f, 28) + 1)
        img.write(fs, f)
        print('fnode %d parent %d' % (fs, u32(f, 28)))
    elif row == 'dirblock-self':
        d = blocks[-1]
        data = bytearray(img.read(d, 4))
        p32(data, 16, d + 4)
        img.write(d, data)
        print('dirblock %d names itself %d' % (d, d + 4))
    elif row == 'short-extent':
        for fs, _ in with_data:
            f = bytearray(img.read(fs))
            if not f[56] & 0x80 and f[61] == 1 and u32(f, 68) > 1:
                p32(f, 68, u32(f, 68) - 1)
                img.write(fs, f)
                print('fnode %d extent of %d sectors' % (fs, u32(f, 68)))
                return 0
        return 1
    elif row == 'alloc-count':
        for fs, _ in with_data:
            f = bytearray(img.read(fs))
            if f[56] & 0x80:
                a = u32(f, 68)
                node = bytearray(img.read(a))
                node[16] += 1
                img.write(a, node)
                print('allocation sector %d free count %d' % (a, node[16]))
                return 0
        return 1
    elif row == 'hotfix-101':
        p32(img.sp, 20, 101)
        img.write_super_spare()
    elif row == 'spare-damaged':
        img.sp[8] |= 0x08
        img.write_super_spare()
    elif row == 'super-magic':
        p32(img.sb, 0, u32(img.sb, 0) ^ 0x100)
        img.write_super_spare()
    elif row == 'version':
        img.sb[8] = 3
        img.write_super_spare()
    elif row == 'leak':
        s = img.n - 1
        while s > 20 and not img.is_free(s):
            s -= 1
        img.mark(s, 1, False)
        img.flush()
        print('free sector %d marked used' % s)
    else:
        raise SystemExit('hpfs_corrupt: unknown row ' + row)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('mode', choices=['populate', 'add-eas', 'edit'])
    ap.add_argument('image')
    ap.add_argument('row', nargs='?')
    ap.add_argument('--offset', type=int, default=0)
    ap.add_argument('--fanout', default='2')
    ap.add_argument('--files', type=int, default=10)
    ap.add_argument('--size', type=int, default=700)
    ap.add_argument('--fragment', type=int, default=0)
    ap.add_argument('--count', type=int, default=6)
    a = ap.parse_args()
    img = Image(a.image, a.offset)
    try:
        if a.mode == 'populate':
            populate(img, a)
            return 0
        if a.mode == 'add-eas':
            return add_eas(img, a)
        return edit(img, a.row)
    finally:
        img.f.close()


if __name__ == '__main__':
    sys.exit(main())

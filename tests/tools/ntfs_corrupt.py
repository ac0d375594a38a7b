#!/usr/bin/env python3
"""Targeted damage to an NTFS volume (a partition image), one kind per subcommand.

Independent of the engine's code: it reads and writes the on-disk structures itself, through
the helpers of tests/fixtures/ntfs/ntfs_fixture.py.  NAME is a file's name (its first
$FILE_NAME); RECORD a record number.  Records 0-3 changed by a subcommand are copied to
$MFTMirr as well, unless the subcommand is about the mirror.  Each subcommand prints what it
changed when that is not given (cluster or record numbers), as "key=value" lines.

  bitmap-clear VOLUME NAME           clears the $Bitmap bit of the first cluster of NAME's data
  lost VOLUME COUNT                  sets COUNT free clusters in $Bitmap (first=, last=)
  share VOLUME OWNER NAME            points NAME's data at the first clusters of OWNER (a name
                                     or a record number) and frees NAME's own clusters
  alloc-size VOLUME NAME BYTES       sets the allocated size of NAME's data
  stale-key VOLUME NAME              changes the parent's sequence number in NAME's directory
                                     entry only
  mirror VOLUME                      changes a byte of record 3 in $MFT, not in $MFTMirr
  record-free VOLUME NAME            clears NAME's bit in $MFT's bitmap
  record-used VOLUME [COUNT]         sets the bits of unused records above 15 (record= each)
  overflow VOLUME COUNT              clears COUNT bitmap bits past the last cluster (bits=)
  sequence VOLUME RECORD VALUE       sets a record's sequence number
  boot-byte VOLUME OFFSET VALUE      sets one byte of the boot sector
  order VOLUME NAME                  puts NAME's first two attributes out of order
  instance VOLUME NAME               gives NAME's first attribute an instance number too large
  residency VOLUME NAME              sets the non-resident byte of NAME's data to 2
  dirty VOLUME                       sets the dirty flag in $VOLUME_INFORMATION
  version VOLUME MAJOR MINOR         sets the version in $VOLUME_INFORMATION
  index-bit VOLUME RECORD BIT        sets a bit of a directory's "$I30" block bitmap
  upcase VOLUME CHAR VALUE           sets the entry of character CHAR in $UpCase
  restart VOLUME LAYOUT WORD         writes the two restart pages of $LogFile: the log client
                                     "NTFS" where LAYOUT (1 or 3) puts it, WORD as the clean
                                     dismount word of both
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures",
                                "ntfs"))
import ntfs_fixture as nf  # noqa: E402

REC_MFT, REC_MFTMIRR, REC_VOLUME, REC_BITMAP = 0, 1, 3, 6
TYPE_BITMAP = 0xB0
TYPE_VOLUME_INFORMATION = 0x70
MIRROR_RECORDS = 4
VOLUME_DIRTY = 0x0001
OFF_SEQUENCE, OFF_BYTES_IN_USE, OFF_NEXT_INSTANCE = 16, 24, 40
OFF_ALLOCATED = 40
KEY_PARENT_SEQUENCE = 16 + 6
IE_LENGTH, IE_FLAGS, IE_LAST = 8, 12, 2


class Volume(nf.Image):
    def __init__(self, path):
        super().__init__(path)
        self.path = path
        self.collect_mft_runs()

    def put(self, number, buf, mirror=True):
        """Stores a record; records 0-3 go to $MFTMirr too."""
        self.store(number, buf)
        if mirror and number < MIRROR_RECORDS:
            mbuf = self.load(REC_MFTMIRR)
            runs = nf.decode_runs(mbuf, self.data_runs(mbuf, nf.TYPE_DATA))
            at = nf.disk_offset(runs, self.cluster, number * self.record)
            self.write(at, self.read(self.record_offset(number), self.record))

    def number(self, name):
        if name.isdigit():
            return int(name)
        numbers = nf.inode_numbers(self.path)
        if name not in numbers:
            raise SystemExit("no file named %s" % name)
        return numbers[name]

    def data(self, number):
        buf = self.load(number)
        a = self.data_runs(buf, nf.TYPE_DATA)
        if a is None:
            raise SystemExit("record %d has no non-resident data" % number)
        return buf, a

    # -- bitmaps ---------------------------------------------------------------------------
    def bitmap_byte(self, number, atype, bit):
        """Disk offset of the byte holding `bit` of record `number`'s bitmap attribute."""
        buf = self.load(number)
        a = next(x for x in nf.attributes(buf) if x["type"] == atype and x["name"] == "")
        if not a["nonres"]:
            return ("record", number, a["vofs"] + bit // 8)
        return ("disk", nf.disk_offset(nf.decode_runs(buf, a), self.cluster, bit // 8), None)

    def change_bit(self, number, atype, bit, value):
        kind, at, inrec = self.bitmap_byte(number, atype, bit)
        if kind == "record":
            buf = self.load(at)
            byte = buf[inrec]
            buf[inrec] = (byte | (1 << bit % 8)) if value else (byte & ~(1 << bit % 8))
            self.put(at, buf)
            return
        byte = self.read(at, 1)[0]
        byte = (byte | (1 << bit % 8)) if value else (byte & ~(1 << bit % 8))
        self.write(at, bytes([byte]))

    def bit(self, number, atype, bit):
        kind, at, inrec = self.bitmap_byte(number, atype, bit)
        byte = self.load(at)[inrec] if kind == "record" else self.read(at, 1)[0]
        return (byte >> bit % 8) & 1

    def clusters(self):
        return struct.unpack_from("<Q", self.read(0, nf.SECTOR), 40)[0] * nf.SECTOR // self.cluster


def real_runs(buf, a):
    return [(lcn, length) for _vcn, lcn, length in nf.decode_runs(buf, a) if lcn is not None]


# ---- Subcommands ----------------------------------------------------------------------------

def bitmap_clear(v, name):
    buf, a = v.data(v.number(name))
    lcn = real_runs(buf, a)[0][0]
    v.change_bit(REC_BITMAP, nf.TYPE_DATA, lcn, 0)
    print("cluster=%d" % lcn)


def lost(v, count):
    count = int(count)
    total = v.clusters()
    # The last free run of that length, well away from the files the fixture wrote.
    buf, a = v.data(REC_BITMAP)
    bitmap = v.attr_value(buf, a)
    first = None
    run = 0
    for c in range(total - 1, -1, -1):
        run = run + 1 if not (bitmap[c // 8] >> c % 8) & 1 else 0
        if run == count:
            first = c
            break
    if first is None:
        raise SystemExit("no %d free clusters" % count)
    for c in range(first, first + count):
        v.change_bit(REC_BITMAP, nf.TYPE_DATA, c, 1)
    print("first=%d" % first)
    print("last=%d" % (first + count - 1))


def share(v, owner, name):
    obuf, oa = v.data(v.number(owner))
    olcn, olength = real_runs(obuf, oa)[0]
    number = v.number(name)
    buf, a = v.data(number)
    own = real_runs(buf, a)
    length = min(sum(n for _l, n in own), olength)
    for lcn, n in own:
        for c in range(lcn, lcn + n):
            v.change_bit(REC_BITMAP, nf.TYPE_DATA, c, 0)
    v.f.flush()
    nf.set_runs([v.path, str(number), "80", "%d:%d" % (olcn, length)])
    # The sizes follow the shorter run.
    v2 = Volume(v.path)
    buf, a = v2.data(number)
    size = length * v2.cluster
    pos = a["pos"]
    for off in (40, 48, 56):
        if struct.unpack_from("<Q", buf, pos + off)[0] > size:
            struct.pack_into("<Q", buf, pos + off, size)
    struct.pack_into("<Q", buf, pos + OFF_ALLOCATED, size)
    v2.put(number, buf)
    v2.f.close()
    print("cluster=%d" % olcn)
    print("record=%d" % number)


def alloc_size(v, name, size):
    number = v.number(name)
    buf, a = v.data(number)
    struct.pack_into("<Q", buf, a["pos"] + OFF_ALLOCATED, int(size))
    v.put(number, buf)


def change_key(node, first, end, number):
    pos = first
    while pos + 16 <= end:
        length, flags = struct.unpack_from("<H", node, pos + IE_LENGTH)[0], \
            struct.unpack_from("<H", node, pos + IE_FLAGS)[0]
        if length < 16 or flags & IE_LAST:
            return False
        if struct.unpack_from("<Q", node, pos)[0] & 0xFFFFFFFFFFFF == number:
            at = pos + KEY_PARENT_SEQUENCE
            struct.pack_into("<H", node, at, struct.unpack_from("<H", node, at)[0] ^ 0x5A5A)
            return True
        pos += length
    return False


def stale_key(v, name):
    number = v.number(name)
    buf = v.load(number)
    fn = next(a for a in nf.attributes(buf) if a["type"] == nf.TYPE_FILE_NAME)
    parent = struct.unpack_from("<Q", buf, fn["vofs"])[0] & 0xFFFFFFFFFFFF
    pbuf = v.load(parent)
    block = nf.index_block_size(v)
    for a in nf.attributes(pbuf):
        if a["type"] == nf.TYPE_INDEX_ROOT and not a["nonres"] and a["name"] == "$I30":
            h = a["vofs"] + 16
            ifirst, iused = struct.unpack_from("<II", pbuf, h)
            if change_key(pbuf, h + ifirst, h + iused, number):
                v.put(parent, pbuf)
                return
        elif a["type"] == nf.TYPE_INDEX_ALLOCATION and a["nonres"] and a["name"] == "$I30":
            runs = nf.decode_runs(pbuf, a)
            for offset in range(0, a["size"], block):
                at = [nf.disk_offset(runs, v.cluster, offset + k) for k in range(0, block, nf.SECTOR)]
                nb = bytearray(b"".join(v.read(x, nf.SECTOR) for x in at))
                if nb[0:4] != b"INDX":
                    continue
                nf.unfix(nb)
                ifirst, iused = struct.unpack_from("<II", nb, 24)
                if change_key(nb, 24 + ifirst, 24 + iused, number):
                    nf.fix(nb)
                    for i, x in enumerate(at):
                        v.write(x, nb[i * nf.SECTOR:(i + 1) * nf.SECTOR])
                    return
    raise SystemExit("no entry of %s in record %d" % (name, parent))


def mirror(v):
    buf = v.load(REC_VOLUME)
    used = struct.unpack_from("<I", buf, OFF_BYTES_IN_USE)[0]
    buf[used + 8] ^= 0x55
    v.put(REC_VOLUME, buf, mirror=False)


def record_free(v, name):
    number = v.number(name)
    v.change_bit(REC_MFT, TYPE_BITMAP, number, 0)
    print("record=%d" % number)


def record_used(v, count="1"):
    left = int(count)
    mbuf, ma = v.data(REC_MFT)
    for number in range(16, ma["size"] // v.record):
        if left == 0:
            return
        buf = v.load(number)
        in_use = buf is not None and struct.unpack_from("<H", buf, 22)[0] & 1
        if not in_use and not v.bit(REC_MFT, TYPE_BITMAP, number):
            v.change_bit(REC_MFT, TYPE_BITMAP, number, 1)
            print("record=%d" % number)
            left -= 1
    if left != 0:
        raise SystemExit("too few unused records")


def overflow(v, count):
    total = v.clusters()
    bits = []
    for bit in range(total, total + int(count)):
        v.change_bit(REC_BITMAP, nf.TYPE_DATA, bit, 0)
        bits.append(str(bit))
    print("bits=%s" % ",".join(bits))


def sequence(v, number, value):
    number = int(number)
    buf = v.load(number)
    struct.pack_into("<H", buf, OFF_SEQUENCE, int(value))
    v.put(number, buf)


def boot_byte(v, offset, value):
    v.write(int(offset, 0), bytes([int(value, 0)]))


def order(v, name):
    number = v.number(name)
    buf = v.load(number)
    first = next(nf.attributes(buf))
    struct.pack_into("<I", buf, first["pos"], 0x40)
    v.put(number, buf)


def instance(v, name):
    number = v.number(name)
    buf = v.load(number)
    first = next(nf.attributes(buf))
    struct.pack_into("<H", buf, first["pos"] + 14,
                     struct.unpack_from("<H", buf, OFF_NEXT_INSTANCE)[0] + 1)
    v.put(number, buf)


def residency(v, name):
    number = v.number(name)
    buf, a = v.data(number)
    buf[a["pos"] + 8] = 2
    v.put(number, buf)


def dirty(v):
    buf = v.load(REC_VOLUME)
    a = next(x for x in nf.attributes(buf) if x["type"] == TYPE_VOLUME_INFORMATION)
    at = a["vofs"] + 10
    struct.pack_into("<H", buf, at, struct.unpack_from("<H", buf, at)[0] | VOLUME_DIRTY)
    v.put(REC_VOLUME, buf)


def version(v, major, minor):
    buf = v.load(REC_VOLUME)
    a = next(x for x in nf.attributes(buf) if x["type"] == TYPE_VOLUME_INFORMATION)
    buf[a["vofs"] + 8] = int(major)
    buf[a["vofs"] + 9] = int(minor)
    v.put(REC_VOLUME, buf)


def index_bit(v, number, bit):
    number, bit = int(number), int(bit)
    buf = v.load(number)
    a = next(x for x in nf.attributes(buf) if x["type"] == TYPE_BITMAP and x["name"] == "$I30")
    if not a["nonres"]:
        buf[a["vofs"] + bit // 8] |= 1 << bit % 8
        v.put(number, buf)
        return
    at = nf.disk_offset(nf.decode_runs(buf, a), v.cluster, bit // 8)
    v.write(at, bytes([v.read(at, 1)[0] | 1 << bit % 8]))


REC_UPCASE = 10
UPCASE_ENTRY = 2


def upcase(v, char, value):
    buf, a = v.data(REC_UPCASE)
    at = nf.disk_offset(nf.decode_runs(buf, a), v.cluster, int(char, 0) * UPCASE_ENTRY)
    v.write(at, struct.pack("<H", int(value, 0)))


RESTART_PAGE = 4096
RESTART_AREA = 48
# Restart-area offsets of the log client's name length, its name and the dismount word.
RESTART_LAYOUTS = {"1": (68, 72, 60), "3": (76, 80, 68)}


def restart(v, layout, word):
    name_length_at, name_at, word_at = RESTART_LAYOUTS[layout]
    buf, a = v.data(2)
    runs = nf.decode_runs(buf, a)
    for page in range(2):
        p = bytearray(RESTART_PAGE)
        p[0:4] = b"RSTR"
        struct.pack_into("<HH", p, 4, 30, RESTART_PAGE // nf.SECTOR + 1)
        struct.pack_into("<IIHhh", p, 16, RESTART_PAGE, RESTART_PAGE, RESTART_AREA, 1, 1)
        struct.pack_into("<H", p, 30, page + 1)   # the update sequence number
        area = RESTART_AREA
        struct.pack_into("<I", p, area + name_length_at, 8)
        p[area + name_at:area + name_at + 8] = "NTFS".encode("utf-16-le")
        struct.pack_into("<I", p, area + word_at, int(word))
        nf.fix(p)
        for k in range(0, RESTART_PAGE, nf.SECTOR):
            v.write(nf.disk_offset(runs, v.cluster, page * RESTART_PAGE + k), p[k:k + nf.SECTOR])


COMMANDS = {
    "bitmap-clear": bitmap_clear, "lost": lost, "share": share, "alloc-size": alloc_size,
    "stale-key": stale_key, "mirror": mirror, "record-free": record_free,
    "record-used": record_used, "overflow": overflow, "sequence": sequence,
    "boot-byte": boot_byte, "order": order, "instance": instance, "residency": residency,
    "dirty": dirty, "version": version, "restart": restart,
    "index-bit": index_bit, "upcase": upcase,
}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in COMMANDS:
        raise SystemExit(__doc__)
    v = Volume(sys.argv[2])
    COMMANDS[sys.argv[1]](v, *sys.argv[3:])
    v.f.flush()
    v.f.close()


if __name__ == "__main__":
    main()

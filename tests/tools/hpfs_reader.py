#!/usr/bin/env python3
"""An HPFS reader independent of the engine: walks every structure of a volume image, checks
magics, checksums, dirblock order and that every used sector has exactly one owner and every
owned sector is used, and prints the figures and the tree with md5 sums.

usage: hpfs_reader.py IMAGE [--offset SECTOR] [--owned FILE] [--reads] [--audit] [--replay LOG]
Exit status 0 when no fault was found, 1 otherwise (each fault on a "FAULT:" line).

--audit looks at a volume that an interruption may have left between two writes of a
relocation: sectors used but owned by nothing and checksums are let pass, and a back pointer
(the parent field of an fnode, dirblock or allocation sector, the special entry's fnode) may
name another place than the walk came from, as long as that place is used and carries the
structure's signature.  Every pointer to a free or invalidated sector is still a fault.

--replay LOG plays a write log (records of a u64 disk sector and its 512 bytes) onto IMAGE
one sector at a time and audits every state the writes change; each must list the files of
the first state.  The first failing state's faults are printed.  With --each, every state
(the first included) is walked as a whole volume instead (nothing let pass) and gets a line
"state N clean" or "state N FAULT: ..." (its first fault); the exit status is then 0.  With
--each --full, each state gets instead the lines "state N", what a walk of IMAGE alone prints
(figures, tree, every FAULT line) and "state N status S" (S as the exit status of that walk)."""
import mmap
import os
import stat
import struct
import sys

try:
    from _md5 import md5 as builtin_md5
except ImportError:
    from hashlib import md5 as builtin_md5

SECTOR = 512
MAX_REPORTED = 40

# md5 at first from the interpreter's own code, which is there at once; OpenSSL's, which takes
# a while to load but hashes faster, once files of more than a few MiB have been hashed.
OPENSSL_AFTER = 4 << 20
md5_state = {'hashed': 0, 'md5': builtin_md5}


READ_FROM = 64 << 10   # bytes of file data from which they are read rather than mapped


def map_file(f):
    """The bytes of an open image as a read-only map of it; b'' for an empty file or one that
    is not a regular file (its every read then goes through the file itself)."""
    st = os.fstat(f.fileno())
    if not st.st_size or not stat.S_ISREG(st.st_mode):
        return b''
    return mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)


class Faults:
    """The faults found, the first MAX_REPORTED of them."""

    def __init__(self, faults=()):
        self.faults = list(faults)

    def fault(self, text):
        if len(self.faults) < MAX_REPORTED:
            self.faults.append(text)
        elif len(self.faults) == MAX_REPORTED:
            self.faults.append('... more faults')


class Volume(Faults):
    """The volume at `offset` sectors into the image at `path`, or, when given, the image
    open as `fd` with `image` its map.  With `touched` (a byte per sector of the map), every
    sector read is marked there, and `far` set when a read reaches past the map: a walk reads
    nothing else, so a later state whose changed sectors are all unmarked walks to the very
    same result."""

    def __init__(self, path, offset, fd=None, image=None, touched=None):
        super().__init__()
        self.path = path
        self.f = None
        if fd is None:
            self.f = open(path, 'rb')
            fd = self.f.fileno()
            image = map_file(self.f)
        self.fd = fd
        self.image = image
        self.view = memoryview(image)
        self.size = len(image)
        self.buffer = memoryview(bytearray(0))
        self.touched = touched
        self.far = False
        self.base = offset * SECTOR
        self.owner = None
        self.n = 0
        self.audit = False
        self.free = None
        self.reads = 0
        self.sectors_read = 0

    def read(self, sector, count=1, want=None):
        """The sectors' bytes.  With `want`, only their first `want` bytes, as a view of the
        map or of a buffer that the next such read reuses (with 0 nothing: a read that only
        has to succeed)."""
        self.reads += 1
        self.sectors_read += count
        start = self.base + sector * SECTOR
        end = start + count * SECTOR
        touched = self.touched
        if touched is not None and end > start:
            first = start // SECTOR if start > 0 else 0
            last = -(-end // SECTOR)
            if last > len(touched):
                last = len(touched)
                self.far = True
            if first < last:
                touched[first:last] = b'\x01' * (last - first)
        if 0 <= start and end <= self.size:
            if want is None:
                return self.image[start:end]
            # File data: a short run through the map, a long one read into one buffer
            # (quicker than touching the map's pages one by one).
            length = want if want < count * SECTOR else count * SECTOR
            if length < READ_FROM:
                return self.view[start:start + length]
            if length > len(self.buffer):
                self.buffer = memoryview(bytearray(length))
            data = self.buffer[:length]
            if os.preadv(self.fd, [data], start) == length:
                return data
        # Outside the map (or cut short): through the file, failing as a read of it fails
        # (past its end, at a negative place, too large to hold).
        f = self.f if self.f is not None else open(self.path, 'rb')
        try:
            f.seek(start)
            data = f.read(count * SECTOR)
        finally:
            if f is not self.f:
                f.close()
        if len(data) != count * SECTOR:
            raise EOFError('sector %d beyond the image' % sector)
        return data if want is None else data[:want]

    def claim(self, first, count, what):
        if count <= 0 or first + count > self.n:
            self.fault('%s: sectors %d+%d outside the volume' % (what, first, count))
            return False
        part = self.owner[first:first + count]
        if any(part):
            s = first + next(i for i, v in enumerate(part) if v)
            self.fault('%s: sector %d already owned' % (what, s))
            return False
        self.owner[first:first + count] = b'\x01' * count
        return True


def u32(b, o):
    return struct.unpack_from('<I', b, o)[0]


def u16(b, o):
    return struct.unpack_from('<H', b, o)[0]


_checksums = {}   # a replay sums the same super and spare blocks state after state


def checksum(block):
    block = bytes(block)
    s = _checksums.get(block)
    if s is None:
        s = 0
        for byte in block:
            s = (s + byte) & 0xFFFFFFFF
            s = ((s << 7) | (s >> 25)) & 0xFFFFFFFF
        _checksums[block] = s
    return s


popcount = getattr(int, 'bit_count', None) or (lambda x: bin(x).count('1'))


def owned_runs(owner):
    """The runs of 1 in a byte-per-sector map as (first, count)."""
    runs = []
    s = owner.find(1)
    while s >= 0:
        e = owner.find(0, s)
        if e < 0:
            e = len(owner)
        runs.append((s, e - s))
        s = owner.find(1, e)
    return runs


def bit_map(runs, n):
    """The runs as a number whose bit s is set for sector s."""
    bits = bytearray((n + 7) // 8)
    for first, count in runs:
        end = first + count
        a, b = first >> 3, end >> 3
        if a == b:
            bits[a] |= ((1 << count) - 1) << (first & 7)
            continue
        if first & 7:
            bits[a] |= (0xFF << (first & 7)) & 0xFF
            a += 1
        bits[a:b] = b'\xff' * (b - a)
        if end & 7:
            bits[b] |= (1 << (end & 7)) - 1
    return int.from_bytes(bits, 'little')


class Arguments:
    image = None
    offset = 0
    owned = None
    audit = False
    replay = None
    each = False
    full = False
    reads = False


def arguments(argv):
    """The command line, read here when it holds only the plain forms (whole option names,
    their values as separate words, one IMAGE not starting with '-'), as argparse would read
    it; anything else goes to argparse itself, which takes a while to load."""
    a = Arguments()
    words = iter(argv)
    for word in words:
        if word in ('--audit', '--each', '--full', '--reads'):
            setattr(a, word[2:], True)
        elif word in ('--offset', '--owned', '--replay'):
            value = next(words, '')
            if not value or value.startswith('-'):
                return parse_arguments()
            if word == '--offset':
                try:
                    value = int(value)
                except ValueError:
                    return parse_arguments()
            setattr(a, word[2:], value)
        elif not word or word.startswith('-') or a.image is not None:
            return parse_arguments()
        else:
            a.image = word
    if a.image is None:
        return parse_arguments()
    return a


def parse_arguments():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument('image')
    ap.add_argument('--offset', type=int, default=0)
    ap.add_argument('--owned', help='write the owned sectors as "first count" runs')
    ap.add_argument('--audit', action='store_true',
                    help='let pass what an interrupted relocation may leave (see above)')
    ap.add_argument('--replay', help='a write log to play onto IMAGE, audited at each step')
    ap.add_argument('--each', action='store_true',
                    help='with --replay: walk every state as a whole volume, one line each')
    ap.add_argument('--full', action='store_true',
                    help='with --each: all that a walk prints, for every state')
    ap.add_argument('--reads', action='store_true', help='print "reads CALLS SECTORS" last')
    return ap.parse_args()


def main():
    a = arguments(sys.argv[1:])
    if a.replay:
        return replay(a)
    v = Volume(a.image, a.offset)
    v.audit = a.audit
    try:
        out = walk(v)
    except (EOFError, struct.error, RecursionError) as e:
        v.fault('unreadable: %s' % e)
        out = []
    for line in out:
        print(line)
    if a.owned and v.owner is not None:
        with open(a.owned, 'w') as f:
            f.write(''.join('%d %d\n' % run for run in owned_runs(v.owner)))
    for t in v.faults:
        print('FAULT: ' + t)
    if a.reads:
        print('reads %d %d' % (v.reads, v.sectors_read))
    return 1 if v.faults else 0


# A write log that makes the image grow has it mapped again once it has grown by this much;
# until then what lies past the map is read through the file.
REMAP_AFTER = 1 << 20


def replay(a):
    record = 8 + SECTOR
    with open(a.replay, 'rb') as f:
        log = f.read()
    count = len(log) // record
    first = None
    audited = 0
    with open(a.image, 'r+b') as img:
        image = map_file(img)
        size = os.fstat(img.fileno()).st_size
        touched = bytearray(-(-len(image) // SECTOR))
        far = False
        kept = None   # the last walk's lines and faults, while no sector it read has changed
        for i in range(count + 1):
            if i:
                at = (i - 1) * record
                lba = struct.unpack_from('<Q', log, at)[0]
                data = log[at + 8:at + record]
                if (lba + 1) * SECTOR <= len(image):
                    same = image[lba * SECTOR:(lba + 1) * SECTOR] == data
                else:
                    img.seek(lba * SECTOR)
                    same = img.read(SECTOR) == data
                if same:
                    if not a.each:
                        continue
                else:
                    img.seek(lba * SECTOR)
                    img.write(data)
                    img.flush()
                    if (lba + 1) * SECTOR > size:
                        size = (lba + 1) * SECTOR   # the file grew: reads past its end differ
                        kept = None
                    elif (touched[lba] if lba < len(touched) else far):
                        kept = None
            if kept is None:
                if size - len(image) > REMAP_AFTER:
                    image = map_file(img)
                    touched = bytearray(-(-len(image) // SECTOR))
                else:
                    touched[:] = bytes(len(touched))
                v = Volume(a.image, a.offset, img.fileno(), image, touched)
                v.audit = not a.each
                try:
                    out = walk(v)
                except (EOFError, struct.error, RecursionError) as e:
                    v.fault('unreadable: %s' % e)
                    out = []
                far = v.far
                kept = out, v.faults
            out = kept[0]
            v = Faults(kept[1])
            if a.each and a.full:
                print('state %d' % i)
                for line in out:
                    print(line)
                for t in v.faults:
                    print('FAULT: ' + t)
                print('state %d status %d' % (i, 1 if v.faults else 0))
                continue
            if a.each:
                print('state %d %s' % (i, 'FAULT: ' + v.faults[0] if v.faults else 'clean'))
                continue
            tree = [line for line in out if line.startswith(('F ', 'D '))]
            if first is None:
                first = tree
                for line in tree:
                    print(line)
            elif tree != first:
                v.fault('the files differ from the first state')
            audited += 1
            if v.faults:
                print('after %d of %d sectors:' % (i, count))
                for t in v.faults:
                    print('FAULT: ' + t)
                return 1
    print('audited %d states of %d writes' % (audited, count))
    return 0


FNODE_MAGIC = 0xF7E40AAE
ALLOC_MAGIC = 0x37E40AAE
DIRBLOCK_MAGIC = 0x77E40AAE


def back_pointer_ok(v, sector, named, magics):
    """A back pointer: in a whole volume exactly the structure the walk came from; in an
    audited one any used sector that carries one of the structure's signatures."""
    if named == sector:
        return True
    if not v.audit or named >= v.n or v.free is None:
        return False
    if (v.free[named >> 3] >> (named & 7)) & 1:
        return False
    return u32(v.read(named), 0) in magics


def walk(v):
    out = []
    boot = v.read(0)
    if boot[510:512] != b'\x55\xaa':
        v.fault('boot sector without 55 AA')
    if boot[38] not in (0x28, 0x29):
        v.fault('boot signature %02X' % boot[38])
    if boot[54:62] != b'HPFS    ':
        v.fault('boot file-system name %r' % boot[54:62])
    huge = u32(boot, 32)
    sb = v.read(16)
    sp = v.read(17)
    if u32(sb, 0) != 0xF995E849 or u32(sb, 4) != 0xFA53E9C5:
        v.fault('super block magic')
        return out
    if u32(sp, 0) != 0xF9911849 or u32(sp, 4) != 0xFA5229C5:
        v.fault('spare block magic')
        return out
    if sb[8] != 2 or sb[9] not in (2, 3, 4):
        v.fault('versions %d %d' % (sb[8], sb[9]))
    n = u32(sb, 16)
    if n > huge or n % 4 or n < 20:
        v.fault('sector count %d (boot %d)' % (n, huge))
        return out
    v.n = n
    v.owner = bytearray(n)
    if u32(sp, 40) != checksum(sb) and not v.audit:
        v.fault('super block checksum')
    spz = bytearray(sp)
    spz[44:48] = b'\0\0\0\0'
    if u32(sp, 44) != checksum(bytes(spz)) and not v.audit:
        v.fault('spare block checksum')
    out.append('sectors %d' % n)
    out.append('label %s' % boot[43:54].decode('latin-1').rstrip())
    out.append('serial %08X' % u32(boot, 39))
    out.append('spare_flags %02X' % sp[8])
    v.claim(0, 20, 'fixed sectors')

    # Band bitmaps.
    bands = (n + 16383) // 16384
    list_sectors = (n + 8388607) // 8388608 * 4
    lst = u32(sb, 24)
    if lst % 4:
        v.fault('bitmap list not on a multiple of 4')
    v.claim(lst, list_sectors, 'bitmap list')
    listing = v.read(lst, list_sectors)
    free = bytearray()
    for i in range(bands):
        at = u32(listing, 4 * i)
        if at % 4:
            v.fault('bitmap of band %d at %d' % (i, at))
        v.claim(at, 4, 'bitmap of band %d' % i)
        free += v.read(at, 4)
    v.free = free
    for i in range(bands, list_sectors * 128):
        if u32(listing, 4 * i):
            v.fault('bitmap list entry %d after the last band' % i)
            break

    free_bits = int.from_bytes(free, 'little')   # bit s set: sector s free
    past = free_bits >> n
    if past:
        v.fault('sector %d past the volume marked free' % (n + (past & -past).bit_length() - 1))

    # Bad-block list.
    bad_count = u32(sb, 20)
    block = u32(sb, 32)
    left = bad_count
    seen_blocks = 0
    first_block = True
    while block and (left > 0 or first_block):
        first_block = False
        seen_blocks += 1
        if seen_blocks > bad_count // 511 + 2:
            v.fault('bad-block chain loops')
            break
        v.claim(block, 4, 'bad-block list')
        data = v.read(block, 4)
        for i in range(min(left, 511)):
            v.claim(u32(data, 4 + 4 * i), 1, 'bad sector')
        left -= min(left, 511)
        block = u32(data, 0)
    if left:
        v.fault('bad-block chain shorter than its count')
    out.append('bad %d' % bad_count)

    # Hot fixes.
    hf = u32(sp, 12)
    hmax = u32(sp, 20)
    v.claim(hf, 4, 'hot-fix list')
    hdata = v.read(hf, 4)
    if hmax * 12 > 2048:
        v.fault('hot-fix maximum %d' % hmax)
        hmax = 0
    for i in range(hmax):
        v.claim(u32(hdata, 4 * (hmax + i)), 1, 'hot-fix replacement')

    # Spare dirblocks.
    nspare = u32(sp, 28)
    if nspare > 101 or u32(sp, 24) > nspare:
        v.fault('spare dirblock counts')
        nspare = 0
    for i in range(nspare):
        s = u32(sp, 108 + 4 * i)
        if s % 4:
            v.fault('spare dirblock %d not on a multiple of 4' % s)
        v.claim(s, 4, 'spare dirblock')

    # Code pages.
    info = u32(sp, 32)
    ncp = u32(sp, 36)
    upper = {}
    data_seen = set()
    while info:
        v.claim(info, 1, 'code-page information')
        isec = v.read(info)
        if u32(isec, 0) != 0x494521F7:
            v.fault('code-page information magic')
            break
        for i in range(u32(isec, 4)):
            e = 16 + 16 * i
            ds = u32(isec, e + 8)
            ix = u16(isec, e + 12)
            if ds not in data_seen:
                data_seen.add(ds)
                v.claim(ds, 1, 'code-page data')
            dsec = v.read(ds)
            if u32(dsec, 0) != 0x894521F7:
                v.fault('code-page data magic')
                continue
            off = u16(dsec, 20 + 2 * ix)
            if off + 134 > 512:
                v.fault('code-page data offset')
                continue
            if u32(dsec, 8 + 4 * ix) != u32(isec, e + 4):
                v.fault('code-page check value')
            if not upper:
                upper = dsec[off + 6:off + 134]
        info = u32(isec, 12)
        ncp -= 1
        if ncp < -64:
            v.fault('code-page chain loops')
            break
    table = bytes(range(97)) + bytes(range(65, 91)) + bytes(range(123, 128))
    table += bytes(upper) if len(upper) == 128 else bytes(range(128, 256))

    def key(name):
        return name.translate(table)

    # User table, directory band and its bitmap.
    v.claim(u32(sb, 96), 8, 'user table')
    band_size, band_start, band_end = u32(sb, 48), u32(sb, 52), u32(sb, 56)
    if band_end - band_start + 1 != band_size or band_start % 4 or band_size % 4:
        v.fault('directory band %d-%d size %d' % (band_start, band_end, band_size))
    v.claim(band_start, band_size, 'directory band')
    dbm = u32(sb, 60)
    v.claim(dbm, 4, 'directory-band bitmap')
    dmap = v.read(dbm, 4)
    band_used = set()

    def band_bit_free(s):
        b = (s - band_start) // 4
        return (dmap[b >> 3] >> (b & 7)) & 1

    # The tree.
    files = [0]
    counts = {'alloc_sectors': 0, 'dirblocks': 0, 'runs_max': 0, 'data_sectors': 0,
              'ea_sectors': 0}
    dirs = [0]

    def claim_dirblock(s, what):
        if s % 4:
            v.fault('%s: dirblock %d not on a multiple of 4' % (what, s))
        if band_start <= s <= band_end:
            if band_bit_free(s):
                v.fault('%s: dirblock %d free in the directory-band bitmap' % (what, s))
            if s in band_used:
                v.fault('%s: dirblock %d used twice' % (what, s))
            band_used.add(s)
        else:
            v.claim(s, 4, what)

    def alloc_tree(sector, hdr_off, data, parent, what, runs, depth):
        flags = data[hdr_off]
        nfree, nused = data[hdr_off + 4], data[hdr_off + 5]
        internal = flags & 0x80
        total = nfree + nused
        in_fnode = hdr_off == 56
        want = (12 if internal else 8) if in_fnode else (60 if internal else 40)
        if total != want:
            v.fault('%s: tree node %d has %d entries' % (what, sector, total))
        if u16(data, hdr_off + 6) != 8 + nused * (8 if internal else 12):
            v.fault('%s: tree node %d first free' % (what, sector))
        e = hdr_off + 8
        for i in range(nused):
            if internal:
                child = u32(data, e + 8 * i + 4)
                v.claim(child, 1, what + ' allocation sector')
                counts['alloc_sectors'] += 1
                a = v.read(child)
                if u32(a, 0) != 0x37E40AAE or u32(a, 4) != child or not back_pointer_ok(
                        v, parent, u32(a, 8), (FNODE_MAGIC, ALLOC_MAGIC)):
                    v.fault('%s: allocation sector %d header' % (what, child))
                    continue
                if depth > 20:
                    v.fault('%s: tree too deep' % what)
                    return
                alloc_tree(child, 12, a, child, what, runs, depth + 1)
            else:
                fs, cnt, disk = struct.unpack_from('<III', data, e + 12 * i)
                runs.append((fs, cnt, disk))
                v.claim(disk, cnt, what + ' data')

    def file_data(fnode_sector, f, size, what):
        runs = []
        alloc_tree(fnode_sector, 56, f, fnode_sector, what, runs, 0)
        runs.sort()
        counts['runs_max'] = max(counts['runs_max'], len(runs))
        expect = 0
        counts['data_sectors'] += sum(r[1] for r in runs)
        for fs, cnt, disk in runs:
            if fs != expect:
                v.fault('%s: gap or overlap at file sector %d' % (what, fs))
            expect = fs + cnt
            if cnt:
                v.read(disk, cnt, 0)
        if expect * 512 < size:
            v.fault('%s: %d sectors for %d bytes' % (what, expect, size))
        # md5 of exactly size bytes
        md5_state['hashed'] += size
        if md5_state['hashed'] > OPENSSL_AFTER and md5_state['md5'] is builtin_md5:
            import hashlib
            md5_state['md5'] = hashlib.md5
        h = md5_state['md5']()
        left = size
        for fs, cnt, disk in runs:
            if left <= 0:
                break
            chunk = v.read(disk, cnt, left)
            h.update(chunk)
            left -= len(chunk)
        return h.hexdigest()

    def ea_values(blob, what):
        # Values stored outside (flag 0x01): a run, or an allocation sector (flag 0x02).
        o = 0
        while o + 4 <= len(blob):
            flags, nl, vl = blob[o], blob[o + 1], u16(blob, o + 2)
            if o + 5 + nl + vl > len(blob):
                v.fault('%s: EA list runs past its end' % what)
                return
            if flags & 0x01 and vl >= 8:
                vlen, vsec = struct.unpack_from('<II', blob, o + 5 + nl)
                if flags & 0x02:
                    v.claim(vsec, 1, what + ' EA value allocation sector')
                    runs = []
                    alloc_tree(vsec, 12, v.read(vsec), vsec, what + ' EA value', runs, 0)
                    counts['ea_sectors'] += sum(r[1] for r in runs)
                elif vlen:
                    v.claim(vsec, (vlen + 511) // 512, what + ' EA value')
                    counts['ea_sectors'] += (vlen + 511) // 512
            o += 5 + nl + vl

    def eas(fnode_sector, f, what):
        inside_at = u16(f, 184) + u16(f, 40)
        ea_values(f[inside_at:inside_at + u16(f, 52)], what)
        length = u32(f, 44)
        if not length:
            return
        s = u32(f, 48)
        if f[54]:
            v.claim(s, 1, what + ' EA allocation sector')
            a = v.read(s)
            runs = []
            alloc_tree(s, 12, a, s, what + ' EA', runs, 0)
            counts['ea_sectors'] += sum(r[1] for r in runs)
            blob = b''.join(v.read(r[2], r[1]) for r in sorted(runs))
        else:
            v.claim(s, (length + 511) // 512, what + ' EA run')
            counts['ea_sectors'] += (length + 511) // 512
            blob = v.read(s, (length + 511) // 512)
        ea_values(blob[:length], what)

    def directory(fnode_sector, path, depth):
        if depth > 64:
            v.fault('%s: too deep' % path)
            return
        f = v.read(fnode_sector)
        if u32(f, 0) != 0xF7E40AAE or not (f[55] & 1):
            v.fault('%s: directory fnode %d' % (path, fnode_sector))
            return
        eas(fnode_sector, f, path)
        top = u32(f, 72)
        names = []
        dirblock(top, fnode_sector, fnode_sector, True, path, names, depth, 0)
        if not names or names[0] is not SPECIAL:
            v.fault('%s: no special entry first' % path)
        names = [n for n in names if n is not SPECIAL]
        for i in range(1, len(names)):
            a, b = key(names[i - 1]), key(names[i])
            if not (a < b):
                v.fault('%s: names out of order: %r, %r' % (path, names[i - 1], names[i]))

    def dirblock(s, parent, dir_fnode, is_top, path, names, depth, level):
        if level > 30:
            v.fault('%s: dirblock tree too deep' % path)
            return
        claim_dirblock(s, path)
        counts['dirblocks'] += 1
        d = v.read(s, 4)
        if u32(d, 0) != 0x77E40AAE:
            v.fault('%s: dirblock %d magic' % (path, s))
            return
        if u32(d, 16) != s or bool(u32(d, 8) & 1) != is_top or not back_pointer_ok(
                v, parent, u32(d, 12), (FNODE_MAGIC,) if is_top else (DIRBLOCK_MAGIC,)):
            v.fault('%s: dirblock %d header (self %d parent %d flags %d)' %
                    (path, s, u32(d, 16), u32(d, 12), u32(d, 8)))
        first_free = u32(d, 4)
        if first_free > 2048:
            v.fault('%s: dirblock %d first free %d' % (path, s, first_free))
            return
        o = 20
        while True:
            if o + 32 > first_free:
                v.fault('%s: dirblock %d runs past its first free byte' % (path, s))
                return
            length, flags, attr = u16(d, o), d[o + 2], d[o + 3]
            nl = d[o + 30]
            down = flags & 0x04
            if length != ((31 + nl + 3) & ~3) + (4 if down else 0) or o + length > first_free:
                v.fault('%s: dirblock %d entry at %d length %d' % (path, s, o, length))
                return
            name = bytes(d[o + 31:o + 31 + nl])
            if down:
                dirblock(u32(d, o + length - 4), s, dir_fnode, False, path, names, depth,
                         level + 1)
            if flags & 0x08:
                if o + length != first_free:
                    v.fault('%s: dirblock %d end entry not last' % (path, s))
                break
            if flags & 0x01:
                # The special entry sorts before every name: first in the directory's order,
                # which is the top dirblock only until the tree splits.
                if names or name != b'\x01\x01' or not back_pointer_ok(
                        v, dir_fnode, u32(d, o + 4), (FNODE_MAGIC,)):
                    v.fault('%s: special entry in dirblock %d' % (path, s))
                names.append(SPECIAL)
            else:
                names.append(name)
                entry(d, o, name, attr, dir_fnode, path, depth)
            o += length

    out_tree = []
    SPECIAL = object()

    def entry(d, o, name, attr, dir_fnode, path, depth):
        fn = u32(d, o + 4)
        size = u32(d, o + 12)
        child = path.rstrip('/') + '/' + name.decode('latin-1')
        if not v.claim(fn, 1, child + ' fnode'):
            return   # owned twice: never walked twice (a directory would loop)
        f = v.read(fn)
        if u32(f, 0) != 0xF7E40AAE:
            v.fault('%s: fnode %d magic' % (child, fn))
            return
        if not back_pointer_ok(v, dir_fnode, u32(f, 28), (FNODE_MAGIC,)):
            v.fault('%s: fnode parent %d, directory %d' % (child, u32(f, 28), dir_fnode))
        if attr & 0x10:
            dirs[0] += 1
            out_tree.append('D %s' % child)
            directory(fn, child, depth + 1)
        else:
            files[0] += 1
            if u32(f, 160) != size:
                v.fault('%s: fnode size %d, entry %d' % (child, u32(f, 160), size))
            eas(fn, f, child)
            out_tree.append('F %s %d %s' % (child, size, file_data(fn, f, size, child)))

    root = u32(sb, 12)
    v.claim(root, 1, 'root fnode')
    rf = v.read(root)
    if not back_pointer_ok(v, root, u32(rf, 28), (FNODE_MAGIC,)):
        v.fault('root fnode parent')
    directory(root, '/', 0)

    # Every used sector has an owner, every owned sector is used (bit s for sector s).
    used = ~free_bits & ((1 << n) - 1)
    free_count = n - popcount(used)
    owned = bit_map(owned_runs(v.owner), n)
    wrong = owned & ~used if v.audit else owned ^ used
    reported = 0
    while wrong and reported < 5:
        low = wrong & -wrong
        s = low.bit_length() - 1
        v.fault('sector %d %s' % (s, 'owned but free in the bitmap' if owned & low
                                  else 'used without an owner'))
        reported += 1
        wrong ^= low
    for b in range(band_size // 4):
        s = band_start + 4 * b
        if not band_bit_free(s) and s not in band_used and not v.audit:
            v.fault('directory-band dirblock %d used without an owner' % s)
            break
    free_dirblocks = sum(band_bit_free(band_start + 4 * b) for b in range(band_size // 4))
    out.append('free %d' % free_count)
    out.append('dirband_free %d' % free_dirblocks)
    out.append('files %d' % files[0])
    out.append('dirs %d' % dirs[0])
    out.extend('%s %d' % kv for kv in sorted(counts.items()))
    out.extend(sorted(out_tree))
    return out


if __name__ == '__main__':
    sys.exit(main())

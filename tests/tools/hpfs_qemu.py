#!/usr/bin/env python3
"""The Linux kernel's hpfs driver as a second reader of HPFS volumes, in QEMU.

The kernel is Debian's: the package that linux-image-amd64 depends on is fetched with
apt-get download (never installed), unpacked with dpkg-deb -x, and vmlinuz with the virtio
and hpfs modules is kept in the cache folder, so it is fetched once per build tree. A
busybox initramfs boots once for all the drives given, each drive one partition of an
image (a QEMU raw view at its offset), under TCG.

Under TCG every emulated instruction counts: the kernel's own decompressor took half of a
boot, so the image inside vmlinuz is unpacked once into the cache (vmlinux) and started
through its PVH entry when it has one. Likewise the files' sums: the guest reads every file
through the driver into a newc archive on a scratch drive, and the host sums them.

A drive is MODE:IMAGE:START:SECTORS, MODE one of
  ro    mounted with -o ro,check=strict and listed;
  fill  mounted rw and populated (hundreds of long names that split dirblocks, files that
        grow in turns so that they fragment, one across bands, owners and modes kept in
        EAs, deletions), unmounted, then as ro.

For drive i the file OUT/drive<i>.txt gets:
  mount ok | mount failed
  df <total> <free>            (512-byte sectors, from statfs)
  F /path size md5 | D /path   (sorted)
  dmesg <line>                 (every kernel line naming hpfs while the drive was used)
  fill failed                  (a fill step failed)

Exit status 0 when the machine ran every drive, 2 when the kernel cannot be had (the reason
is printed), 3 when the boot failed or timed out.
"""
import argparse
import fcntl
import glob
import hashlib
import io
import os
import shutil
import stat
import struct
import subprocess
import sys

MODULES = ['virtio_pci', 'virtio_blk', 'hpfs']


def fail(code, text):
    sys.stderr.write('hpfs_qemu: %s\n' % text)
    sys.exit(code)


def run(cmd, cwd=None):
    p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       text=True)
    return p.returncode, p.stdout


def kernel_package():
    for attempt in range(2):
        rc, out = run(['apt-cache', 'depends', 'linux-image-amd64'])
        for line in out.splitlines():
            line = line.strip()
            if line.startswith('Depends:') and 'linux-image-' in line:
                return line.split(':', 1)[1].strip()
        if attempt == 0:
            run(['apt-get', 'update', '-q'])
    fail(2, 'cannot resolve the kernel package of linux-image-amd64: ' + out.strip())


def module_depends(path):
    with open(path, 'rb') as f:
        data = f.read()
    at = data.find(b'\0depends=')
    if at < 0:
        return []
    end = data.index(b'\0', at + 1)
    deps = data[at + 9:end].decode()
    return [d for d in deps.split(',') if d]


def fetch_kernel(cache):
    """The kernel to boot, and the modules in load order, fetched and unpacked once."""
    os.makedirs(cache, exist_ok=True)
    order_file = os.path.join(cache, 'modules.load')
    with open(os.path.join(cache, 'lock'), 'w') as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(order_file):
            fetch_package(cache, order_file)
        return unpack_vmlinux(cache) or os.path.join(cache, 'vmlinuz')


def fetch_package(cache, order_file):
    """vmlinuz and the modules in load order from the kernel package into the cache."""
    work = os.path.join(cache, 'fetch')
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    package = kernel_package()
    rc, out = run(['apt-get', 'download', package], cwd=work)
    if rc != 0:
        run(['apt-get', 'update', '-q'])
        rc, out = run(['apt-get', 'download', package], cwd=work)
    debs = glob.glob(os.path.join(work, '*.deb'))
    if rc != 0 or not debs:
        fail(2, 'cannot fetch the kernel package %s: %s' % (package, out.strip()))
    tree = os.path.join(work, 'x')
    rc, out = run(['dpkg-deb', '-x', debs[0], tree])
    if rc != 0:
        fail(2, 'cannot unpack %s: %s' % (debs[0], out.strip()))
    kernels = glob.glob(os.path.join(tree, 'boot', 'vmlinuz-*'))
    mods = glob.glob(os.path.join(tree, 'lib', 'modules', '*'))
    if not kernels or not mods:
        fail(2, 'no vmlinuz or modules in %s' % debs[0])
    builtin = set()
    try:
        with open(os.path.join(mods[0], 'modules.builtin')) as f:
            builtin = {os.path.basename(l.strip()).split('.')[0].replace('-', '_')
                       for l in f}
    except OSError:
        pass
    files = {}
    for p in glob.glob(os.path.join(mods[0], 'kernel', '**', '*.ko*'), recursive=True):
        files[os.path.basename(p).split('.')[0].replace('-', '_')] = p
    order = []

    def add(name):
        name = name.replace('-', '_')
        if name in order or name in builtin:
            return
        if name not in files:
            fail(2, 'module %s not in %s' % (name, debs[0]))
        plain = os.path.join(work, name + '.ko')
        src = files[name]
        if src.endswith('.ko'):
            shutil.copyfile(src, plain)
        else:
            tool = {'.xz': 'xz', '.zst': 'zstd', '.gz': 'gzip'}[os.path.splitext(src)[1]]
            with open(plain, 'wb') as f:
                subprocess.run([tool, '-dc', src], stdout=f, check=True)
        for d in module_depends(plain):
            add(d)
        order.append(name)

    for m in MODULES:
        add(m)
    os.makedirs(os.path.join(cache, 'modules'), exist_ok=True)
    for m in order:
        shutil.move(os.path.join(work, m + '.ko'), os.path.join(cache, 'modules', m + '.ko'))
    shutil.move(kernels[0], os.path.join(cache, 'vmlinuz'))
    shutil.rmtree(work, ignore_errors=True)
    with open(order_file + '.tmp', 'w') as f:
        f.write(' '.join(order) + '\n')
    os.rename(order_file + '.tmp', order_file)


PVH_NOTE = 18   # XEN_ELFNOTE_PHYS32_ENTRY


def has_pvh_entry(elf):
    """Whether the 64-bit ELF image has the note of a PVH entry point."""
    if elf[:5] != b'\x7fELF\x02':
        return False
    phoff, = struct.unpack_from('<Q', elf, 0x20)
    phentsize, phnum = struct.unpack_from('<HH', elf, 0x36)
    for i in range(phnum):
        kind, _, offset, _, _, size = struct.unpack_from('<IIQQQQ', elf, phoff + i * phentsize)
        if kind != 4:   # PT_NOTE
            continue
        at, end = offset, offset + size
        while at + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from('<III', elf, at)
            name = elf[at + 12:at + 12 + namesz].rstrip(b'\0')
            if name == b'Xen' and ntype == PVH_NOTE:
                return True
            at += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def unpack_vmlinux(cache):
    """The cache's vmlinux: the kernel inside vmlinuz, unpacked once, when it can start
    through PVH; else None (vmlinuz is booted as it is)."""
    target = os.path.join(cache, 'vmlinux')
    missing = os.path.join(cache, 'vmlinux.none')
    if os.path.exists(target):
        return target
    if os.path.exists(missing):
        return None
    with open(os.path.join(cache, 'vmlinuz'), 'rb') as f:
        image = f.read()
    elf = None
    try:
        # The boot protocol's header gives where the compressed kernel lies.
        setup = (image[0x1f1] or 4) + 1
        offset, length = struct.unpack_from('<II', image, 0x248)
        payload = image[setup * 512 + offset:setup * 512 + offset + length]
        tools = {b'\xfd7zXZ': 'xz', b'\x28\xb5\x2f\xfd': 'zstd', b'\x1f\x8b': 'gzip'}
        tool = next((t for magic, t in tools.items() if payload.startswith(magic)), None)
        if tool and shutil.which(tool):
            # The build appends the unpacked size to the stream, which the tools take for
            # a truncated stream: what they wrote is judged by that size instead.
            p = subprocess.run([tool, '-dc'], input=payload, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
            size, = struct.unpack_from('<I', payload, len(payload) - 4)
            if len(p.stdout) == size and has_pvh_entry(p.stdout):
                elf = p.stdout
    except (IndexError, struct.error):
        pass
    if elf is None:
        open(missing, 'w').close()
        return None
    with open(target + '.tmp', 'wb') as f:
        f.write(elf)
    os.rename(target + '.tmp', target)
    return target


def cpio_newc(entries):
    """A newc archive of (name, mode, data) entries."""
    out = io.BytesIO()
    ino = 1
    for name, mode, data in entries + [('TRAILER!!!', 0, b'')]:
        nb = name.encode() + b'\0'
        hdr = '070701' + ''.join('%08X' % v for v in (
            ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nb), 0))
        out.write(hdr.encode() + nb)
        out.write(b'\0' * ((4 - (110 + len(nb)) % 4) % 4))
        out.write(data)
        out.write(b'\0' * ((4 - len(data) % 4) % 4))
        ino += 1
    return out.getvalue()


# Populates the mounted volume in $1 through the kernel's rw code.
FILL = r'''
fill() {
  cd "$1" || return 1
  mkdir "Programs and Data" deep deep/er deep/er/still || return 1
  i=0
  while [ $i -lt 320 ]; do
    echo "entry $i" > "A long file name that makes the dirblocks split, number $i.text" || return 1
    i=$((i+1))
  done
  i=0
  while [ $i -lt 120 ]; do
    head -c $((i*7)) /dev/urandom > "Programs and Data/Member of a long list $i" || return 1
    i=$((i+1))
  done
  # files that grow in turns: their runs interleave
  r=0
  while [ $r -lt 24 ]; do
    for f in alpha beta gamma; do
      head -c $((1024 + r*100)) /dev/urandom >> "deep/er/$f.bin" || return 1
    done
    sync
    r=$((r+1))
  done
  head -c 1048576 /dev/urandom > deep/big.bin || return 1
  : > empty.file
  # a file across the band boundaries, and owners and modes that the driver keeps in EAs
  head -c 9000000 /dev/urandom > deep/across.bands || return 1
  chmod 600 empty.file && chown 5:7 deep/big.bin || return 1
  # every third name, removed in turn by one rm (a process costs much under TCG)
  set --
  i=0
  while [ $i -lt 320 ]; do
    set -- "$@" "A long file name that makes the dirblocks split, number $i.text"
    i=$((i+3))
  done
  rm "$@" || return 1
  rm deep/er/beta.bin
  head -c 70000 /dev/urandom > deep/er/still/into.holes || return 1
  cd /
}
'''

# Lists the mounted volume in $1: "D ./dir" and "P ./path" lines, and every file read through
# the driver into a newc archive written at byte $3 of the scratch drive $2 (in large blocks:
# each write is a request to the host). A few processes for all the files: each one started
# costs much under TCG, and so does summing in the guest. The host joins them into
# "F /path size md5".
LIST = r'''
list() {
  cd "$1" || return
  find . -mindepth 1 -type d | sed 's/^/D /'
  find . -mindepth 1 ! -type d | sed 's/^/P /'
  find . -mindepth 1 ! -type d | cpio -o -H newc 2>/dev/null |
    dd of="$2" bs=64k iflag=fullblock oflag=seek_bytes seek="$3" conv=notrunc 2>/dev/null
  cd /
}
'''


def archived_files(scratch, offset):
    """{/path: (size, md5)} of the newc archive at offset of the scratch file, as far as it is
    whole (a file that could not be read ends it)."""
    files = {}
    with open(scratch, 'rb') as f:
        f.seek(offset)
        while True:
            header = f.read(110)
            if len(header) < 110 or header[:6] != b'070701':
                break
            try:
                size, namesize = int(header[54:62], 16), int(header[94:102], 16)
            except ValueError:
                break
            name = f.read(namesize)
            f.read((4 - (110 + namesize) % 4) % 4)
            name = name.rstrip(b'\0').decode('latin-1')
            if name == 'TRAILER!!!':
                break
            data = f.read(size)
            if len(data) < size:
                break
            f.read((4 - size % 4) % 4)
            # cpio stores "./a/b" as "a/b"
            files['/' + (name[2:] if name.startswith('./') else name)] = (
                size, hashlib.md5(data).hexdigest())
    return files


def joined_tree(lines, files):
    """The "F /path size md5" and "D /path" lines of what list printed and archived (a size and
    sum that could not be had are empty)."""
    tree = []
    for l in lines:
        kind, path = l[0], l[2:]
        if kind == 'D':
            tree.append('D ' + path[1:])
        elif kind == 'P':
            size, md5 = files.get(path[1:], ('', ''))
            tree.append('F %s %s %s' % (path[1:], size, md5))
    return tree


def archive_sectors(sectors):
    """Room for the archive of a volume of that many sectors: its data, and a header and name
    for each of its fnodes at most, with room for long paths."""
    return 4 * sectors + 2048


def init_script(drives, order, archives):
    s = ['#!/bin/busybox sh',
         '/bin/busybox --install -s /bin',
         'export PATH=/bin',
         'mount -t proc proc /proc', 'mount -t sysfs sys /sys', 'mount -t devtmpfs dev /dev',
         'for m in %s; do insmod /lib/modules/$m.ko; done' % ' '.join(order),
         FILL, LIST,
         # dev_of SERIAL sets dev in this shell: no process per drive and serial
         'dev_of() { dev=; for b in /sys/block/vd*; do s=; read -r s 2>/dev/null < $b/serial;',
         '  [ "$s" = "$1" ] && dev=/dev/${b##*/}; done; }',
         'n=0; while dev_of kvscratch; [ -z "$dev" ] && [ $n -lt 200 ]; do sleep 0.1; n=$((n+1)); done',
         'scratch=$dev',
         'echo "@@up"']
    for i, d in enumerate(drives):
        s += ['n=0; while dev_of kvd%d; [ -z "$dev" ] && [ $n -lt 200 ]; do sleep 0.1; n=$((n+1)); done' % i,
              'mkdir -p /mnt/%d; dmesg -c > /dev/null' % i,
              'echo "@@drive %d"' % i]
        if d[0] == 'fill':
            s += ['if mount -t hpfs -o rw $dev /mnt/%d; then' % i,
                  '  ( fill /mnt/%d ) || echo "@@fill failed"' % i,
                  '  umount /mnt/%d || echo "@@fill failed"' % i,
                  'else echo "@@fill failed"; fi']
        s += ['if mount -t hpfs -o ro,check=strict $dev /mnt/%d; then' % i,
              '  echo "@@mount ok"',
              '  echo "@@df $(stat -f -c "%%b %%f %%S" /mnt/%d)"' % i,
              '  list /mnt/%d $scratch %d | sed "s/^/@@/"' % (i, archives[i] * 512),
              '  umount /mnt/%d' % i,
              'else echo "@@mount failed"; fi',
              'dmesg | grep -i hpfs | sed "s/^/@@dmesg /"',
              'echo "@@end %d"' % i]
    s += ['sync', 'echo "@@done"', 'poweroff -f']
    return '\n'.join(s) + '\n'


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--cache', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--timeout', type=int, default=240)
    ap.add_argument('drives', nargs='+')
    a = ap.parse_args()
    drives = []
    for drive_arg in a.drives:
        mode, rest = drive_arg.split(':', 1)
        image, start, sectors = rest.rsplit(':', 2)
        if mode not in ('ro', 'fill'):
            fail(3, 'unknown mode ' + mode)
        drives.append((mode, image, int(start), int(sectors)))

    qemu = shutil.which('qemu-system-x86_64')
    busybox = '/bin/busybox'
    if not qemu:
        fail(2, 'qemu-system-x86_64 is not installed (scripts/install-deps.sh)')
    if not os.path.exists(busybox):
        fail(2, 'busybox-static is not installed (scripts/install-deps.sh)')
    kernel = fetch_kernel(a.cache)
    with open(os.path.join(a.cache, 'modules.load')) as f:
        order = f.read().split()

    entries = [(d, stat.S_IFDIR | 0o755, b'') for d in
               ('bin', 'dev', 'proc', 'sys', 'mnt', 'tmp', 'lib', 'lib/modules')]
    with open(busybox, 'rb') as f:
        entries.append(('bin/busybox', stat.S_IFREG | 0o755, f.read()))
    for m in order:
        with open(os.path.join(a.cache, 'modules', m + '.ko'), 'rb') as f:
            entries.append(('lib/modules/%s.ko' % m, stat.S_IFREG | 0o644, f.read()))
    archives = []
    at = 0
    for d in drives:
        archives.append(at)
        at += archive_sectors(d[3])
    entries.append(('init', stat.S_IFREG | 0o755, init_script(drives, order, archives).encode()))
    os.makedirs(a.out, exist_ok=True)
    scratch = os.path.join(a.out, 'scratch.img')
    with open(scratch, 'wb') as f:
        f.truncate(at * 512)
    initrd = os.path.join(a.out, 'initrd.cpio')
    with open(initrd, 'wb') as f:
        f.write(cpio_newc(entries))

    # no_timer_check: on a busy host the emulated timer can miss the kernel's early check,
    # which then panics ("IO-APIC + timer doesn't work") before the init runs.  The mitigations
    # patch code at boot and slow every system call, and the clock source watchdog recalibrates
    # the TSC a while after boot: the guest runs nothing but this script.
    cmd = [qemu, '-accel', 'tcg', '-nodefaults', '-display', 'none', '-no-reboot',
           '-m', '256', '-serial', 'stdio', '-kernel', kernel, '-initrd', initrd,
           '-append', 'console=ttyS0 loglevel=3 quiet panic=-1 oops=panic no_timer_check '
           'mitigations=off tsc=reliable']
    for i, (mode, image, start, sectors) in enumerate(drives):
        ro = ',read-only=on' if mode == 'ro' else ''
        cmd += ['-blockdev', 'driver=raw,node-name=d%d,offset=%d,size=%d%s,'
                'file.driver=file,file.filename=%s%s' % (
                    i, start * 512, sectors * 512, ro, image.replace(',', ',,'),
                    ',file.read-only=on' if ro else ''),
                '-device', 'virtio-blk-pci,drive=d%d,serial=kvd%d' % (i, i)]
    cmd += ['-blockdev', 'driver=raw,node-name=scratch,file.driver=file,file.filename=%s' %
            scratch.replace(',', ',,'), '-device', 'virtio-blk-pci,drive=scratch,serial=kvscratch']
    try:
        return read_console(a, cmd, drives, scratch, archives)
    finally:
        os.remove(scratch)


def read_console(a, cmd, drives, scratch, archives):
    """Runs the machine and writes OUT/drive<i>.txt from its console and the archives."""
    try:
        p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=a.timeout)
        console = p.stdout.decode('latin-1')
    except subprocess.TimeoutExpired as e:
        console = (e.stdout or b'').decode('latin-1')
        with open(os.path.join(a.out, 'console.txt'), 'w') as f:
            f.write(console)
        fail(3, 'the machine did not finish within %d s; console in %s' % (a.timeout, a.out))
    with open(os.path.join(a.out, 'console.txt'), 'w') as f:
        f.write(console)
    lines = [l.rstrip('\r') for l in console.split('\n')]
    if '@@done' not in lines:
        fail(3, 'the machine stopped early:\n' + '\n'.join(lines[-30:]))
    current = None
    tree = []
    rest = []
    for l in lines:
        if not l.startswith('@@'):
            continue
        l = l[2:]
        if l.startswith('drive '):
            current, tree, rest = int(l.split()[1]), [], []
        elif l.startswith('end ') and current is not None:
            with open(os.path.join(a.out, 'drive%d.txt' % current), 'w') as f:
                for x in rest:
                    if x.startswith('df '):
                        b, fr, bs = (int(v) for v in x.split()[1:4])
                        x = 'df %d %d' % (b * bs // 512, fr * bs // 512)
                    f.write(x + '\n')
                files = archived_files(scratch, archives[current] * 512)
                for x in sorted(joined_tree(tree, files)):
                    f.write(x + '\n')
            current = None
        elif current is not None:
            (tree if l.startswith(('D ./', 'P ./')) else rest).append(l)
    for i in range(len(drives)):
        if not os.path.exists(os.path.join(a.out, 'drive%d.txt' % i)):
            fail(3, 'no result for drive %d' % i)
    return 0


if __name__ == '__main__':
    sys.exit(main())

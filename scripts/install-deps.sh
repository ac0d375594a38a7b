#!/usr/bin/env bash
# Installs every Debian package the build and the tests need, only what is missing.
# Safe to run again; as a non-root user it prints the command to run instead.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  qt6-base-dev libext2fs-dev
  # the sanitized build links with lld (several times faster than ld.bfd) and reuses earlier
  # compilations through ccache
  lld ccache
  # the tests' image hashes (libcrypto: the processor's SHA instructions, no process per image)
  libssl-dev
  # the ThreadSanitizer build of the component runtime and kvutil (scripts/tsan.sh)
  libtsan2
  # fuzzing: clang with libFuzzer
  clang libclang-rt-14-dev
  # outside checkers used by the tests
  fdisk gdisk dosfstools mtools e2fsprogs ntfs-3g sleuthkit fatresize util-linux liblnk-utils
  # the Boot Manager forms: the menu sectors as xxd shows them
  xxd
  # the fixture and checker scripts
  python3 unicode-data
  # the machine check of a move: the type of a moved PIF file
  file
  # benchmarks: the peak memory of the compared tools (/usr/bin/time)
  time
  # form-layer tests: the fonts that stand for the programs' fonts, and an X server for the
  # smoke test
  fonts-liberation fonts-dejavu-core xvfb xauth xdotool
  # translation tests: iconv makes the table files, Python checks the locale table
  libc-bin python3
  # disk-model tests: the locale sources a decimal-comma locale is built from
  locales
  # the HPFS tests: the Linux kernel's hpfs driver booted in QEMU from a busybox initramfs
  # (the kernel package itself is fetched by tests/tools/hpfs_qemu.py, never installed)
  qemu-system-x86 busybox-static
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages: ${missing[*]}" >&2
  echo "Run as root:  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

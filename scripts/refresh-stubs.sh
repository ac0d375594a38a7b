#!/bin/sh
# Puts the program stubs of the programs built in BUILD (default build/release) onto the machine
# of KV_MACHINE, else the default machine (made first when it does not exist): each stub is the
# program's Windows path on the machine, naming the program, with its modification time.
#   scripts/refresh-stubs.sh [BUILD]
set -eu
build=${1:-build/release}
[ -x "$build/kvstubs" ] || { echo "refresh-stubs: $build/kvstubs is not built" >&2; exit 1; }
exec "$build/kvstubs" "$build"

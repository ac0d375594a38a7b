#!/bin/sh
# `make run` builds what it runs and nothing else: its build step asks for the target kvrun
# alone, and building kvrun makes kelvmain, the programs it starts, the command that puts
# their stubs on the machine and the screenshot helper, and none of the tests' programs.
#   make_run_targets.sh SOURCE_DIR BUILD_DIR
set -eu
source=$1
build=$2
command -v ninja >/dev/null 2>&1 || { echo "ninja not installed: skipped"; exit 77; }
# What `make run` would do, without doing it.
plan=$(make -n -s -C "$source" run BUILD="$build" JOBS=1)
steps=$(printf '%s\n' "$plan" | grep -e 'cmake --build' || true)
[ -n "$steps" ] || { printf 'make run builds nothing:\n%s\n' "$plan" >&2; exit 1; }
if printf '%s\n' "$steps" | grep -v -e '--target kvrun$' >&2; then
  echo "make run builds more than the target kvrun" >&2
  exit 1
fi
# Every command building kvrun from nothing takes.
commands=$(ninja -C "$build" -t commands kvrun) || { echo "no target kvrun" >&2; exit 1; }
outputs=$(printf '%s\n' "$commands" | grep -o -e ' -o [^ ]*' | sed 's/^ -o //' | sort -u)
for wanted in kelvmain kvlaunch kvboot kvstubs scandskw tessmain mover varnolde.so libkvutil.so \
              tests/kvscreenshot; do
  printf '%s\n' "$outputs" | grep -q -x -e "$wanted" || { echo "kvrun does not make $wanted" >&2; exit 1; }
done
# The translation tables beside kelvmain.
printf '%s\n' "$commands" | grep -q -e 'kvmklng ' || { echo "kvrun does not make the translation tables" >&2; exit 1; }
unwanted=$(printf '%s\n' "$outputs" | grep -e '^tests/kvtest_' -e '^tests/kvctl$' -e 'fuzz' || true)
[ -z "$unwanted" ] || { printf 'kvrun makes test programs:\n%s\n' "$unwanted" >&2; exit 1; }
echo "make run builds $(printf '%s\n' "$outputs" | grep -c -v -e '\.o$' -e '\.a$' -e '\.pch$') programs and modules"

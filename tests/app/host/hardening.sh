#!/bin/sh
# Checks with readelf that the program carries the build's hardening: a
# position-independent executable with full RELRO (a read-only relocation
# segment and immediate binding), and code of our own, in the static libraries
# it is linked from, compiled with the stack protector and, unless
# --no-fortify comes first, with checked C library calls. (The program's own
# symbols cannot show the last two: libraries of the system linked into it
# bring their own.)
#
#   hardening.sh [--no-fortify] PROGRAM LIBRARY...
set -eu
fortify=1
if [ "${1:-}" = "--no-fortify" ]; then
  fortify=0
  shift
fi
program=$1
shift
failed=0
missing() {
  echo "$1" >&2
  failed=1
}

headers=$(readelf -h -l -d -W "$program")
echo "$headers" | grep -Eq 'Type: +DYN' || missing "$program: not position-independent (ELF type is not DYN)"
echo "$headers" | grep -Eq '\(FLAGS_1\).*PIE' || missing "$program: not marked as a position-independent executable"
echo "$headers" | grep -q 'GNU_RELRO' || missing "$program: no read-only relocation segment (GNU_RELRO)"
echo "$headers" | grep -Eq '\(BIND_NOW\)|\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' ||
  missing "$program: lazy binding (no BIND_NOW), so partial RELRO only"

for library in "$@"; do
  symbols=$(readelf -s -W "$library")
  echo "$symbols" | grep -q ' __stack_chk_fail$' || missing "$library: compiled without the stack protector"
  if [ "$fortify" = 1 ]; then
    echo "$symbols" | grep -Eq ' __[a-z0-9_]+_chk$' || missing "$library: compiled without _FORTIFY_SOURCE"
  fi
done
exit "$failed"

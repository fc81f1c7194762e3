#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles every docs/examples/*.c against the build tree's header and
# shared library, as C99 with warnings as errors, and runs each one on an
# interface that does not exist inside a network namespace of its own: the
# calling sequence must load, run and end with the run's failure (exit 1).
#
#   tests/packaging/examples.sh CC "CFLAGS" INCLUDE-DIR LIBRARY-DIR OUT-DIR
set -euo pipefail
cc=$1 cflags=$2 include=$3 libdir=$4 out=$5
top=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$out"
failures=0
for src in "$top"/docs/examples/*.c; do
  name=$(basename "$src" .c)
  # shellcheck disable=SC2086
  if "$cc" $cflags -std=c99 -Wall -Wextra -Werror -pthread -I"$include" -o "$out/$name" "$src" \
       -L"$libdir" -lvarnel -Wl,-rpath,"$libdir"; then
    echo "ok: $name compiles"
  else
    echo "FAIL: $name does not compile"; failures=$((failures + 1)); continue
  fi
  if [ "$(id -u)" != 0 ]; then continue; fi
  case $name in
  gui_host) args=(nosuch0 "$out/$name.sock") ;;
  background_host) args=(nosuch0 "$out/$name.pid") ;;
  *) args=(nosuch0) ;;
  esac
  status=0
  timeout 20 unshare --net "$out/$name" "${args[@]}" >"$out/$name.log" 2>&1 || status=$?
  if [ "$status" = 1 ]; then echo "ok: $name runs and ends with the run's failure"; else
    echo "FAIL: $name exit status $status, expected 1"; cat "$out/$name.log"; failures=$((failures + 1)); fi
done
echo "examples: $failures failure(s)"
[ "$failures" = 0 ]

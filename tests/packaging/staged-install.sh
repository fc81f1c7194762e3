#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# cmake --install --prefix into a user's directory, as that user (nobody,
# when run as root): it needs no root, writes nothing outside the prefix,
# and every installed path follows the prefix (the pkg-config file, which
# names it as plain paths, and the CMake package included). Installed
# binaries carry no RUNPATH; in the build tree a RUNPATH never has an empty
# entry (the working directory). A host is then built against the staged
# tree both ways and run in a network namespace of its own (root only) on a
# missing interface: exit 1.
#
#   tests/packaging/staged-install.sh BUILD-DIR CC "CFLAGS"
set -euo pipefail
build=$1 cc=$2 cflags=$3
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/varnel-staged.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

for bin in "$build/tools/varnel-host" "$build/tests/abi/abi_c_test"; do
  [ -e "$bin" ] || continue
  runpath=$(readelf -d "$bin" | sed -n 's/.*R\(UN\)\{0,1\}PATH.*\[\(.*\)\]/\2/p')
  case ":$runpath:" in
  *::*) fail "$(basename "$bin") build-tree RUNPATH has an empty entry: '$runpath'" ;;
  *) pass "$(basename "$bin") build-tree RUNPATH '$runpath'" ;;
  esac
done

prefix=$work/prefix
mkdir -p "$prefix"
as_user=()
user=$(id -un)
if [ "$(id -u)" = 0 ]; then
  chown nobody "$work" "$prefix"
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  user=nobody
  # The build tree is root's here; the one file the install writes into it
  # (CMake's install_manifest.txt) is handed to the user as it would be
  # theirs in a tree they built.
  touch "$build/install_manifest.txt"
  chown nobody "$build/install_manifest.txt"
fi
if "${as_user[@]}" cmake --install "$build" --prefix "$prefix" > "$work/install.log" 2>&1; then
  pass "cmake --install --prefix as $user"
else
  fail "cmake --install --prefix:"; cat "$work/install.log"
fi
outside=$(grep -E '^-- (Installing|Up-to-date): ' "$work/install.log" | sed -E 's/^-- [A-Za-z-]+: //' |
  grep -v "^$prefix/" || true)
[ -z "$outside" ] && pass "every installed path is under the prefix" || fail "installed outside the prefix: $outside"
for bin in "$prefix"/sbin/* "$prefix"/bin/* "$prefix"/lib*/libvarnel.so.1*; do
  [ -f "$bin" ] && [ ! -L "$bin" ] || continue
  dynamic=$(readelf -d "$bin")
  if grep -q 'R\(UN\)\{0,1\}PATH' <<<"$dynamic"; then fail "$(basename "$bin") carries a RUNPATH"
  else pass "$(basename "$bin"): no RUNPATH"; fi
done
pc=$(find "$prefix" -name varnel.pc | head -n1)
libdir=$(dirname "$(dirname "$pc")")
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs varnel)
# The file names the prefix given to cmake --install, as plain paths.
incdir=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=includedir varnel)
pclib=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --variable=libdir varnel)
if [ "$incdir" = "$prefix/include" ] && [ "$pclib" = "$libdir" ]; then
  pass "pkg-config paths follow the prefix: $flags"
else
  fail "pkg-config paths do not follow the prefix: $incdir $pclib"
fi
# A tree moved after its install: pkg-config --define-prefix finds it.
moved=$work/moved
cp -a "$prefix" "$moved"
moved_pc=$moved/${pc#"$prefix"/}
moved_flags=$(PKG_CONFIG_PATH=$(dirname "$moved_pc") pkg-config --define-prefix --cflags --libs varnel)
[ "$moved_flags" = "$(sed "s|$prefix|$moved|g" <<<"$flags")" ] &&
  pass "a moved tree with pkg-config --define-prefix: $moved_flags" ||
  fail "a moved tree with pkg-config --define-prefix gives: $moved_flags"
rm -rf "$moved"

run_host() { # binary how
  if [ "$(id -u)" != 0 ]; then pass "$2: builds"; return; fi
  local status=0
  LD_LIBRARY_PATH=$libdir timeout 20 unshare --net "$1" nosuch0 > "$work/run.log" 2>&1 || status=$?
  [ "$status" = 1 ] && pass "$2: builds and runs against the staged tree" ||
    { fail "$2: exit status $status"; cat "$work/run.log"; }
}
# shellcheck disable=SC2086
if "$cc" $cflags -std=c99 -Wall -Wextra -Werror -o "$work/pc_host" "$top/docs/examples/minimal_host.c" $flags; then
  run_host "$work/pc_host" pkg-config
else
  fail "pkg-config build against the staged tree"
fi
if CFLAGS="$cflags" LDFLAGS="$cflags" cmake -S "$top/tests/packaging/find_package" -B "$work/cm/build" -DCMAKE_PREFIX_PATH="$prefix" \
     > "$work/cm.log" 2>&1 && cmake --build "$work/cm/build" >> "$work/cm.log" 2>&1; then
  run_host "$work/cm/build/minimal_host" find_package
else
  fail "find_package build against the staged tree"; cat "$work/cm.log"
fi
echo "staged install: $failures failure(s)"
[ "$failures" = 0 ]

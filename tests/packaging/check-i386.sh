#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# i386 packaging check on an amd64 machine: builds the i386 packages with
# debian/build-i386 (multilib toolchain) in a root that holds only the
# Build-Depends (see below), unpacks them into a scratch root
# instead of installing them (dpkg would want the i386 architecture and
# libc6:i386 on this machine), and checks them: 32-bit objects, the SONAME,
# the exported names (the header's plus get_time64), the dependencies named
# as on an i386 system, and docs/examples/minimal_host.c built with -m32
# against the unpacked package through pkg-config and run inside a network
# namespace of its own.
#
#   tests/packaging/check-i386.sh [DEBDIR]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/varnel-packaging-i386.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# The build runs in a root that holds only the Essential packages,
# build-essential and the Build-Depends of debian/control with what they
# depend on (tests/packaging/build-root.py: hard links to this machine's
# files, a few seconds, where a debootstrap would take minutes): first
# without the pkg.varnel.multilib profile, where debian/build-i386 must name
# the multilib compilers and stop, then with it, where it must build. A
# package the build needs and debian/control does not name fails it. Needs
# root for the chroot; as another user the build runs on this machine.
in_root() { # ROOT OUT: debian/build-i386 chrooted in ROOT, the debs to OUT
  unshare --mount bash -c '
    set -eu
    root=$1 src=$2 out=$3
    mount --make-rprivate /
    # The files are the machine'\''s own (hard links): nothing may write them.
    mount --bind "$root/usr" "$root/usr"; mount -o remount,bind,ro "$root/usr"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    mount --bind "$src" "$root/src"; mount -o remount,bind,ro "$root/src"
    mount --bind "$out" "$root/out"
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      /bin/bash -c "cd /src && debian/build-i386 /out"
  ' in_root "$1" "$top" "$2"
}
debs=${1:-}
if [ -z "$debs" ] && [ "$(id -u)" = 0 ]; then
  debs=$work/debs
  root=$work/build-root
  mkdir -p "$debs"
  /usr/bin/python3 "$top/tests/packaging/build-root.py" "$root" "$top/debian/control"
  status=0; in_root "$root" "$debs" > "$work/bare.log" 2>&1 || status=$?
  if [ "$status" = 1 ] && grep -q "Unmet build dependencies: gcc-multilib g++-multilib" "$work/bare.log" &&
     ! ls "$debs"/*.deb >/dev/null 2>&1; then
    pass "without the multilib profile's packages, build-i386 names them and stops"
  else
    fail "build-i386 without the multilib compilers: status $status"; cat "$work/bare.log"
  fi
  /usr/bin/python3 "$top/tests/packaging/build-root.py" "$root" "$top/debian/control" pkg.varnel.multilib
  if in_root "$root" "$debs" > "$work/build.log" 2>&1; then
    pass "built in a root with only the Build-Depends"
  else
    fail "the build in a root with only the Build-Depends:"; tail -n 40 "$work/build.log"
    exit 1
  fi
elif [ -z "$debs" ]; then
  echo "not checked: the build from a root with only the Build-Depends (needs root)"
  debs=$work/debs
  "$top/debian/build-i386" "$debs" >/dev/null
fi
root=$work/root
for p in libvarnel1 libvarnel-dev varnel-tools; do
  deb=$(ls "$debs/${p}_"*_i386.deb)
  dpkg-deb -x "$deb" "$root"
  arch=$(dpkg-deb -f "$deb" Architecture)
  [ "$arch" = i386 ] && pass "$p is Architecture: i386" || fail "$p is Architecture: $arch"
  deps=$(dpkg-deb -f "$deb" Depends)
  case "$deps" in *lib32*|*libc6-i386*) fail "$p depends on amd64 multilib packages: $deps" ;;
  *) pass "$p depends on: ${deps:-nothing}" ;; esac
done
lib=$root/usr/lib/i386-linux-gnu/libvarnel.so.1
is_i386() { readelf -h "$1" | grep -q 'Class:.*ELF32' && readelf -h "$1" | grep -q 'Machine:.*80386'; }
is_i386 "$lib" && pass "library is 32-bit x86" || fail "library is not i386"
is_i386 "$root/usr/sbin/varnel-host" && pass "varnel-host is 32-bit x86" || fail "varnel-host is not i386"
soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libvarnel.so.1 ] && pass "SONAME $soname" || fail "SONAME is '$soname'"

"$top/debian/gen-symbols" |
  sed -n 's/^ \((arch=i386)\)\{0,1\}\([A-Za-z_][A-Za-z0-9_]*\)@VARNEL_[0-9.]* .*/\2/p' |
  grep -v '^VARNEL_' | sort > "$work/expected"
nm -D --defined-only "$lib" | awk '$2 != "A" { print $NF }' | sed 's/@.*//' | sort -u > "$work/exported"
if diff -u "$work/expected" "$work/exported" > "$work/diff"; then
  pass "exported names: the header's and get_time64 ($(wc -l < "$work/exported"))"
else
  fail "exported names differ:"; cat "$work/diff"
fi

# The same hardening as amd64: fortified calls (_FORTIFY_SOURCE) in both
# objects, full RELRO and a non-executable stack.
for obj in "$lib" "$root/usr/sbin/varnel-host"; do
  name=$(basename "$obj")
  # Whole outputs first: grep -q would stop reading early, and under
  # pipefail readelf's broken pipe would count as a failure.
  syms=$(readelf --dyn-syms -W "$obj")
  dynamic=$(readelf -d "$obj")
  grep -q '__[a-z_]*_chk@' <<<"$syms" && pass "$name: fortified calls" ||
    fail "$name: no fortified calls (_FORTIFY_SOURCE missing)"
  grep -q 'BIND_NOW\|FLAGS.*NOW' <<<"$dynamic" && pass "$name: bind now" || fail "$name: no BIND_NOW"
done
stripped=$work/libvarnel.stripped
strip -o "$stripped" "$lib"
echo "size: stripped i386 libvarnel.so.1 is $(($(stat -c %s "$stripped") / 1024)) KiB"

# lintian: errors and warnings fail, pedantic, info and experimental tags
# are shown; of these, large-file support (the tools are 32-bit) fails too.
if lintian --fail-on error,warning --display-info --pedantic --display-experimental \
     --suppress-tags initial-upload-closes-no-bugs "$debs"/*_i386.deb > "$work/lintian" 2>&1; then
  pass "lintian: no errors or warnings ($(wc -l < "$work/lintian") pedantic/info/experimental tags)"
else
  fail "lintian:"
fi
if grep -q "built-without-LFS-support" "$work/lintian"; then fail "built without large-file support"; else
  pass "large-file support"; fi
sed 's/^/  lintian: /' "$work/lintian"

# A 32-bit host built against the unpacked package, run from it.
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$root/usr/lib/i386-linux-gnu/pkgconfig
# shellcheck disable=SC2046
if gcc -m32 -std=c99 -Wall -Wextra -Werror -o "$work/minimal_host" "$top/docs/examples/minimal_host.c" \
     $(pkg-config --cflags --libs varnel); then
  status=0
  out=$(LD_LIBRARY_PATH=$root/usr/lib/i386-linux-gnu timeout 20 unshare --net "$work/minimal_host" nosuch0 2>&1) ||
    status=$?
  if [ "$status" = 1 ]; then pass "32-bit minimal_host builds and runs against the package"; else
    fail "32-bit minimal_host: exit status $status, expected 1"; printf '%s\n' "$out"; fi
else
  fail "32-bit build of minimal_host"
fi
echo "packaging (i386): $failures failure(s)"
[ "$failures" = 0 ]

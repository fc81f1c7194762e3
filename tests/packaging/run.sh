#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packaging check: builds the amd64 packages, installs them with dpkg -i,
# checks what they hold (SONAME, exported names against the header and the
# symbols file), builds docs/examples/minimal_host.c against the installed
# package twice (pkg-config, and a find_package(varnel) CMake project), runs
# it once inside a throw-away network namespace, checks the pkg-config
# output, the installed listener example and the links of the installed
# guides, and purges the packages again (with state files left in
# /var/lib/varnel), so the machine ends as it started.
#
#   tests/packaging/run.sh [DEBDIR]   (DEBDIR: reuse .deb files built before)
#
# Needs root (dpkg -i); exits 77 (skipped) without it, or when a varnel
# package is already installed on this machine (it would not be ours to
# remove).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root for dpkg -i"; exit 77; fi
packages=(libvarnel1 libvarnel-dev varnel-tools)
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "SKIP: $p is already installed here; not touching it"; exit 77
  fi
done
arch=$(dpkg --print-architecture)
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
work=$(mktemp -d /tmp/varnel-packaging.XXXXXX)
statedir_existed=no; [ -d /var/lib/varnel ] && statedir_existed=yes
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# The package system's lock is the machine's: an install elsewhere on it may
# hold it for a while. dpkg and apt wait for it (up to lock_wait_s) rather
# than fail at once.
lock_wait_s=300
apt_purge() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$lock_wait_s purge -y -qq "$@"
}
dpkg_install() {
  local until=$((SECONDS + lock_wait_s)) out
  while ! out=$(dpkg -i "$@" 2>&1 >/dev/null); do
    if ! grep -q "lock was locked by another process" <<<"$out" || [ "$SECONDS" -gt "$until" ]; then
      echo "$out" >&2
      return 1
    fi
    sleep 1
  done
  [ -z "$out" ] || echo "$out" >&2
}

cleanup() {
  if dpkg-query -W libvarnel1 >/dev/null 2>&1; then
    apt_purge "${packages[@]}" >/dev/null 2>&1 ||
      dpkg --purge "${packages[@]}" >/dev/null 2>&1 || true
  fi
  if [ "$statedir_existed" = yes ]; then mkdir -p /var/lib/varnel; fi
  rm -rf "$work"
}
trap cleanup EXIT

# 1. Build (or reuse) the packages.
debs=${1:-}
if [ -z "$debs" ]; then
  debs=$work/debs
  "$top/debian/build-debs" "$arch" "$debs" >/dev/null
fi
for p in "${packages[@]}"; do
  ls "$debs/${p}_"*"_$arch.deb" >/dev/null 2>&1 || { fail "no $p package in $debs"; exit 1; }
done
pass "packages built for $arch"

# 2. Install.
dpkg_install "$debs/libvarnel1_"*"_$arch.deb" "$debs/libvarnel-dev_"*"_$arch.deb" \
  "$debs/varnel-tools_"*"_$arch.deb"
pass "dpkg -i"

# 3. What the packages hold.
soname=$(objdump -p "$libdir/libvarnel.so.1" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libvarnel.so.1 ] && pass "SONAME $soname" || fail "SONAME is '$soname'"
[ "$(readlink "$libdir/libvarnel.so")" = libvarnel.so.1 ] && pass "libvarnel.so link" ||
  fail "libvarnel.so does not point at libvarnel.so.1"
[ -d /var/lib/varnel ] && pass "/var/lib/varnel present" || fail "/var/lib/varnel missing"
# varnel-host needs root and goes to sbin; the monitor does not.
for tool in /usr/sbin/varnel-host /usr/bin/varnel-monitor; do
  [ -x $tool ] && pass "$tool" || fail "$tool missing"
  dynamic=$(readelf -d $tool)
  if grep -q 'R.*PATH' <<<"$dynamic"; then fail "$tool carries an RPATH"; fi
done
for page in varnel-host.8 varnel-monitor.1 varnel.3; do
  man -w "${page%.*}" >/dev/null 2>&1 && pass "man ${page%.*} finds $page" || fail "no manual page $page"
done
ls /usr/share/doc/libvarnel-dev/integration.md* >/dev/null 2>&1 &&
  [ -f /usr/share/doc/libvarnel-dev/diagrams/client-states.svg ] &&
  pass "guides and diagrams in libvarnel-dev" || fail "libvarnel-dev lacks the guides or diagrams"
[ -f /usr/share/doc/varnel-tools/examples/varnel-host@.service ] && pass "example unit in varnel-tools" ||
  fail "varnel-tools lacks the example unit"
# Exported names: exactly the header's VARNEL_API names, and exactly the
# symbols file (i386-only entries aside).
grep -E '^VARNEL_API[[:space:]]' "$top/include/varnel.h" | sed -E 's/\(.*//; s/\[.*//; s/;.*//' |
  awk '{ n = $NF; sub(/^\*+/, "", n); print n }' | sort -u > "$work/header.names"
sed -n 's/^ \([A-Za-z_][A-Za-z0-9_]*\)@VARNEL_[0-9.]* .*/\1/p' "$top/debian/libvarnel1.symbols" |
  grep -v '^VARNEL_' | sort > "$work/symbols.names"
nm -D --defined-only "$libdir/libvarnel.so.1" | awk '$2 != "A" { print $NF }' | sed 's/@.*//' | sort -u > "$work/exported.names"
if diff -u "$work/header.names" "$work/exported.names" > "$work/diff" ; then
  pass "exported names match the header ($(wc -l < "$work/exported.names"))"
else
  fail "exported names differ from the header:"; cat "$work/diff"
fi
diff -u "$work/header.names" "$work/symbols.names" >/dev/null &&
  "$top/debian/gen-symbols" | cmp -s - "$top/debian/libvarnel1.symbols" && pass "debian/libvarnel1.symbols is current" ||
  fail "debian/libvarnel1.symbols is stale: run debian/gen-symbols > debian/libvarnel1.symbols"

# lintian: errors and warnings fail, pedantic and info tags are shown.
if lintian --fail-on error,warning --display-info --pedantic --suppress-tags initial-upload-closes-no-bugs \
     "$debs"/*_"$arch".deb > "$work/lintian" 2>&1; then
  pass "lintian: no errors or warnings ($(wc -l < "$work/lintian") pedantic/info tags)"
else
  fail "lintian:"
fi
sed 's/^/  lintian: /' "$work/lintian"

# pkg-config gives plain paths: nothing at all for the system's own
# directories, as every other Debian .pc file.
pc_flags=$(pkg-config --cflags --libs varnel)
[ "$(echo $pc_flags)" = "-lvarnel" ] && pass "pkg-config --cflags --libs varnel: $pc_flags" ||
  fail "pkg-config --cflags --libs varnel gives '$pc_flags', expected '-lvarnel'"
pc_dirs="$(pkg-config --variable=includedir varnel) $(pkg-config --variable=libdir varnel)"
[ "$pc_dirs" = "/usr/include $libdir" ] && pass "varnel.pc names /usr/include and $libdir" ||
  fail "varnel.pc names '$pc_dirs'"

# The Python listener runs as its usage line says, and says it when called
# without arguments.
listener=/usr/share/doc/libvarnel-dev/examples/notice_listener.py
status=0; out=$("$listener" 2>&1) || status=$?
[ "$status" = 2 ] && [ "$out" = "usage: notice_listener.py SOCKET-PATH [COUNT]" ] &&
  pass "$listener is executable and prints its usage" || fail "$listener: status $status: $out"

# Every relative link of the installed guides names a file that is there,
# as installed (compressed or not).
links=0 broken=0
for doc in /usr/share/doc/libvarnel-dev/*.md /usr/share/doc/libvarnel-dev/*.md.gz; do
  [ -e "$doc" ] || continue
  case $doc in *.gz) text=$(zcat "$doc") ;; *) text=$(cat "$doc") ;; esac
  while read -r link; do
    [ -n "$link" ] || continue
    links=$((links + 1))
    if [ ! -e "$(dirname "$doc")/$link" ]; then
      fail "$(basename "$doc") links to $link, which is not installed"; broken=$((broken + 1))
    fi
  done < <(grep -oE '\]\([^)#:]+' <<<"$text" | sed 's/^](//' | sort -u)
done
[ "$links" -gt 0 ] && [ "$broken" = 0 ] && pass "the installed guides' $links links name installed files" ||
  [ "$broken" != 0 ] || fail "no links found in the installed guides"

# 4. A host built against the installed package, two ways.
check_host() { # binary how
  local binary=$1 how=$2 out status
  # /lib may be a link to /usr/lib (merged /usr): compare real paths.
  local loaded
  loaded=$(ldd "$binary" | awk '$1 == "libvarnel.so.1" { print $3 }')
  if [ -z "$loaded" ] || [ "$(readlink -f "$loaded")" != "$(readlink -f "$libdir/libvarnel.so.1")" ]; then
    fail "$how: does not load the installed library"; ldd "$binary"; return
  fi
  # A run on an interface that does not exist must end at once with -1
  # (exit 1), inside a network namespace of its own all the same.
  status=0
  out=$(timeout 20 unshare --net "$binary" nosuch0 2>&1) || status=$?
  if [ "$status" = 1 ]; then pass "$how: builds, loads and runs"; else
    fail "$how: exit status $status, expected 1"; printf '%s\n' "$out"; fi
}
mkdir -p "$work/pc"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$work/pc/minimal_host" "$top/docs/examples/minimal_host.c" \
  $(pkg-config --cflags --libs varnel) && check_host "$work/pc/minimal_host" pkg-config ||
  fail "pkg-config build of minimal_host"

mkdir -p "$work/cm"
if cmake -S "$top/tests/packaging/find_package" -B "$work/cm/build" >"$work/cm/log" 2>&1 &&
   cmake --build "$work/cm/build" >>"$work/cm/log" 2>&1; then
  check_host "$work/cm/build/minimal_host" find_package
else
  fail "find_package(varnel) build of minimal_host"; cat "$work/cm/log"
fi

# 5. Purge and check that nothing is left, not even what the library's own
# programs leave in the state directory: the information file, the DUID and
# the temporary file of a write cut short.
if [ "$statedir_existed" = no ]; then
  touch /var/lib/varnel/varnel-eth0.info /var/lib/varnel/varnel-eth0.info.Xa1b2C /var/lib/varnel/varnel.duid
fi
apt_purge "${packages[@]}" >/dev/null
left=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null | grep -v 'not-installed' || true)
[ -z "$left" ] && pass "purged" || fail "still known to dpkg after purge: $left"
[ ! -e "$libdir/libvarnel.so.1" ] && [ ! -e /usr/include/varnel.h ] && pass "files gone" ||
  fail "files left behind after purge"
if [ "$statedir_existed" = no ] && [ -e /var/lib/varnel ]; then fail "/var/lib/varnel left behind"; fi

echo "packaging: $failures failure(s)"
[ "$failures" = 0 ]

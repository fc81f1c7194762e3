#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The purge of libvarnel1 (debian/libvarnel1.postrm) against a stand-in
# dpkg-query: the shared state in /var/lib/varnel goes with the last
# architecture's libvarnel1, and stays while another one is installed.
# Runs in a mount namespace of its own with a private /var/lib (root only;
# exits 77, skipped, otherwise).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root for a private /var/lib"; exit 77; fi
work=$(mktemp -d /tmp/varnel-postrm.XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat > "$work/inside.sh" <<'INSIDE'
set -eu
top=$1 work=$2
mount --make-rprivate /
mount -t tmpfs tmpfs /var/lib
for case in "i386 ii:kept" "i386 rc:removed" "i386 un:removed" ":removed" "amd64 ii:removed"; do
  instances=${case%%:*} expected=${case##*:}
  mkdir -p /var/lib/varnel
  touch /var/lib/varnel/varnel-eth0.info /var/lib/varnel/varnel.duid
  # dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' libvarnel1,
  # with this package (amd64) being purged: its own line says "pn".
  printf '#!/bin/sh\necho "amd64 pn "\n%s\n' "${instances:+echo \"$instances\"}" > "$work/bin/dpkg-query"
  chmod +x "$work/bin/dpkg-query"
  PATH=$work/bin:$PATH DPKG_MAINTSCRIPT_ARCH=amd64 sh "$top/debian/libvarnel1.postrm" purge
  if [ -e /var/lib/varnel/varnel.duid ]; then got=kept; else got=removed; fi
  echo "case [${instances:-none}] expected $expected got $got"
  rm -rf /var/lib/varnel
done
INSIDE
unshare --mount bash "$work/inside.sh" "$top" "$work" | tee "$work/out"
bad=$(awk '{ if ($(NF-2) != $NF) print }' "$work/out")
if [ -n "$bad" ]; then echo "FAIL: $bad"; exit 1; fi
echo "postrm: 0 failure(s)"

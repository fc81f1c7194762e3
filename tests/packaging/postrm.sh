#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The purge of libvarnel1 (debian/libvarnel1.postrm) against a stand-in
# dpkg-query: the shared state in /var/lib/varnel (information files, the
# DUID, temporary files left by a cut-short write) goes with the last
# architecture's libvarnel1, and stays while another one is installed; a
# file that is not the library's keeps the directory.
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
# What the library's own programs leave there: the lease information file,
# the DUID, and the temporary files of writes cut short (NAME.XXXXXX).
ours="varnel-eth0.info varnel-eth0.info.Ab3dEf varnel.duid varnel.duid.x1Y2z3"
# instances of libvarnel1 besides the purged amd64 one | another file | left
for case in "i386 ii||$ours" "i386 rc||gone" "i386 un||gone" "||gone" "amd64 ii||gone" \
            "|notes.txt|notes.txt"; do
  instances=${case%%|*} rest=${case#*|}
  extra=${rest%%|*} expected=${rest#*|}
  mkdir -p /var/lib/varnel
  for f in $ours $extra; do touch "/var/lib/varnel/$f"; done
  # dpkg-query -W -f='${Architecture} ${db:Status-Abbrev}\n' libvarnel1,
  # with this package (amd64) being purged: its own line says "pn".
  printf '#!/bin/sh\necho "amd64 pn "\n%s\n' "${instances:+echo \"$instances\"}" > "$work/bin/dpkg-query"
  chmod +x "$work/bin/dpkg-query"
  PATH=$work/bin:$PATH DPKG_MAINTSCRIPT_ARCH=amd64 sh "$top/debian/libvarnel1.postrm" purge
  if [ -d /var/lib/varnel ]; then got=$(ls /var/lib/varnel | sort | tr '\n' ' '); else got=gone; fi
  want=$(printf '%s\n' $expected | sort | tr '\n' ' ')
  [ "$expected" = gone ] && want=gone
  echo "case [${instances:-none}${extra:+ and $extra}] expected [$want] got [$got]"
  rm -rf /var/lib/varnel
done
INSIDE
unshare --mount bash "$work/inside.sh" "$top" "$work" | tee "$work/out"
bad=$(grep -v -E 'expected (\[[^]]*\]) got \1$' "$work/out" || true)
if [ -n "$bad" ] || ! grep -q . "$work/out"; then echo "FAIL: $bad"; exit 1; fi
echo "postrm: 0 failure(s)"

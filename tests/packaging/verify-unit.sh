#!/bin/sh
# SPDX-License-Identifier: MIT
# systemd-analyze verify on the example unit, instantiated for eth0, with
# ExecStart pointing at the built varnel-host (the unit names the installed
# /usr/sbin path, which need not exist on a build machine).
#   verify-unit.sh UNIT-FILE VARNEL-HOST
set -eu
unit=$1 host=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/sbin/varnel-host|$host|" "$unit" > "$work/varnel-host@eth0.service"
grep -q "^ExecStart=$host " "$work/varnel-host@eth0.service"
out=$(systemd-analyze verify --man=no "$work/varnel-host@eth0.service" 2>&1) || { echo "$out"; exit 1; }
# verify reports some problems as warnings and still succeeds.
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "ok: varnel-host@.service verifies"

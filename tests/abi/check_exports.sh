#!/bin/sh
# SPDX-License-Identifier: MIT
# The shared library exports exactly the names the public header marks
# VARNEL_API (plus get_time64, the 64-bit-time entry of get_time, on i386)
# and carries the SONAME hosts link against.
# usage: check_exports.sh LIBRARY HEADER IS_32BIT [VERSION-SCRIPT]
set -eu
lib=$1 header=$2 is32=$3 map=${4:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# A declaration names its function right before the first "(", a variable
# right before its "[" or ";". Every VARNEL_API declaration starts its line
# and carries the name on that line.
grep -E '^VARNEL_API[[:space:]]' "$header" |
	sed -E 's/\(.*//; s/\[.*//; s/;.*//' |
	awk '{ name = $NF; sub(/^\*+/, "", name); print name }' |
	sort -u > "$tmp/expected"
case $is32 in
ON | on | 1 | TRUE | true) echo get_time64 >> "$tmp/expected"; sort -u -o "$tmp/expected" "$tmp/expected" ;;
esac
if [ "$(wc -l < "$tmp/expected")" -lt 10 ]; then
	echo "could not read the exported names from $header" >&2
	exit 1
fi

# AddressSanitizer adds its own __odr_asan.* markers for exported variables.
# The version nodes show up as absolute symbols of their own (A VARNEL_1.0).
nm -D --defined-only "$lib" | awk 'NF == 3 && $2 != "A" { print $3 }' | grep -v '^__odr_asan' |
	sort -u > "$tmp/versioned"
sed 's/@.*//' "$tmp/versioned" | sort -u > "$tmp/actual"

status=0
missing=$(comm -23 "$tmp/expected" "$tmp/actual")
extra=$(comm -13 "$tmp/expected" "$tmp/actual")
if [ -n "$missing" ]; then
	echo "declared in the header but not exported ($(echo "$missing" | wc -l)):"
	echo "$missing" | sed 's/^/  /'
	status=1
fi
if [ -n "$extra" ]; then
	echo "exported but not declared in the header ($(echo "$extra" | wc -l)):"
	echo "$extra" | sed 's/^/  /'
	status=1
fi

# The C++ runtime's exception support (personality routine, unwinder,
# demangling terminate handler) stays out of the library: nothing in it
# throws, and linking it in nearly doubles the library. A throw, a catch or
# a function-local static with a dynamic initialiser (its guard) pulls it in.
# Sanitizer builds link their own runtime and are not held to this.
if nm "$lib" 2>/dev/null | grep -q ' [Tt] __gxx_personality_v0$' &&
	! nm -D "$lib" | grep -q '__asan_init'; then
	echo "the C++ runtime's exception support is linked into $lib (__gxx_personality_v0 defined)"
	status=1
fi

# Every export carries the version node of the release that added it, and
# the version script lists exactly the header's names.
unversioned=$(grep -v '@@VARNEL_[0-9]' "$tmp/versioned" | grep -v '^__odr_asan' || true)
if [ -n "$unversioned" ]; then
	echo "exported without a VARNEL_ version node:"
	echo "$unversioned" | sed 's/^/  /'
	status=1
fi
if [ -n "$map" ]; then
	sed -n 's/^[[:space:]]*\([A-Za-z_][A-Za-z0-9_]*\);[[:space:]]*$/\1/p' "$map" | sort -u > "$tmp/mapped"
	if ! diff -u "$tmp/expected" "$tmp/mapped" > "$tmp/map.diff"; then
		echo "version script $map and header differ (- header, + script):"
		sed -n '3,$p' "$tmp/map.diff" | grep '^[-+]' | sed 's/^/  /'
		status=1
	fi
fi

soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$soname" != "libvarnel.so.1" ]; then
	echo "SONAME is '$soname', expected libvarnel.so.1"
	status=1
fi

[ $status -eq 0 ] && echo "$(wc -l < "$tmp/actual") names exported, SONAME $soname"
exit $status

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# dnsmasq as the lab's DHCP server (DHCP only, no DNS, no ping check).
#   start DIR [--ns NS] [--lease N] [--router A] [--dns A[,B]] [--domain D]
#             [--search "a.example b.example"] [--csr "DEST/LEN,GW ..."]
#             [--mtu N] [--host MAC,ADDR] [--ignore MAC] [--range START,END]
#             [--raw OPTION]...
#   stop DIR [--ns NS]
# dnsmasq raises any lease below 120 s to 120 s; use kea.sh for short ones.
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

lab_server_begin dnsmasq 8 "$@"
: >"$work/leases"
lease=600 range="$LAB_POOL_START,$LAB_POOL_END"
opts=()
set -- "${LAB_ARGS[@]+"${LAB_ARGS[@]}"}"
while [ $# -gt 0 ]; do
	case $1 in
	--lease) lease=$2 ;;
	--router) opts+=("--dhcp-option=option:router,$2") ;;
	--dns) opts+=("--dhcp-option=option:dns-server,$2") ;;
	--domain) opts+=("--dhcp-option=option:domain-name,$2") ;;
	--search) opts+=("--dhcp-option=option:domain-search,${2// /,}") ;;
	--csr) opts+=("--dhcp-option=option:classless-static-route,${2// /,}") ;;
	--mtu) opts+=("--dhcp-option=option:mtu,$2") ;;
	--host) opts+=("--dhcp-host=$2") ;;
	--ignore) opts+=("--dhcp-host=$2,ignore") ;;
	--range) range=$2 ;;
	--raw) opts+=("$2") ;;
	*) lab_die "dnsmasq.sh: unknown option $1" ;;
	esac
	shift 2
done

lab_start_srv "$tag" "$LAB_NS" "$work/log" dnsmasq \
	--conf-file=/dev/null --no-hosts --no-resolv --port=0 \
	--keep-in-foreground --no-daemon --log-dhcp --log-facility=- \
	--user=root --group=root \
	--interface=srv0 --bind-interfaces --except-interface=lo \
	--dhcp-authoritative --no-ping \
	--dhcp-leasefile="$work/leases" --pid-file= \
	--dhcp-range="$range,$lease" "${opts[@]+"${opts[@]}"}"
if ! lab_wait_udp "$LAB_NS" 67; then
	cat "$work/log" >&2
	lab_stop "$tag"
	lab_die "dnsmasq did not start"
fi

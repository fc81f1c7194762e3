#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# busybox udhcpd as a lab DHCP server, started by hand in the foreground
# with its own configuration, lease file and pid file under DIR. The ARP
# check before an offer is cut to 1 ms (-a 1; udhcpd has no switch to turn
# it off), and every configured option is sent whatever the client asked.
#   start DIR [--ns NS] [common server words, see options.sh]
#   stop DIR [--ns NS]
# udhcpd knows no T1/T2 options: --renew/--rebind are sent as raw options.
set -euo pipefail
here=$(dirname "$0")
. "$here/../lib.sh"
. "$here/options.sh"

lab_server_begin udhcpd 8 "$@"
: >"$work/leases"
srv_parse_options "${LAB_ARGS[@]+"${LAB_ARGS[@]}"}"
[ ${#srv_extra[@]} -eq 0 ] || lab_die "udhcpd.sh: unknown option ${srv_extra[0]}"

hex32() { printf '%08x' "$1"; }
{
	echo "interface srv0"
	echo "start $srv_range_start"
	echo "end $srv_range_end"
	echo "lease_file $work/leases"
	echo "pidfile $work/udhcpd.pid"
	echo "auto_time 0"
	echo "min_lease 1"
	echo "offer_time 10"
	echo "decline_time 5"
	echo "conflict_time 5"
	echo "option subnet 255.255.255.0"
	echo "option lease $srv_lease"
	[ -n "$srv_renew" ] && echo "option 0x3a $(hex32 "$srv_renew")"
	[ -n "$srv_rebind" ] && echo "option 0x3b $(hex32 "$srv_rebind")"
	[ -n "$srv_router" ] && echo "option router ${srv_router//,/ }"
	[ -n "$srv_dns" ] && echo "option dns ${srv_dns//,/ }"
	[ -n "$srv_domain" ] && echo "option domain $srv_domain"
	[ -n "$srv_search" ] && echo "option search $srv_search"
	[ -n "$srv_mtu" ] && echo "option mtu $srv_mtu"
	[ -n "$srv_hostname" ] && echo "option hostname $srv_hostname"
	if [ -n "$srv_csr" ]; then
		routes=
		for route in $srv_csr; do routes+="${routes:+ }${route%%,*} ${route#*,}"; done
		echo "option staticroutes $routes"
	fi
	for h in "${srv_hosts[@]+"${srv_hosts[@]}"}"; do
		echo "static_lease ${h%,*} ${h#*,}"
	done
} >"$work/udhcpd.conf"

lab_start_srv "$tag" "$LAB_NS" "$work/log" busybox udhcpd -f -a 1 "$work/udhcpd.conf"
if ! lab_wait_udp "$LAB_NS" 67; then
	cat "$work/log" >&2
	lab_stop "$tag"
	lab_die "udhcpd did not start"
fi

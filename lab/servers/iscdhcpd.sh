#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# ISC dhcpd (isc-dhcp-server) as a lab DHCP server, started by hand in the
# foreground with its own configuration, lease file and pid file under DIR.
# Ping check off, authoritative (so a request for a foreign address gets a
# NAK), every configured option sent whether the client asked for it or not.
#   start DIR [--ns NS] [common server words, see options.sh]
#   stop DIR [--ns NS]
set -euo pipefail
here=$(dirname "$0")
. "$here/../lib.sh"
. "$here/options.sh"

lab_server_begin iscdhcpd 7 "$@"
: >"$work/leases"
srv_parse_options "${LAB_ARGS[@]+"${LAB_ARGS[@]}"}"
[ ${#srv_extra[@]} -eq 0 ] || lab_die "iscdhcpd.sh: unknown option ${srv_extra[0]}"

quote_list() { # "a b" -> "a", "b"
	local out= w
	for w in $1; do out+="${out:+, }\"$w\""; done
	echo "$out"
}
{
	echo 'option rfc3442-classless-static-routes code 121 = array of integer 8;'
	echo 'authoritative;'
	echo 'ping-check false;'
	echo 'ddns-update-style none;'
	echo "default-lease-time $srv_lease;"
	echo "max-lease-time $srv_lease;"
	echo "min-lease-time 1;"
	echo 'one-lease-per-client true;'
	[ -n "$srv_renew" ] && echo "option dhcp-renewal-time $srv_renew;"
	[ -n "$srv_rebind" ] && echo "option dhcp-rebinding-time $srv_rebind;"
	echo "subnet ${LAB_SUBNET%/*} netmask 255.255.255.0 {"
	echo "  range $srv_range_start $srv_range_end;"
	echo "  option subnet-mask 255.255.255.0;"
	[ -n "$srv_router" ] && echo "  option routers ${srv_router//,/, };"
	[ -n "$srv_dns" ] && echo "  option domain-name-servers ${srv_dns//,/, };"
	[ -n "$srv_domain" ] && echo "  option domain-name \"$srv_domain\";"
	[ -n "$srv_search" ] && echo "  option domain-search $(quote_list "$srv_search");"
	[ -n "$srv_mtu" ] && echo "  option interface-mtu $srv_mtu;"
	[ -n "$srv_hostname" ] && echo "  option host-name \"$srv_hostname\";"
	if [ -n "$srv_csr" ]; then
		bytes=
		for route in $srv_csr; do bytes+="${bytes:+ }$(srv_csr_bytes "$route")"; done
		echo "  option rfc3442-classless-static-routes ${bytes// /, };"
	fi
	# Send what is configured even when the client did not ask for it.
	echo '  option dhcp-parameter-request-list = concat(option dhcp-parameter-request-list, 01:03:06:0c:0f:1a:1c:33:36:3a:3b:77:79);'
	echo "}"
	i=0
	for h in "${srv_hosts[@]+"${srv_hosts[@]}"}"; do
		echo "host fixed$i { hardware ethernet ${h%,*}; fixed-address ${h#*,}; }"
		i=$((i + 1))
	done
} >"$work/dhcpd.conf"

lab_start_srv "$tag" "$LAB_NS" "$work/log" dhcpd -4 -f -d --no-pid \
	-cf "$work/dhcpd.conf" -lf "$work/leases" srv0
if ! lab_wait_udp "$LAB_NS" 67; then
	cat "$work/log" >&2
	lab_stop "$tag"
	lab_die "dhcpd did not start"
fi

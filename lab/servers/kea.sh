#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Kea (kea-dhcp4) as a lab DHCP server, started by hand with its own JSON
# configuration, raw sockets and a memfile lease database under DIR. Unlike
# dnsmasq it hands out leases of a few seconds, for the timer tests. Every
# configured option is sent with always-send, asked for or not; Kea has no
# ping check.
#   start DIR [--ns NS] [--valid N] [--renew N] [--rebind N] [--router A]
#             [--dns A] [--range "START - END"] [--subnet CIDR]
#             [--authoritative true|false] [other common server words,
#             see options.sh]
#   stop DIR [--ns NS]
# --subnet defaults to the lab's subnet (a server on a second network needs
# its own); --authoritative (default true) decides whether a request for an
# address Kea knows nothing of is refused or left unanswered.
set -euo pipefail
here=$(dirname "$0")
. "$here/../lib.sh"
. "$here/options.sh"

lab_server_begin kea 14 "$@"
rm -f "$work"/leases4.csv*
srv_parse_options "${LAB_ARGS[@]+"${LAB_ARGS[@]}"}"
subnet=$LAB_SUBNET authoritative=true
set -- "${srv_extra[@]+"${srv_extra[@]}"}"
while [ $# -gt 0 ]; do
	case $1 in
	--subnet) subnet=$2 ;;
	--authoritative) authoritative=$2 ;;
	*) lab_die "kea.sh: unknown option $1" ;;
	esac
	shift 2
done

options=()
add_option() { # NAME DATA [CSV]
	options+=("{ \"name\": \"$1\", \"data\": \"$2\", \"always-send\": true${3:+, \"csv-format\": $3} }")
}
[ -n "$srv_router" ] && add_option routers "${srv_router//,/, }"
[ -n "$srv_dns" ] && add_option domain-name-servers "${srv_dns//,/, }"
[ -n "$srv_domain" ] && add_option domain-name "$srv_domain"
[ -n "$srv_search" ] && { s=$srv_search; add_option domain-search "${s// /, }"; }
[ -n "$srv_mtu" ] && add_option interface-mtu "$srv_mtu"
[ -n "$srv_hostname" ] && add_option host-name "$srv_hostname"
if [ -n "$srv_csr" ]; then
	# Option 121 as raw bytes: the same on every Kea version.
	hex=
	for route in $srv_csr; do
		for b in $(srv_csr_bytes "$route"); do hex+=$(printf '%02x' "$b"); done
	done
	options+=("{ \"code\": 121, \"space\": \"dhcp4\", \"data\": \"$hex\", \"csv-format\": false, \"always-send\": true }")
fi
optdata=$(IFS=,; echo "${options[*]+"${options[*]}"}")
reservations=()
for h in "${srv_hosts[@]+"${srv_hosts[@]}"}"; do
	reservations+=("{ \"hw-address\": \"${h%,*}\", \"ip-address\": \"${h#*,}\" }")
done
resdata=$(IFS=,; echo "${reservations[*]+"${reservations[*]}"}")

timers="\"valid-lifetime\": $srv_lease, \"min-valid-lifetime\": $srv_lease, \"max-valid-lifetime\": $srv_lease,"
[ -n "$srv_renew" ] && timers+=" \"renew-timer\": $srv_renew,"
[ -n "$srv_rebind" ] && timers+=" \"rebind-timer\": $srv_rebind,"

cat >"$work/kea-dhcp4.json" <<JSON
{ "Dhcp4": {
  "interfaces-config": { "interfaces": [ "srv0" ], "dhcp-socket-type": "raw" },
  "lease-database": { "type": "memfile", "persist": true,
                      "name": "$work/leases4.csv", "lfc-interval": 0 },
  $timers
  "authoritative": $authoritative,
  "subnet4": [ { "id": 1, "subnet": "$subnet",
                 "pools": [ { "pool": "$srv_range_start - $srv_range_end" } ],
                 "option-data": [ { "name": "subnet-mask", "data": "255.255.255.0", "always-send": true }${optdata:+, $optdata} ],
                 "reservations": [ $resdata ] } ],
  "loggers": [ { "name": "kea-dhcp4", "severity": "INFO",
                 "output_options": [ { "output": "stdout" } ] } ]
} }
JSON

lab_start_srv "$tag" "$LAB_NS" "$work/log" env KEA_PIDFILE_DIR="$work" KEA_LOCKFILE_DIR="$work" \
	kea-dhcp4 -c "$work/kea-dhcp4.json"
if ! lab_wait_udp "$LAB_NS" 67; then
	cat "$work/log" >&2
	lab_stop "$tag"
	lab_die "kea-dhcp4 did not start"
fi

#!/usr/bin/env bash
# Kea (kea-dhcp4) as a lab DHCP server, started by hand with its own JSON
# configuration, raw sockets and a memfile lease database under DIR. Unlike
# dnsmasq it hands out leases of a few seconds, for the timer tests.
#   start DIR [--ns NS] [--valid N] [--renew N] [--rebind N] [--router A]
#             [--dns A] [--range "START - END"]
#   stop DIR [--ns NS]
set -euo pipefail
. "$(dirname "$0")/../lib.sh"

action=${1:-}; dir=${2:-}
[ -n "$action" ] && [ -n "$dir" ] || { sed -n '2,8p' "$0" >&2; exit 2; }
shift 2
lab_load "$dir"
lab_server_args "$@"
tag=kea-$LAB_NS
work=$LAB_DIR/$tag

case $action in
stop) lab_stop "$tag"; exit 0 ;;
start) ;;
*) lab_die "unknown action $action" ;;
esac

lab_stop "$tag"
mkdir -p "$work"
rm -f "$work"/leases4.csv*
valid=600 renew= rebind= range="$LAB_POOL_START - $LAB_POOL_END"
options=()
set -- "${LAB_ARGS[@]+"${LAB_ARGS[@]}"}"
while [ $# -gt 0 ]; do
	case $1 in
	--valid) valid=$2 ;;
	--renew) renew=$2 ;;
	--rebind) rebind=$2 ;;
	--router) options+=("{ \"name\": \"routers\", \"data\": \"$2\" }") ;;
	--dns) options+=("{ \"name\": \"domain-name-servers\", \"data\": \"$2\" }") ;;
	--range) range=$2 ;;
	*) lab_die "kea.sh: unknown option $1" ;;
	esac
	shift 2
done
timers="\"valid-lifetime\": $valid,"
[ -n "$renew" ] && timers+=" \"renew-timer\": $renew,"
[ -n "$rebind" ] && timers+=" \"rebind-timer\": $rebind,"
optdata=$(IFS=,; echo "${options[*]+"${options[*]}"}")

cat >"$work/kea-dhcp4.json" <<JSON
{ "Dhcp4": {
  "interfaces-config": { "interfaces": [ "srv0" ], "dhcp-socket-type": "raw" },
  "lease-database": { "type": "memfile", "persist": true,
                      "name": "$work/leases4.csv", "lfc-interval": 0 },
  $timers
  "authoritative": true,
  "subnet4": [ { "id": 1, "subnet": "$LAB_SUBNET",
                 "pools": [ { "pool": "$range" } ],
                 "option-data": [ $optdata ] } ],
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

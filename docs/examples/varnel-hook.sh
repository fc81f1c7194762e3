#!/bin/sh
# SPDX-License-Identifier: MIT
# Sample varnel hook script.
#
# varnel runs the hook as:  SCRIPT INFOFILE ACTION
#   INFOFILE  the lease information file, KEY='value' lines
#   ACTION    new (a different lease), up (the same lease again), down
#
# The information file is meant to be sourced: every text value is
# single-quoted with quotes escaped, so whatever the DHCP server sent is only
# data here. Keep it that way: quote every expansion ("$HOSTNAME"), never eval
# a value, never pass one to a shell with sh -c.
#
# To use it, copy it to the path the host gives as its script option (the
# standard location is /etc/varnel.sh) and make it executable.

set -u

infofile=${1:?usage: $0 INFOFILE ACTION}
action=${2:?usage: $0 INFOFILE ACTION}

# Values the file may leave out start empty, so set -u is safe below.
IPADDR= NETMASK= ROUTES= GATEWAYS= HOSTNAME= DNSSERVERS= INTERFACE=
LEASETIME=

if [ -r "$infofile" ]; then
	# shellcheck disable=SC1090
	. "$infofile"
fi

# Replace with logger(1) or whatever the system should do with a lease.
say() {
	printf 'varnel-hook: %s\n' "$*"
}

case "$action" in
new)
	say "${INTERFACE:-?}: new lease ${IPADDR:-none}/${NETMASK:-?}" \
		"for ${LEASETIME:-?}s, host name '${HOSTNAME}'"
	;;
up)
	say "${INTERFACE:-?}: lease ${IPADDR:-none} renewed"
	;;
down)
	say "${INTERFACE:-?}: lease ${IPADDR:-none} removed"
	exit 0
	;;
*)
	say "unknown action '$action'"
	exit 1
	;;
esac

# Lists are blank-separated; loop over them without letting the shell glob.
set -f
for server in $DNSSERVERS; do
	say "  DNS server $server"
done
for gateway in $GATEWAYS; do
	say "  default route via $gateway"
done
for route in $ROUTES; do
	# dest,netmask,gateway
	old_ifs=$IFS
	IFS=,
	# shellcheck disable=SC2086
	set -- $route
	IFS=$old_ifs
	say "  route to $1/$2 via $3"
done
set +f
exit 0

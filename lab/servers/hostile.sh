#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The crafted-reply server (hostile.py) with the lab's server interface.
#   start DIR [--ns NS] [--addr A] [--router A] [--dns A] [--lease N]
#   stop DIR [--ns NS]
# The current case is the first line of DIR/hostile-NS/case (write a case
# name there before starting a client; "none" answers well-formed only);
# every client message is logged as JSON lines in DIR/hostile-NS/requests.
# `hostile.py --list` prints the case table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../lib.sh"

lab_server_begin hostile 8 "$@"
[ -e "$work/case" ] || echo none >"$work/case"
: >"$work/requests"
rm -f "$work/ready"
lab_start_srv "$tag" "$LAB_NS" "$work/log" /usr/bin/python3 "$here/hostile.py" \
	--iface srv0 --case-file "$work/case" --log "$work/requests" --ready "$work/ready" \
	${LAB_ARGS[@]+"${LAB_ARGS[@]}"}
until=$((SECONDS + LAB_START_S))
while [ "$SECONDS" -le "$until" ]; do
	[ -s "$work/ready" ] && exit 0
	kill -0 "$LAB_LAST_PID" 2>/dev/null || break
	sleep 0.1
done
cat "$work/log" >&2
lab_stop "$tag"
lab_die "hostile.py did not start"

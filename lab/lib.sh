# SPDX-License-Identifier: MIT
# Shared helpers of the lab (sourced by lab/lab and lab/servers/*.sh).
# The sandbox is held open by one process (the holder): its network, mount
# and UTS namespaces are the client side; server netns are created inside
# its private /run, so they vanish with it. The holder is also the first
# process of the sandbox's own PID namespace: every process of the lab is
# born there, and when the holder ends the kernel ends them all.

LAB_HOME=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lab_die() { echo "lab: $*" >&2; exit 1; }

lab_load() {
	local dir=$1
	[ -n "$dir" ] || lab_die "no lab directory given"
	[ -r "$dir/lab.env" ] || lab_die "no lab in $dir (lab/lab up $dir first)"
	# shellcheck disable=SC1091
	. "$dir/lab.env"
	lab_alive || lab_die "lab in $dir is not running"
}

# Whether the holder still runs: its PID still names the first process of
# the sandbox's PID namespace, not a later process that got the number.
# Read from this side's /proc, which sees the holder by LAB_HOLDER_PID from
# outside the sandbox and from a caller born in it alike.
lab_alive() {
	[ "$(readlink "/proc/$LAB_HOLDER_PID/ns/pid" 2>/dev/null)" = "$LAB_PIDNS" ]
}

# Whether this shell was born in the sandbox's PID namespace (a caller that
# started it through lab/sandbox.py's born_in).
lab_in_sandbox() {
	[[ /proc/self/ns/pid -ef /proc/$LAB_HOLDER_PID/ns/pid ]]
}

# Client side: the holder's namespaces. --root and --wd take the holder's
# root and working directory (/) too: entering a mount namespace otherwise
# puts a process at that namespace's real root, which is not where the lab
# runs when it runs in a chroot (its netns would land in the machine's
# /run/netns). Its PID namespace only takes children: from outside,
# nsenter forks the command into it and waits for it.
lab_enter() {
	if lab_in_sandbox; then
		nsenter -t "$LAB_HOLDER_PID" --net --mount --uts --root --wd -- "$@"
	else
		nsenter -t "$LAB_HOLDER_PID" --pid --net --mount --uts --root --wd -- "$@"
	fi
}
lab_run_wait() {
	lab_enter "$@"
}
# Exec CMD in the sandbox in place: from a caller born in the sandbox the
# command keeps this PID; from outside, lab/sandbox.py stays as its parent,
# passes on the caller's signals and ends as the command ends.
lab_run() {
	lab_in_sandbox &&
		exec nsenter -t "$LAB_HOLDER_PID" --net --mount --uts --root --wd -- "$@"
	exec /usr/bin/python3 -I -S "$LAB_HOME/sandbox.py" "$LAB_HOLDER_PID" \
		nsenter -t "$LAB_HOLDER_PID" --net --mount --uts --root --wd -- "$@"
}

# A server netns inside the sandbox; `ip netns exec` execs in place too.
lab_srv() {
	local ns=$1; shift
	lab_enter ip netns exec "$ns" "$@"
}

# How long a server may take to start: a loaded machine (every lab suite
# of a build at once, beside the builds) starts Kea in seconds, not tenths.
LAB_START_S=${LAB_START_S:-30}

# Start CMD as a server in netns NS of the sandbox, in the background with
# its output in LOG; its PID as the sandbox sees it goes to
# DIR/pids/TAG.pid, written by the process itself before it execs the
# server (the command must exec into the server: no wrapper left). That
# number is only ever signalled from inside the sandbox, where it can name
# no process of the machine. LAB_LAST_PID is the nsenter outside that
# waits for the server: it runs as long as the server does.
lab_start_srv() {
	local tag=$1 ns=$2 log=$3
	shift 3
	local pidfile=$LAB_DIR/pids/$tag.pid
	mkdir -p "$LAB_DIR/pids"
	rm -f "$pidfile"
	setsid nsenter -t "$LAB_HOLDER_PID" --pid --net --mount --uts --root --wd -- \
		sh -c 'echo "$$" >&3 && exec "$@" 3>&-' lab-server ip netns exec "$ns" "$@" \
		</dev/null >"$log" 2>&1 3>"$pidfile" &
	LAB_LAST_PID=$!
	local until=$((SECONDS + LAB_START_S))
	while [ "$SECONDS" -le "$until" ]; do
		[ -s "$pidfile" ] && return 0
		kill -0 "$LAB_LAST_PID" 2>/dev/null || break
		sleep 0.02
	done
	[ -s "$pidfile" ] || rm -f "$pidfile"
}

# Wait until something in NS listens on UDP PORT (up to LAB_START_S).
lab_wait_udp() {
	local ns=$1 port=$2 until=$((SECONDS + LAB_START_S))
	while [ "$SECONDS" -le "$until" ]; do
		if lab_srv "$ns" ss -Hlun "sport = :$port" 2>/dev/null | grep -q .; then
			return 0
		fi
		sleep 0.1
	done
	return 1
}

# Stop a process of the sandbox by the PID it has there: TERM, up to 3 s,
# then KILL; returns once it is gone, so its port is free for the next
# server. The signals go from inside the sandbox.
lab_kill_pid() {
	lab_enter sh -c '
		kill -TERM "$1" 2>/dev/null || exit 0
		i=0
		while kill -0 "$1" 2>/dev/null; do
			if [ $i -eq 150 ]; then kill -KILL "$1" 2>/dev/null; fi
			if [ $i -ge 400 ]; then exit 0; fi
			i=$((i + 1))
			sleep 0.02
		done' lab-stop "$1"
}

lab_stop() {
	local tag=$1 f="$LAB_DIR/pids/$1.pid"
	[ -r "$f" ] || return 0
	lab_kill_pid "$(cat "$f")"
	rm -f "$f"
}

# Common option parsing of server scripts: sets LAB_NS and leaves the rest
# in LAB_ARGS.
lab_server_args() {
	LAB_NS=${LAB_SERVER_NS:-srv}
	LAB_ARGS=()
	while [ $# -gt 0 ]; do
		case $1 in
		--ns) LAB_NS=$2; shift 2 ;;
		*) LAB_ARGS+=("$1"); shift ;;
		esac
	done
}

# The common start of a server script, called as
#   lab_server_begin NAME USAGE_END "$@"
# with the script's own arguments (ACTION DIR [--ns NS] [words]). USAGE_END
# is the last line of the usage text in the script's header. It loads the
# lab, splits off --ns (LAB_NS, LAB_ARGS), sets tag (NAME-NS) and work
# (DIR/NAME-NS), carries out "stop" itself and exits, and for "start" stops
# an earlier instance and leaves the work directory in place.
lab_server_begin() {
	local name=$1 usage_end=$2
	shift 2
	action=${1:-}
	local dir=${2:-}
	[ -n "$action" ] && [ -n "$dir" ] || { sed -n "2,${usage_end}p" "$0" >&2; exit 2; }
	shift 2
	lab_load "$dir"
	lab_server_args "$@"
	tag=$name-$LAB_NS
	work=$LAB_DIR/$tag
	case $action in
	stop) lab_stop "$tag"; exit 0 ;;
	start) ;;
	*) lab_die "unknown action $action" ;;
	esac
	lab_stop "$tag"
	mkdir -p "$work"
}

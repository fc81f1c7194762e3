# SPDX-License-Identifier: MIT
# Shared helpers of the lab (sourced by lab/lab and lab/servers/*.sh).
# The sandbox is held open by one process (the holder): its network, mount
# and UTS namespaces are the client side; server netns are created inside
# its private /run, so they vanish with it.

LAB_HOME=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

lab_die() { echo "lab: $*" >&2; exit 1; }

lab_load() {
	local dir=$1
	[ -n "$dir" ] || lab_die "no lab directory given"
	[ -r "$dir/lab.env" ] || lab_die "no lab in $dir (lab/lab up $dir first)"
	# shellcheck disable=SC1091
	. "$dir/lab.env"
	kill -0 "$LAB_HOLDER_PID" 2>/dev/null || lab_die "lab in $dir is not running"
}

# Client side: the holder's namespaces. nsenter execs in place. --root and
# --wd take the holder's root and working directory (/) too: entering a
# mount namespace otherwise puts a process at that namespace's real root,
# which is not where the lab runs when it runs in a chroot (its netns would
# land in the machine's /run/netns).
lab_enter() {
	nsenter -t "$LAB_HOLDER_PID" --net --mount --uts --root --wd -- "$@"
}
lab_run() {
	exec nsenter -t "$LAB_HOLDER_PID" --net --mount --uts --root --wd -- "$@"
}
lab_run_wait() {
	lab_enter "$@"
}

# A server netns inside the sandbox; `ip netns exec` execs in place too.
lab_srv() {
	local ns=$1; shift
	lab_enter ip netns exec "$ns" "$@"
}

# Start CMD in the background with its output in LOG; its own PID goes to
# DIR/pids/TAG.pid. The command must exec into the server (no wrapper left).
lab_start_bg() {
	local tag=$1 log=$2; shift 2
	mkdir -p "$LAB_DIR/pids"
	setsid "$@" </dev/null >"$log" 2>&1 &
	local pid=$!
	echo "$pid" >"$LAB_DIR/pids/$tag.pid"
	LAB_LAST_PID=$pid
}

# Start CMD as a server in netns NS (see lab_start_bg).
lab_start_srv() {
	local tag=$1 ns=$2 log=$3; shift 3
	lab_start_bg "$tag" "$log" nsenter -t "$LAB_HOLDER_PID" --net --mount --uts --root --wd -- \
		ip netns exec "$ns" "$@"
}

# Wait until something in NS listens on UDP PORT (up to 5 s).
lab_wait_udp() {
	local ns=$1 port=$2 i
	for i in $(seq 50); do
		if lab_srv "$ns" ss -Hlun "sport = :$port" 2>/dev/null | grep -q .; then
			return 0
		fi
		sleep 0.1
	done
	return 1
}

# Stop a recorded process by its PID: TERM, up to 3 s, then KILL.
lab_kill_pid() {
	local pid=$1 i
	kill -TERM "$pid" 2>/dev/null || return 0
	for i in $(seq 30); do
		kill -0 "$pid" 2>/dev/null || return 0
		sleep 0.1
	done
	kill -KILL "$pid" 2>/dev/null || true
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

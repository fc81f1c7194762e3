#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What an administrator sees of the two tools: --version gives the project
# version; varnel-monitor refuses a socket path that a live listener serves
# and replaces a stale one; varnel-host runs once per interface and exits 0
# for a stop the user asked for (SIGTERM, SIGHUP), 1 for a failed run and 2
# for a bad flag, with its log lines prefixed by the interface name. The
# client runs inside fresh network, mount and UTS namespaces on a veth pair
# with no server; /run, /var/lib, /var/tmp and the resolver file are private
# there. Needs root for the namespaces (exits 77, skipped, otherwise).
#
#   tests/packaging/tools.sh TOOLS-DIR VERSION
set -euo pipefail
tools=$1 version=$2
work=$(mktemp -d /tmp/varnel-tools.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
expect() { # what expected actual
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: expected '$2', got '$3'"; fi
}

for tool in varnel-host varnel-monitor; do
  expect "$tool --version" "$tool $version" "$("$tools/$tool" --version)"
done
status=0; "$tools/varnel-host" --interface lab0 --timeout x 2>/dev/null || status=$?
expect "varnel-host exit status for a bad flag" 2 "$status"

# The monitor: a served path is refused and left working, a stale one taken.
sock=$work/gui.sock
"$tools/varnel-monitor" --socket "$sock" 2>"$work/first.log" &
first=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
status=0; "$tools/varnel-monitor" --socket "$sock" 2>"$work/second.log" || status=$?
expect "second monitor on a served path exits" 1 "$status"
grep -q "served by another listener" "$work/second.log" && pass "and says why" ||
  fail "no reason given: $(cat "$work/second.log")"
[ -S "$sock" ] && kill -0 "$first" && pass "the first monitor keeps its socket" ||
  fail "the first monitor lost its socket"
kill -TERM "$first"; wait "$first" || true
python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$sock"
"$tools/varnel-monitor" --socket "$sock" --count 1 2>"$work/stale.log" &
third=$!
for _ in $(seq 100); do grep -q "listening" "$work/stale.log" && break; sleep 0.05; done
grep -q "listening on $sock" "$work/stale.log" && pass "a stale socket is replaced" ||
  fail "stale socket not replaced: $(cat "$work/stale.log")"
kill -TERM "$third"; wait "$third" || true

if [ "$(id -u)" != 0 ]; then
  echo "tools: $failures failure(s); SKIP: the client checks need root"
  [ "$failures" = 0 ] && exit 77 || exit 1
fi

cat > "$work/inside.sh" <<'INSIDE'
set -u
host=$1 work=$2
mount --make-rprivate /
for dir in /run /var/lib /var/tmp; do mount -t tmpfs tmpfs "$dir"; done
mkdir -p /var/lib/varnel
echo "# private" > /run/resolv.conf; mount --bind /run/resolv.conf /etc/resolv.conf
ip link add lab0 type veth peer name lab1 && ip link set lab0 up && ip link set lab1 up
# A client that waits for ever, then a second one on the same interface.
"$host" --interface lab0 --timeout 0 --loglevel 6 >"$work/first.out" 2>&1 &
first=$!
for _ in $(seq 100); do grep -q "broadcasting" "$work/first.out" && break; sleep 0.05; done
status=0; "$host" --interface lab0 --timeout 0 >"$work/second.out" 2>&1 || status=$?
echo "second=$status"
kill -TERM "$first"; status=0; wait "$first" || status=$?; echo "sigterm=$status"
"$host" --interface lab0 --timeout 0 --loglevel 6 >"$work/hup.out" 2>&1 &
hup=$!
for _ in $(seq 100); do grep -q "broadcasting" "$work/hup.out" && break; sleep 0.05; done
kill -HUP "$hup"; status=0; wait "$hup" || status=$?; echo "sighup=$status"
status=0; "$host" --interface lab0 --timeout 1 >"$work/timeout.out" 2>&1 || status=$?
echo "timeout=$status"
INSIDE
timeout 60 unshare --net --mount --uts bash "$work/inside.sh" "$tools/varnel-host" "$work" > "$work/results" 2>&1 ||
  fail "the namespace run failed: $(cat "$work/results")"
result() { sed -n "s/^$1=//p" "$work/results"; }
expect "a second varnel-host on the same interface exits at once" 1 "$(result second)"
grep -q "another varnel-host runs on lab0" "$work/second.out" && pass "and names the lock" ||
  fail "second instance said: $(cat "$work/second.out")"
expect "exit status after SIGTERM" 0 "$(result sigterm)"
expect "exit status after SIGHUP" 0 "$(result sighup)"
expect "exit status when the exchange times out" 1 "$(result timeout)"
grep -q "^info, lab0: broadcasting for a lease$" "$work/first.out" &&
  pass "log lines carry the interface name" || fail "log lines: $(head -3 "$work/first.out")"
grep -q "^err, lab0: timed out$" "$work/timeout.out" && pass "errors too" ||
  fail "timeout lines: $(cat "$work/timeout.out")"

echo "tools: $failures failure(s)"
[ "$failures" = 0 ]

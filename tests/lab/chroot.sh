#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# lab/lab in a chroot, as on a freshly bootstrapped root. A chroot whose
# root is no mount point of its own cannot have private mounts: `lab up`
# must say so in one line and start nothing. Bind-mounted onto itself, the
# lab must run there, with its netns (hub, srv and one added) inside its own
# sandbox, and `lab down` must leave none of them, neither in the chroot's
# /run/netns nor in the machine's, and no process of the sandbox: neither
# its holder, nor a command this test runs there in the background, nor one
# that a command there left behind. Each of those two holds the write end
# of a pipe of this test until it ends.
#
# Everything happens inside a mount namespace of this test with a tmpfs
# over /run, which stands for the machine's /run: nothing can land in the
# real one. Needs root (exits 77, skipped, otherwise).
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root for namespaces and mounts"; exit 77; fi
work=$(mktemp -d /tmp/varnel-lab-chroot.XXXXXX)
trap 'rm -rf "$work"' EXIT

cat > "$work/inside.sh" <<'INSIDE'
set -euo pipefail
top=$1 work=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
mount --make-rprivate /
mount -t tmpfs tmpfs /run
mkdir -p /run/netns
# The chroot: a directory (not a mount point) on a tmpfs, with the
# machine's programs and the source tree bound in.
mount -t tmpfs tmpfs "$work"
root=$work/root
mkdir -p "$root"/{usr,etc,proc,dev,sys,run,tmp,var/lib,var/tmp} "$root$top"
for link in bin sbin lib lib32 lib64; do
  [ -L "/$link" ] && ln -s "$(readlink "/$link")" "$root/$link"
done
for dir in usr etc proc dev sys; do mount --rbind "/$dir" "$root/$dir"; done
mount --bind "$top" "$root$top"
lab() { (cd "$root" && chroot "$root" "$top/lab/lab" "$@"); }
# In the background this is lab/lab's own process: $! is that PID.
lab_bg() { cd "$root" && exec chroot "$root" "$top/lab/lab" "$@"; }
lab_netns() { ls "$1" 2>/dev/null | grep -xE 'hub|srv|extra' || true; }

status=0; out=$(lab up /tmp/plain 2>&1) || status=$?
if [ "$status" = 1 ] && [ "$(wc -l <<<"$out")" = 1 ] &&
   [[ $out == "lab: cannot make its namespaces and mounts here ("* ]]; then
  pass "a plain chroot: one line, $out"
else
  fail "a plain chroot: status $status: $out"
fi
[ ! -e "$root/tmp/plain/lab.env" ] && pass "and no lab started" || fail "a lab started in a plain chroot"

mount --rbind "$root" "$root"
if lab up /tmp/bound && lab addns /tmp/bound extra 192.0.2.9/24; then
  inside=$(lab run /tmp/bound ip netns list | awk '{print $1}' | sort | tr '\n' ' ')
  [ "$inside" = "extra hub srv " ] && pass "bind-mounted onto itself: the lab runs, netns $inside" ||
    fail "the lab's netns seen from inside: $inside"
  lab srv /tmp/bound srv ip -br addr show dev srv0 | grep -q 192.0.2.1/24 &&
    pass "its server netns answers" || fail "lab srv does not reach the srv netns"
  holder=$(sed -n 's/^LAB_HOLDER_PID=//p' "$root/tmp/bound/lab.env")
  exec 3< <(lab run /tmp/bound sh -c 'echo started; exec sleep 600')
  exec 4< <(lab run /tmp/bound sh -c 'sleep 600 & echo started')
  read -r -t 10 -u 3 bg && read -r -t 10 -u 4 orphan && [ "$bg$orphan" = startedstarted ] ||
    fail "the sandbox's background processes did not start"
  # From a shell, a background `lab run` stands for its command: a signal to
  # it reaches the command, the command's end is its status, and a SIGKILL
  # of it ends the command too. The command holds the pipe until it ends.
  for case in "HUP 7 trap 'exit 7' HUP; echo up; sleep 600 >/dev/null & wait" \
              "TERM 143 echo up; exec sleep 600" "KILL 137 echo up; exec sleep 600"; do
    read -r sig want script <<<"$case"
    exec 5< <(lab_bg run /tmp/bound sh -c "$script")
    run=$! up= status=0
    read -r -t 10 -u 5 up && kill -"$sig" "$run"
    wait "$run" || status=$?
    if [ "$up" = up ] && [ "$status" = "$want" ] && timeout 10 cat <&5 >/dev/null; then
      pass "lab run from a shell: SIG$sig to it reaches the command, which ends with status $status"
    else
      fail "lab run from a shell: after SIG$sig, status $status (want $want), or the command still runs"
    fi
    exec 5<&-
  done
else
  fail "lab up in a chroot bind-mounted onto itself"
fi
left=$(lab_netns /run/netns)
[ -z "$left" ] && pass "none of its netns in the machine's /run/netns while it runs" ||
  fail "the lab's netns landed in the machine's /run/netns: $left"
lab down /tmp/bound
left="$(lab_netns /run/netns)$(lab_netns "$root/run/netns")"
[ -z "$left" ] && pass "lab down leaves none of its netns" || fail "left after lab down: $left"
if [ -n "${holder:-}" ]; then
  ! kill -0 "$holder" 2>/dev/null && pass "lab down ends the holder ($holder)" ||
    fail "the holder $holder still runs after lab down"
  timeout 10 cat <&3 >/dev/null && timeout 10 cat <&4 >/dev/null &&
    pass "and every process of the sandbox with it" ||
    fail "a process of the sandbox still runs after lab down"
fi
[ ! -e "$root/tmp/bound/lab.env" ] && pass "lab down removes its state" || fail "lab.env left"
echo "lab chroot: $failures failure(s)"
[ "$failures" = 0 ]
INSIDE
timeout 100 unshare --mount bash "$work/inside.sh" "$top" "$work"

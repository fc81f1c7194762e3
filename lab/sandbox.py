# SPDX-License-Identifier: MIT
"""Processes born in a lab's sandbox.

The sandbox has a PID namespace of its own, so that ending its first
process (the holder) ends everything that runs in it. A process joins a
PID namespace only at birth: setns() on one changes where the caller's
next children are born, never the caller itself. A caller that wants the
PID of what it starts to be that program's own (to signal it, wait for
it, read its /proc/PID) therefore forks it with `born_in` around the fork;
`lab/lab run` then finds itself inside and execs the command in place, so
the PID the caller holds, the one of its own namespace, is the program's.

Run as a program, this is the parent a caller outside (a shell) gets from
`lab/lab run`: it forks the command into the sandbox, passes on every
signal a caller sends to stop or steer a program, and ends as the command
ended (same exit status, or killed by the same signal):

    sandbox.py HOLDER_PID CMD...
"""

import contextlib
import ctypes
import os
import signal
import sys

CLONE_NEWPID = 0x20000000
PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)

# What a caller sends to stop or steer a program; SIGKILL cannot be passed
# on, which the child's parent-death signal makes up for.
FORWARDED = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1,
             signal.SIGUSR2, signal.SIGALRM, signal.SIGWINCH, signal.SIGCONT)


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWPID) != 0:
        err = ctypes.get_errno()
        raise OSError(err, f"setns: {os.strerror(err)}")


@contextlib.contextmanager
def born_in(holder):
    """Children this thread forks inside the block are born in the PID
    namespace of the sandbox whose holder is `holder` (its PID here).
    Only this thread is affected, and only until the block ends."""
    own = os.open("/proc/thread-self/ns/pid", os.O_RDONLY | os.O_CLOEXEC)
    try:
        target = os.open(f"/proc/{holder}/ns/pid", os.O_RDONLY | os.O_CLOEXEC)
        try:
            _setns(target)
        finally:
            os.close(target)
        try:
            yield
        finally:
            # The caller's own namespace is always allowed back.
            _setns(own)
    finally:
        os.close(own)


def holder_of(lab_dir):
    """The holder's PID from a lab's DIR/lab.env."""
    with open(os.path.join(lab_dir, "lab.env")) as env:
        lines = env.read().splitlines()
    for line in lines:
        key, _, value = line.partition("=")
        if key == "LAB_HOLDER_PID":
            return int(value)
    raise RuntimeError(f"no LAB_HOLDER_PID in {lab_dir}/lab.env")


# subprocess is imported where it is used: the program below runs for every
# `lab/lab run` of a shell and starts faster without it.
def popen(holder, args, **kw):
    """subprocess.Popen(args, **kw), the child born in the sandbox."""
    import subprocess
    with born_in(holder):
        return subprocess.Popen([str(a) for a in args], **kw)


def run(holder, args, *, input=None, timeout=None, check=False, capture_output=False, **kw):
    """subprocess.run(args, ...), the child born in the sandbox."""
    import subprocess
    if capture_output:
        kw["stdout"] = kw["stderr"] = subprocess.PIPE
    if input is not None:
        kw["stdin"] = subprocess.PIPE
    with popen(holder, args, **kw) as proc:
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except BaseException:
            proc.kill()
            proc.wait()
            raise
    result = subprocess.CompletedProcess(proc.args, proc.returncode, out, err)
    if check:
        result.check_returncode()
    return result


def main(argv):
    if len(argv) < 3:
        print("usage: sandbox.py HOLDER_PID CMD...", file=sys.stderr)
        return 2
    holder, cmd = int(argv[1]), argv[2:]
    child, early = None, []

    def forward(sig, _frame):
        if child:
            os.kill(child, sig)
        else:
            early.append(sig)

    for sig in FORWARDED:
        signal.signal(sig, forward)
    with born_in(holder):
        pid = os.fork()
        if pid == 0:
            # The program goes with this parent, even by SIGKILL; the
            # exec puts the forwarded signals back to their defaults.
            _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
            try:
                os.execvp(cmd[0], cmd)
            except OSError as e:
                print(f"sandbox.py: {cmd[0]}: {e.strerror}", file=sys.stderr)
            os._exit(127)
    child = pid
    for sig in early:
        os.kill(child, sig)
    while True:
        got, status = os.waitpid(child, 0)
        if got == child:
            break
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        signal.signal(sig, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [sig])
        os.kill(os.getpid(), sig)
        return 128 + sig
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

# SPDX-License-Identifier: MIT
"""Driving varnel-host against real servers in the lab (lab/lab, lab/servers):
the one driver of every lab suite (e2e, interop, hostile, faults).

One Lab is one sandbox (client side plus server netns). The interop, hostile
and faults suites keep one per test module and call reset() between tests
(fixtures lab and clean_lab); the e2e suite takes a fresh one per test
(open_lab). A Client is one varnel-host process on lab0, its console (stdout
and stderr joined) in a log file. Files of the client side are read through
the sandbox holder's /proc/PID/root, so reading needs no process in the lab.

Every process of the lab is born in the sandbox's PID namespace
(lab/sandbox.py), so `lab down` ends all of them with the holder. A command
is started here with that namespace set for its birth and then runs
`lab run`, which execs it in place: the PID this process holds, the one of
its own namespace, is the command's own, to signal, wait for and read
/proc/PID of. A PID the client side writes or prints (a pid file, strace)
is the one the sandbox sees; Client.ns_pid is a client's.

Every wait here is on an event: a log line, a file, a packet in a capture,
a hook run that has finished, a process asleep in a given system call. None
sleeps for a fixed time in place of one.
"""
import contextlib
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "lab"))
import capture_mark  # noqa: E402
import sandbox  # noqa: E402
LAB = ROOT / "lab" / "lab"
SERVERS = ROOT / "lab" / "servers"
INFO_FILE = "/var/lib/varnel/varnel-lab0.info"
GATEWAY_FILE = "/var/tmp/gateways_lab0"
# A hook that records every run, one line each: action, information file,
# and the address that file held when the hook ran (read back by
# Lab.hook_calls and Lab.hook_runs). The line is the last thing a run does.
HOOK = str(Path(__file__).with_name("hook.sh"))
HOOK_CALLS = "/var/tmp/hook.calls"
# What a client logs at debug level as it starts a run of HOOK.
HOOK_STARTED = re.compile(rf'^debug, exec "{re.escape(HOOK)}" ', re.M)

# What every server of the interop matrix is asked for, in the common words
# of lab/servers/options.sh (dnsmasq.sh takes the same words but its own
# spelling, see Lab.start_server).
CLIENT_ADDR = "192.0.2.150"
SERVER_ADDR = "192.0.2.1"
DNS_ADDR = "192.0.2.53"
CLIENT_MAC = "02:00:00:00:00:10"


def varnel_host():
    path = os.environ.get("VARNEL_HOST")
    if not path:
        raise RuntimeError("VARNEL_HOST is not set (path of varnel-host)")
    return path


def without_resends(types):
    """The message types a client sent, a run of the same type (a message
    and its resends) counted once: a loaded server may answer only after
    the first resend, which comes 2 s or more after the message."""
    return [t for i, t in enumerate(types) if i == 0 or types[i - 1] != t]


def wait_until(predicate, timeout, what, step=0.05):
    """Polls `predicate` until it returns something true, which it returns;
    fails naming `what` after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


class CommandFailed(subprocess.CalledProcessError):
    """A failed command of the lab, with its error output in the message."""

    def __str__(self):
        err = self.stderr.decode(errors="replace") if isinstance(self.stderr, bytes) else self.stderr
        return f"{super().__str__()}\n{err or ''}".rstrip()


def _run(cmd, check, holder=None, **kw):
    """Runs `cmd`; with `holder`, born in that lab's sandbox."""
    r = sandbox.run(holder, cmd, capture_output=True, **kw) if holder else \
        subprocess.run(cmd, capture_output=True, **kw)
    if check and r.returncode != 0:
        raise CommandFailed(r.returncode, r.args, r.stdout, r.stderr)
    return r


def ns_pid_of(pid):
    """The PID that process `pid` (of this namespace) has in the innermost
    PID namespace it belongs to."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("NSpid:"):
            return int(line.split()[-1])
    raise AssertionError(f"no NSpid in /proc/{pid}/status")


# System calls a client waits in, by ABI: number -> name. Only the waits the
# tests look for; anything else reads as None from Client.blocked().
_WAITS = {
    64: {7: "poll", 271: "ppoll", 45: "recvfrom"},
    32: {168: "poll", 309: "ppoll", 414: "ppoll", 371: "recvfrom", 102: "socketcall"},
}
_SOCKETCALL_RECV = {10, 12}  # SYS_RECV, SYS_RECVFROM


def _signed32(value):
    value &= 0xFFFFFFFF
    return value - (1 << 32) if value & 0x80000000 else value


# The entries of the poll of a client with no exchange under way: the
# signal pipe, the link's notifications and the boot-time timer. The GUI's
# channel makes a fourth while it has a block to write or an answer to wait
# for, and an open packet socket a fifth.
AT_REST_NFDS = 3


class Client:
    """One varnel-host run on lab0. It logs at debug level unless the flags
    say otherwise: wait_bound's sign of an applied lease is a debug line."""

    def __init__(self, lab, flags, name="client", binary=None, stdin=None, wrapper=()):
        self.lab = lab
        self.log_path = lab.dir / f"{name}-{len(lab.clients)}.log"
        self.binary = binary or varnel_host()
        if "--loglevel" not in flags:
            flags = [*flags, "--loglevel", "7"]
        self.loglevel = int(flags[flags.index("--loglevel") + 1])
        self.runs_hook = HOOK in flags
        # A wrapper (valgrind ...) execs the client in the same process too.
        cmd = [str(LAB), "run", str(lab.dir), *wrapper, self.binary, "--interface", "lab0", "--logprefix", "", *flags]
        self.log_file = open(self.log_path, "wb")
        # `lab run` execs nsenter, which execs the client: one PID throughout.
        self.proc = sandbox.popen(lab.holder, cmd, stdout=self.log_file, stderr=subprocess.STDOUT,
                                  stdin=stdin if stdin is not None else subprocess.DEVNULL)
        self.pid = self.proc.pid
        # Its PID in the sandbox, read now: /proc/PID goes once the run has
        # ended and been waited for.
        self.ns_pid = ns_pid_of(self.pid)
        lab.clients.append(self)

    def log(self):
        return self.log_path.read_text(errors="replace")

    def hook_starts(self):
        """How many runs of HOOK this client has started, from its debug
        log; a client that logs less cannot say."""
        if self.runs_hook and self.loglevel < 7:
            raise AssertionError("a client runs the hook without its debug log: "
                                 "its hook runs cannot be counted")
        return len(HOOK_STARTED.findall(self.log()))

    def wait_log(self, pattern, timeout=30, start=0, count=1):
        """Waits for `count` lines matching `pattern`; returns the last match
        (a re.Match) or fails with the log so far."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            matches = list(rx.finditer(self.log(), start))
            if len(matches) >= count:
                return matches[count - 1]
            if time.monotonic() > deadline or (not self.alive() and
                                                len(list(rx.finditer(self.log(), start))) < count):
                raise AssertionError(f"no {count}x /{pattern}/ within {timeout}s "
                                     f"(running: {self.alive()}); log:\n{self.log()[-6000:]}")
            time.sleep(0.05)

    # The "leased" line comes before the lease is applied. The wait that
    # follows (debug level) starts once the address, routes, resolver and
    # information file are in place and the hook has been started.
    LEASED = r"^info, leased \S+ for (\d+ seconds|infinity)$"
    APPLIED = r"^debug, waiting for (\d+ seconds|infinity)$"

    def wait_bound(self, leased=LEASED, timeout=30, start=0):
        """Waits for the `leased` line (or another line that starts applying
        a reply, such as an inform's approval) and then for the lease to be
        applied; returns the match of the `leased` line."""
        match = self.wait_log(leased, timeout=timeout, start=start)
        self.wait_log(self.APPLIED, timeout=10, start=match.end())
        return match

    def signal(self, sig):
        os.kill(self.pid, sig)

    def wait(self, timeout=30):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"client still running after {timeout}s; log:\n{self.log()[-6000:]}")

    def wait_rusage(self, timeout=30):
        """Waits for the end of the run; returns (exit status, CPU seconds
        of the whole run, user plus system)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(self.pid, os.WNOHANG)
            if pid == self.pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                return self.proc.returncode, usage.ru_utime + usage.ru_stime
            time.sleep(0.05)
        raise AssertionError(f"client still running after {timeout}s; log:\n{self.log()[-6000:]}")

    def alive(self):
        """True while the client runs; does not reap it, so wait_rusage
        still gets its figures."""
        if self.proc.returncode is not None:
            return False
        try:
            return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None
        except ChildProcessError:
            return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log_file.close()

    def cpu_seconds(self):
        """User plus system CPU time of the running client."""
        fields = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def fd_count(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def rss_kb(self):
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def pending_signals(self):
        """Signals sent to the client and not yet taken by it."""
        pending = 0
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith(("SigPnd:", "ShdPnd:")):
                pending |= int(line.split()[1], 16)
        return {n + 1 for n in range(64) if pending >> n & 1}

    def blocked(self):
        """The wait the client sleeps in, or None while it runs (or sleeps
        elsewhere): {"call": "poll", "nfds": N, "timeout_ms": T} with T -1
        for no timeout and None for one that cannot be read, or {"call":
        "recv"}. Read from /proc/PID/syscall, so a process asleep in a wait
        with no timeout is known to do nothing until it is woken."""
        try:
            fields = Path(f"/proc/{self.pid}/syscall").read_text().split()
            with open(f"/proc/{self.pid}/exe", "rb") as f:
                bits = 64 if f.read(5)[4] == 2 else 32
        except (OSError, IndexError):
            return None
        if not fields or fields[0] == "running" or len(fields) < 4:
            return None
        name = _WAITS[bits].get(int(fields[0]))
        args = [int(a, 16) for a in fields[1:7]]
        if name == "poll":
            return {"call": "poll", "nfds": args[1], "timeout_ms": _signed32(args[2])}
        if name == "ppoll":
            return {"call": "poll", "nfds": args[1], "timeout_ms": -1 if args[2] == 0 else None}
        if name == "recvfrom" or (name == "socketcall" and args[0] in _SOCKETCALL_RECV):
            return {"call": "recv"}
        return None

    def wait_blocked(self, what, timeout=10, **want):
        """Waits until the client sleeps in `what` ("poll", "recv") with the
        given fields (e.g. nfds=1) and has no signal pending, so that every
        signal sent to it so far has been taken and acted on; returns
        blocked()."""
        def asleep():
            if not self.alive():
                raise AssertionError(f"client ended while waiting for it to block in {what}; "
                                     f"log:\n{self.log()[-6000:]}")
            # Pending first: a signal taken after this look has its handler
            # run before the client can sleep again.
            if self.pending_signals():
                return None
            b = self.blocked()
            if b and b["call"] == what and all(b.get(k) == v for k, v in want.items()):
                return b
            return None
        return wait_until(asleep, timeout, f"the client asleep in {what} {want or ''}".rstrip(),
                          step=0.02)


# The capture's flush mark, sent from lab0 behind the client's own frames.
MARK = ROOT / "lab" / "capture_mark.py"
MARK_PORT = capture_mark.PORT


class Capture:
    """tcpdump of DHCP traffic in one namespace, read back with scapy."""

    def __init__(self, lab, ns=None, iface=None):
        self.lab = lab
        self.path = lab.dir / f"cap-{time.monotonic_ns()}.pcap"
        iface = iface or ("lab0" if ns is None else "srv0")
        inner = ["tcpdump", "--immediate-mode", "-U", "-n", "-i", iface, "-w", str(self.path),
                 f"udp port 67 or udp port 68 or udp port {MARK_PORT}"]
        cmd = [str(LAB), "run", str(lab.dir), *inner] if ns is None else \
            [str(LAB), "srv", str(lab.dir), ns, *inner]
        self.proc = sandbox.popen(lab.holder, cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        lab.captures.append(self)
        # tcpdump says "listening on" once the capture runs.
        buf = b""
        while b"listening on" not in buf:
            line = self.proc.stderr.readline()
            if not line:
                raise AssertionError(f"tcpdump did not start: {buf.decode(errors='replace')}")
            buf += line

    def flush(self, timeout=10):
        """Returns once every frame sent before the call is in the file:
        sends a mark behind them and waits for it to be written."""
        return capture_mark.flush(self.proc, self.path, timeout=timeout, send=lambda tag: self.lab.run(
            "/usr/bin/python3", str(MARK), "lab0", tag))

    def stop(self, flush=True):
        """Ends the capture; with `flush`, after what was sent up to now."""
        if self.proc.poll() is None:
            if flush:
                self.flush()
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(5)

    def packets(self):
        """Ends the capture (after everything sent so far) and returns the
        DHCP messages seen, as dicts: time, src, dst, op, xid, secs, ciaddr,
        yiaddr, type, options."""
        self.stop()
        if not self.path.exists():
            return []
        return self._parse(self.path.read_bytes())

    def wait_packets(self, predicate, timeout=10, what="such packets"):
        """Waits, the capture running on, until the messages sent so far
        (as packets() gives them) satisfy `predicate`; returns them. A line
        a client logs as it sends comes before its frame is on the wire."""
        def seen():
            tag = self.flush().encode()
            data = self.path.read_bytes()
            # Up to the mark's end: whole frames only.
            packets = self._parse(data[:data.index(tag) + len(tag)])
            return packets if predicate(packets) else None
        return wait_until(seen, timeout, f"{what} in the capture", step=0.2)

    @staticmethod
    def _parse(data):
        import io
        from scapy.all import BOOTP, DHCP, IP, rdpcap  # Debian's python3-scapy
        out = []
        if not data:
            return out
        for p in rdpcap(io.BytesIO(data)):
            if BOOTP not in p:
                continue
            opts = {}
            if DHCP in p:
                for o in p[DHCP].options:
                    if isinstance(o, tuple):
                        opts[o[0]] = o[1] if len(o) == 2 else o[1:]
            out.append({"time": float(p.time), "op": p[BOOTP].op, "type": opts.get("message-type"),
                        "xid": p[BOOTP].xid, "secs": p[BOOTP].secs,
                        "ciaddr": p[BOOTP].ciaddr, "yiaddr": p[BOOTP].yiaddr,
                        "src": p[IP].src, "dst": p[IP].dst, "options": opts})
        return out


class FrontEnd:
    """The GUI's side of the notice socket, in this process: accepts the
    client, reads its 2048-byte blocks and answers each with "ok" unless
    held (stall()) or told to close (close()). Two front ends that
    misbehave for good: answer_after=S answers every block S seconds after
    it came, and ahead=True writes its answers ahead at once and then never
    reads at all."""

    BLOCK = 2048

    def __init__(self, path, answer_after=0.0, ahead=False):
        import threading
        self.answer_after = answer_after
        self.ahead = ahead
        self.path = str(path)
        self.notices = []  # (ifname, level, status, text)
        self.held = threading.Event()
        self.stopped = threading.Event()
        self.hold_after = None  # stall once this many notices have come
        self.hold_at = None  # or at the first notice of this status
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.listener.bind(self.path)
        self.listener.listen(4)
        self.conn = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            self.conn, _ = self.listener.accept()
            if self.ahead:
                self.conn.sendall(b"ok" * 4096)
                self.stopped.wait()
                return
            buf = b""
            while not self.stopped.is_set():
                chunk = self.conn.recv(self.BLOCK * 4)
                if not chunk:
                    return
                buf += chunk
                while len(buf) >= self.BLOCK:
                    block, buf = buf[:self.BLOCK], buf[self.BLOCK:]
                    line = block.split(b"\0", 1)[0].decode(errors="replace")
                    parts = line.split(";", 3)
                    if len(parts) == 4:
                        self.notices.append((parts[0], int(parts[1]), int(parts[2]), parts[3]))
                    if self.hold_after is not None and len(self.notices) >= self.hold_after:
                        self.held.set()
                        self.hold_after = None
                    if self.hold_at is not None and self.notices and \
                            self.notices[-1][2] == self.hold_at:
                        self.held.set()
                        self.hold_at = None
                    while self.held.is_set() and not self.stopped.is_set():
                        time.sleep(0.02)
                    if self.answer_after and self.stopped.wait(self.answer_after):
                        return
                    if self.stopped.is_set():
                        return
                    self.conn.sendall(b"ok")
        except OSError:
            return

    def statuses(self):
        return [n[2] for n in self.notices]

    def unread(self):
        """Bytes the client has sent that this side has not read."""
        import fcntl
        import termios
        if self.conn is None:
            return 0
        return struct.unpack("i", fcntl.ioctl(self.conn.fileno(), termios.FIONREAD, b"\0" * 4))[0]

    def stall(self, after=0, status=None):
        """Stops answering, now, once `after` notices have come, or at the
        first notice of `status`."""
        if status is not None:
            self.hold_at = status
        elif after:
            self.hold_after = after
        else:
            self.held.set()

    def resume(self):
        self.held.clear()

    def close(self):
        self.stopped.set()
        for s in (self.conn, self.listener):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        self.thread.join(5)


def parse_notices(data):
    """(ifname, level, status, text) of each 2048-byte notice block."""
    out = []
    for i in range(0, len(data) - FrontEnd.BLOCK + 1, FrontEnd.BLOCK):
        line = data[i:i + FrontEnd.BLOCK].split(b"\0", 1)[0].decode(errors="replace")
        ifname, level, status, text = line.split(";", 3)
        out.append((ifname, int(level), int(status), text))
    return out


class Monitor:
    """varnel-monitor as the GUI's side of the notice socket, in the lab: it
    writes every block it takes to a file before it answers the block, so
    what the client has seen answered is in notices()."""

    def __init__(self, lab, socket_path):
        binary = os.environ.get("VARNEL_MONITOR")
        if not binary:
            raise RuntimeError("VARNEL_MONITOR is not set (path of varnel-monitor)")
        self.raw = lab.dir / f"notices-{len(lab.procs)}.raw"
        self.out = open(lab.dir / f"monitor-{len(lab.procs)}.out", "wb")
        self.proc = lab.popen(binary, "--socket", socket_path, "--raw", str(self.raw),
                              stdout=self.out, stderr=subprocess.STDOUT)
        wait_until(lambda: lab.exists(socket_path) or self.proc.poll() is not None, 10,
                   "the monitor's socket")
        assert self.proc.poll() is None, "varnel-monitor ended at start"

    def notices(self):
        return parse_notices(self.raw.read_bytes() if self.raw.exists() else b"")

    def statuses(self):
        return [n[2] for n in self.notices()]


class Lab:
    def __init__(self, name="lab"):
        name = re.sub(r"[^A-Za-z0-9_.-]+", "-", name)[:60]
        self.dir = Path(tempfile.mkdtemp(prefix=f"varnel-{name}-", dir="/tmp"))
        self.clients, self.captures, self.servers, self.procs = [], [], [], []
        self.env = {}

    # -- life cycle -------------------------------------------------------
    def up(self):
        subprocess.run([str(LAB), "up", str(self.dir)], check=True, timeout=60)
        for line in (self.dir / "lab.env").read_text().splitlines():
            k, _, v = line.partition("=")
            self.env[k] = v
        self.holder = int(self.env["LAB_HOLDER_PID"])
        return self

    def down(self):
        for c in self.clients:
            c.stop()
        for c in self.captures:
            c.stop(flush=False)
        self._end_procs()
        subprocess.run([str(LAB), "down", str(self.dir)], timeout=60)
        if os.environ.get("VARNEL_KEEP_LAB") is None:
            shutil.rmtree(self.dir, ignore_errors=True)

    def reset(self):
        """Back to a bare client side between tests: no client, no server,
        no address, no route, no lease files, no link filters."""
        for name, ns in list(self.servers):
            self.stop_server(name, ns)
        self.reset_client()
        self.hub("nft flush ruleset")
        self.srv("srv", "nft flush ruleset")

    def reset_client(self):
        """The client side only: servers keep running."""
        for c in self.clients:
            c.stop()
        # A stopped client's last hook run ("down") is not waited for by
        # the client: once the files are cleared it would write into the
        # next test's hook record. (A client without its debug log cannot
        # say how many it started.)
        if any(c.runs_hook for c in self.clients) and \
                all(c.loglevel >= 7 for c in self.clients if c.runs_hook):
            self.wait_hooks_done()
        self.clients.clear()
        for c in self.captures:
            c.stop(flush=False)
        self.captures.clear()
        self._end_procs()
        self.sh("ip addr flush dev lab0; ip route flush dev lab0 2>/dev/null;"
                " ip link set lab0 mtu 1500 up;"
                " rm -rf /var/lib/varnel/* /var/tmp/* ; echo '# lab' > /etc/resolv.conf;"
                " hostname lab-client")

    def _end_procs(self):
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs.clear()

    # -- commands -----------------------------------------------------------
    def run(self, *cmd, check=True, timeout=30, input=None):
        """Runs a command on the client side; output as bytes. A failure
        (with `check`) raises CommandFailed, which shows the error output."""
        return _run([str(LAB), "run", str(self.dir), *cmd], check, self.holder, timeout=timeout,
                    input=input)

    def sh(self, script, check=True, timeout=30):
        return self.run("sh", "-c", script, check=check, timeout=timeout)

    def srv(self, ns, script, check=True, timeout=30):
        return _run([str(LAB), "srv", str(self.dir), ns, "sh", "-c", script], check, self.holder,
                    timeout=timeout)

    def spawn(self, *cmd, ns=None, stdin=subprocess.DEVNULL, **kw):
        """Starts a command on the client side (or in server netns `ns`) in
        the background, as its own PID (see the top of this file); ending
        it is the caller's."""
        where = ["run", str(self.dir)] if ns is None else ["srv", str(self.dir), ns]
        return sandbox.popen(self.holder, [LAB, *where, *cmd], stdin=stdin, **kw)

    def popen(self, *cmd, ns=None, stdout=subprocess.DEVNULL, stderr=None):
        """spawn(), and reset() and down() end it."""
        proc = self.spawn(*cmd, ns=ns, stdout=stdout, stderr=stderr)
        self.procs.append(proc)
        return proc

    def addns(self, name, address):
        """Another netns on the bridge with `address` (ADDR/24) on its srv0."""
        _run([str(LAB), "addns", str(self.dir), name, address], True, timeout=30)

    def hub(self, script, check=True):
        return self.srv("hub", script, check=check)

    def path(self, client_path):
        """Host path of a file on the client side of the sandbox."""
        return Path(f"/proc/{self.holder}/root{client_path}")

    def read(self, client_path):
        try:
            return self.path(client_path).read_bytes()
        except FileNotFoundError:
            return None

    def exists(self, client_path):
        return os.path.lexists(self.path(client_path))

    def write(self, client_path, data):
        p = self.path(client_path)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data if isinstance(data, bytes) else data.encode())

    def recreate_link(self):
        """Puts lab0 back after a test deleted it (same MAC, on the bridge)."""
        self.sh("ip link show lab0 >/dev/null 2>&1 || { "
                "ip link add lab0 address 02:00:00:00:00:10 type veth peer name p-client netns hub && "
                "ip -n hub link set p-client master br0 up && ip link set lab0 up; }")

    def client(self, *flags, **kw):
        return Client(self, list(flags), **kw)

    def capture(self, ns=None):
        return Capture(self, ns)

    def monitor(self, socket_path="/run/gui.sock"):
        return Monitor(self, socket_path)

    # -- the hook (HOOK) --------------------------------------------------------
    def hook_runs(self):
        """(action, address in the information file) of every hook run."""
        data = self.read(HOOK_CALLS) or b""
        out = []
        for line in data.decode(errors="replace").splitlines():
            words = line.split()
            out.append((words[0], words[2] if len(words) > 2 else ""))
        return out

    def hook_calls(self):
        """The action of every hook run, in order."""
        return [action for action, _ in self.hook_runs()]

    def wait_hook(self, calls, timeout=10):
        """The hook runs as a child the client does not wait for: waits
        until its runs are exactly `calls`."""
        try:
            wait_until(lambda: self.hook_calls() == calls, timeout, f"hook calls {calls}")
        except AssertionError:
            assert self.hook_calls() == calls

    def wait_hooks_done(self, timeout=10):
        """Waits until every hook run that a client of this lab has started
        so far has finished, so a test may assert what the hook did or did
        not do. A client logs each start before the run begins, and each
        run's line in HOOK_CALLS is the last thing it does."""
        def started():
            return sum(c.hook_starts() for c in self.clients)
        wait_until(lambda: len(self.hook_runs()) >= started(), timeout,
                   "the hook runs to finish")

    # -- servers ------------------------------------------------------------
    def start_server(self, name, *args, ns="srv"):
        args = list(args)
        if name == "dnsmasq":
            args = dnsmasq_words(args)
        r = subprocess.run([str(SERVERS / f"{name}.sh"), "start", str(self.dir), "--ns", ns, *args],
                           capture_output=True, timeout=60)
        if r.returncode != 0:
            raise AssertionError(f"{name} did not start: {r.stderr.decode(errors='replace')}")
        self.servers.append((name, ns))

    def stop_server(self, name, ns="srv"):
        subprocess.run([str(SERVERS / f"{name}.sh"), "stop", str(self.dir), "--ns", ns],
                       capture_output=True, timeout=60)
        if (name, ns) in self.servers:
            self.servers.remove((name, ns))

    def server_log(self, name, ns="srv"):
        p = self.dir / f"{name}-{ns}" / "log"
        return p.read_text(errors="replace") if p.exists() else ""

    # -- link faults (nftables on the bridge, so raw-socket servers see them too)
    def block(self, rule, table="faults"):
        """Adds a bridge-forward rule in the hub, e.g. "ip daddr 192.0.2.1
        udp dport 67 drop" or "numgen random mod 100 < 30 drop"."""
        self.hub(f"nft add table bridge {table}; "
                 f"nft add chain bridge {table} filt '{{ type filter hook forward priority 0; }}'; "
                 f"nft add rule bridge {table} filt {shlex.quote(rule)}")

    def unblock(self, table="faults"):
        self.hub(f"nft delete table bridge {table}", check=False)

    # -- kernel state of the client side --------------------------------------
    def addresses(self):
        out = self.run("ip", "-j", "-4", "addr", "show", "dev", "lab0").stdout
        data = json.loads(out or b"[]")
        return [f"{a['local']}/{a['prefixlen']}" for d in data for a in d.get("addr_info", [])]

    def routes(self):
        out = self.run("ip", "-j", "-4", "route", "show", "dev", "lab0").stdout
        return [(r["dst"], r.get("gateway")) for r in json.loads(out or b"[]")]

    def mtu(self):
        return json.loads(self.run("ip", "-j", "link", "show", "dev", "lab0").stdout)[0]["mtu"]

    def info(self, client_path=INFO_FILE):
        """The lease information file (or the gateway file) as a dict of raw
        values (quotes stripped), or None when there is none."""
        data = self.read(client_path)
        if data is None:
            return None
        return parse_info(data)

    def sourced(self, names, client_path=INFO_FILE, shell="sh"):
        """What a shell that sources the file sees: {NAME: bytes or None}."""
        script = '. "$1"; shift; for v do eval "if [ -n \\"\\${$v+x}\\" ]; then printf \'%s=\' $v; ' \
                 'printf \'%s\' \\"\\$$v\\" | od -An -v -tx1 | tr -d \' \\n\'; echo; fi"; done'
        r = self.run("env", "-i", "PATH=/usr/bin:/bin", shell, "-c", script, "sourcer", client_path,
                     *names, check=False)
        seen = {n: None for n in names}
        for line in r.stdout.decode().splitlines():
            k, _, v = line.partition("=")
            seen[k] = bytes.fromhex(v)
        return seen


def parse_info(data):
    out = {}
    for line in data.decode(errors="replace").splitlines():
        k, sep, v = line.partition("=")
        if sep and re.fullmatch(r"[A-Z0-9]+", k):
            if len(v) >= 2 and v[0] == "'" and v[-1] == "'":
                v = v[1:-1]
            out[k] = v
    return out


def dnsmasq_words(args):
    """The common server words in dnsmasq.sh's spelling."""
    out, i = [], 0
    while i < len(args):
        k, v = args[i], args[i + 1] if i + 1 < len(args) else ""
        if k in ("--lease", "--valid"):
            out += ["--lease", v]
        elif k == "--renew":
            out += ["--raw", f"--dhcp-option=option:T1,{v}"]
        elif k == "--rebind":
            out += ["--raw", f"--dhcp-option=option:T2,{v}"]
        elif k == "--range":
            out += ["--range", v.replace(" - ", ",").replace("-", ",")]
        elif k == "--hostname":
            out += ["--raw", f"--dhcp-option=12,{v}"]
        elif k == "--csr":
            out += ["--csr", " ".join(e.replace("/", "/") for e in v.split())]
        else:
            out += [k, v]
        i += 2
    return out


@contextlib.contextmanager
def open_lab(name):
    """A lab that is up for the block and down after it; skips the test
    where there can be none."""
    if os.geteuid() != 0:
        pytest.skip("the lab needs root for its namespaces")
    if not os.path.exists(os.environ.get("VARNEL_HOST", "")):
        pytest.skip("VARNEL_HOST does not name a built varnel-host")
    lab = Lab(name)
    try:
        yield lab.up()
    finally:
        lab.down()


# Fixtures of the interop, hostile and faults suites: one lab per test
# module, reset around each test. Their conftest files import them.
@pytest.fixture(scope="module")
def lab(request):
    with open_lab(request.module.__name__.rsplit(".", 1)[-1]) as the_lab:
        yield the_lab


@pytest.fixture
def clean_lab(lab):
    lab.reset()
    yield lab
    lab.reset()

"""Driving varnel-host against real servers in the lab (lab/lab, lab/servers).

One Lab is one sandbox (client side plus server netns); tests in it run one
after another and call reset() between them. A Client is one varnel-host
process on lab0, its console (stdout and stderr joined) in a log file. Files
of the client side are read through the sandbox holder's /proc/PID/root, so
reading needs no process in the lab.
"""
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
LAB = ROOT / "lab" / "lab"
SERVERS = ROOT / "lab" / "servers"
INFO_FILE = "/var/lib/varnel/varnel-lab0.info"
GATEWAY_FILE = "/var/tmp/gateways_lab0"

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


class Client:
    """One varnel-host run on lab0."""

    def __init__(self, lab, flags, name="client", binary=None, stdin=None, wrapper=()):
        self.lab = lab
        self.log_path = lab.dir / f"{name}-{len(lab.clients)}.log"
        self.binary = binary or varnel_host()
        # A wrapper (valgrind ...) execs the client in the same process too.
        cmd = [str(LAB), "run", str(lab.dir), *wrapper, self.binary, "--interface", "lab0", "--logprefix", "", *flags]
        self.log_file = open(self.log_path, "wb")
        # `lab run` execs nsenter, which execs the client: one PID throughout.
        self.proc = subprocess.Popen(cmd, stdout=self.log_file, stderr=subprocess.STDOUT,
                                     stdin=stdin if stdin is not None else subprocess.DEVNULL)
        self.pid = self.proc.pid
        lab.clients.append(self)

    def log(self):
        return self.log_path.read_text(errors="replace")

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

    # The "leased" line comes before the lease is applied; the hook's exec
    # line (debug level, a client with --script) comes once the address,
    # routes, resolver and information file are in place.
    APPLIED = r'^debug, exec "[^"\n]*" "[^"\n]*" "(new|up)"$'

    def wait_bound(self, leased, timeout=30, start=0):
        """Waits for the `leased` line and then for the lease to be applied;
        returns the match of the `leased` line."""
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


class Capture:
    """tcpdump of DHCP traffic in one namespace, read back with scapy."""

    def __init__(self, lab, ns=None, iface=None):
        self.lab = lab
        self.path = lab.dir / f"cap-{time.monotonic_ns()}.pcap"
        iface = iface or ("lab0" if ns is None else "srv0")
        inner = ["tcpdump", "--immediate-mode", "-U", "-n", "-i", iface, "-w", str(self.path),
                 "udp port 67 or udp port 68"]
        cmd = [str(LAB), "run", str(lab.dir), *inner] if ns is None else \
            [str(LAB), "srv", str(lab.dir), ns, *inner]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # tcpdump says "listening on" once the capture runs.
        deadline = time.monotonic() + 5
        buf = b""
        os.set_blocking(self.proc.stderr.fileno(), False)
        while b"listening on" not in buf and time.monotonic() < deadline:
            chunk = self.proc.stderr.read() or b""
            buf += chunk
            time.sleep(0.02)
        lab.captures.append(self)

    def stop(self):
        if self.proc.poll() is None:
            time.sleep(0.2)
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(5)

    def packets(self):
        """DHCP messages seen, as dicts: type, xid, ciaddr, yiaddr, options."""
        self.stop()
        from scapy.all import BOOTP, DHCP, IP, rdpcap  # Debian's python3-scapy
        out = []
        if not self.path.exists() or self.path.stat().st_size == 0:
            return out
        for p in rdpcap(str(self.path)):
            if BOOTP not in p:
                continue
            opts = {}
            if DHCP in p:
                for o in p[DHCP].options:
                    if isinstance(o, tuple):
                        opts[o[0]] = o[1] if len(o) == 2 else o[1:]
            out.append({"op": p[BOOTP].op, "type": opts.get("message-type"), "xid": p[BOOTP].xid,
                        "ciaddr": p[BOOTP].ciaddr, "yiaddr": p[BOOTP].yiaddr,
                        "src": p[IP].src, "dst": p[IP].dst, "options": opts})
        return out


class FrontEnd:
    """The GUI's side of the notice socket, in this process: accepts the
    client, reads its 2048-byte blocks and answers each with "ok" unless
    held (stall()) or told to close (close())."""

    BLOCK = 2048

    def __init__(self, path):
        import threading
        self.path = str(path)
        self.notices = []  # (ifname, level, status, text)
        self.held = threading.Event()
        self.stopped = threading.Event()
        self.hold_after = None  # stall once this many notices have come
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
                    while self.held.is_set() and not self.stopped.is_set():
                        time.sleep(0.02)
                    if self.stopped.is_set():
                        return
                    self.conn.sendall(b"ok")
        except OSError:
            return

    def statuses(self):
        return [n[2] for n in self.notices]

    def stall(self, after=0):
        """Stops answering, now or once `after` notices have come."""
        if after:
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


class Lab:
    def __init__(self, name="lab"):
        self.dir = Path(tempfile.mkdtemp(prefix=f"varnel-{name}-", dir="/tmp"))
        self.clients, self.captures, self.servers = [], [], []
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
            c.stop()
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
        self.clients.clear()
        for c in self.captures:
            c.stop()
        self.captures.clear()
        self.sh("ip addr flush dev lab0; ip route flush dev lab0 2>/dev/null;"
                " ip link set lab0 mtu 1500 up;"
                " rm -rf /var/lib/varnel/* /var/tmp/* ; echo '# lab' > /etc/resolv.conf;"
                " hostname lab-client")

    # -- commands -----------------------------------------------------------
    def run(self, *cmd, check=True, timeout=30, input=None):
        return subprocess.run([str(LAB), "run", str(self.dir), *cmd], check=check, timeout=timeout,
                              capture_output=True, input=input)

    def sh(self, script, check=True, timeout=30):
        return self.run("sh", "-c", script, check=check, timeout=timeout)

    def srv(self, ns, script, check=True, timeout=30):
        return subprocess.run([str(LAB), "srv", str(self.dir), ns, "sh", "-c", script], check=check,
                              timeout=timeout, capture_output=True)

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

    def info(self):
        """The lease information file as a dict of raw values (quotes
        stripped), or None when there is none."""
        data = self.read(INFO_FILE)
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


# Fixtures of every lab suite (interop, hostile, faults): one lab per test
# module, reset around each test. Their conftest files import them.
@pytest.fixture(scope="module")
def lab(request):
    if os.geteuid() != 0:
        pytest.skip("the lab needs root for its namespaces")
    if not os.environ.get("VARNEL_HOST"):
        pytest.skip("VARNEL_HOST does not name a varnel-host")
    lab = Lab(request.module.__name__.rsplit(".", 1)[-1]).up()
    yield lab
    lab.down()


@pytest.fixture
def clean_lab(lab):
    lab.reset()
    yield lab
    lab.reset()

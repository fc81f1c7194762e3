"""End-to-end fixtures: every test gets its own lab sandbox (lab/lab up),
with a real DHCP server in a server netns and varnel-host on lab0. Helpers
read what a user would look at: the kernel's addresses and routes inside the
sandbox, its files, the client's output, captures and GUI notices."""

import json
import os
import re
import signal
import struct
import subprocess
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
LAB = Path(os.environ.get("VARNEL_LAB", ROOT / "lab" / "lab"))
SERVERS = LAB.parent / "servers"
HOST = os.environ.get("VARNEL_HOST", "")
MONITOR = os.environ.get("VARNEL_MONITOR", "")
CLIENT_IF = "lab0"
INFO_FILE = "/var/lib/varnel/varnel-lab0.info"
GATEWAYS_FILE = "/var/tmp/gateways_lab0"


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a timer test of several seconds")


def require_root():
    if os.geteuid() != 0:
        pytest.skip("the lab needs root for namespaces")
    if not HOST or not Path(HOST).exists():
        pytest.skip("VARNEL_HOST does not name a built varnel-host")


def wait_until(predicate, timeout, what, step=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


class Client:
    """One varnel-host process on the client side of a lab."""

    def __init__(self, lab, args, name):
        self.lab = lab
        self.out_path = lab.dir / f"{name}.out"
        self.err_path = lab.dir / f"{name}.err"
        self.args = args
        self.proc = subprocess.Popen(
            [str(LAB), "run", str(lab.dir), HOST, "--interface", CLIENT_IF, "--loglevel", "7", "--logprefix", "", *args],
            stdin=subprocess.DEVNULL,
            stdout=open(self.out_path, "wb"),
            stderr=open(self.err_path, "wb"),
        )
        lab.processes.append(self.proc)

    @property
    def pid(self):
        return self.proc.pid

    def output(self):
        return self.out_path.read_text(errors="replace") + self.err_path.read_text(errors="replace")

    def stdout(self):
        return self.out_path.read_text(errors="replace")

    def wait_log(self, pattern, timeout=10, count=1):
        rx = re.compile(pattern)

        def seen():
            return len(rx.findall(self.output())) >= count

        try:
            wait_until(seen, timeout, f"log line /{pattern}/ x{count}")
        except AssertionError:
            raise AssertionError(f"no /{pattern}/ in client output:\n{self.output()}") from None

    def bound(self, timeout=10):
        self.wait_log(r"leased \S+ for", timeout)
        # configure() ends with the info file; give it that moment.
        wait_until(lambda: "writing /var/lib/varnel" in self.output() or "--inform" in self.args
                   or "--test" in self.args, 3, "info file write")

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def wait(self, timeout=10):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"client still running after {timeout}s:\n{self.output()}") from None

    def running(self):
        return self.proc.poll() is None


class Lab:
    def __init__(self, directory):
        self.dir = directory
        self.processes = []
        self.captures = []
        self.servers = []

    # --- commands on either side --------------------------------------
    def run(self, *cmd, check=True, timeout=20):
        result = subprocess.run([str(LAB), "run", str(self.dir), *cmd], capture_output=True,
                                text=True, timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{cmd} failed: {result.stderr}")
        return result

    def srv(self, ns, *cmd, check=True):
        result = subprocess.run([str(LAB), "srv", str(self.dir), ns, *cmd], capture_output=True,
                                text=True, timeout=20)
        if check and result.returncode != 0:
            raise AssertionError(f"{cmd} failed: {result.stderr}")
        return result

    def srv_popen(self, ns, *cmd):
        proc = subprocess.Popen([str(LAB), "srv", str(self.dir), ns, *cmd],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.processes.append(proc)
        return proc

    def server(self, name, *args):
        subprocess.run([str(SERVERS / f"{name}.sh"), "start", str(self.dir), *args], check=True,
                       timeout=30)
        self.servers.append(name)

    def stop_server(self, name):
        subprocess.run([str(SERVERS / f"{name}.sh"), "stop", str(self.dir)], check=True, timeout=30)

    def server_log(self, name, ns="srv"):
        path = self.dir / f"{name}-{ns}" / "log"
        return path.read_text(errors="replace") if path.exists() else ""

    def client(self, *args, name="client"):
        return Client(self, list(args), name)

    # --- what a user sees ---------------------------------------------
    def addresses(self):
        data = json.loads(self.run("ip", "-j", "-4", "addr", "show", "dev", CLIENT_IF).stdout)
        return [f"{a['local']}/{a['prefixlen']}" for link in data for a in link.get("addr_info", [])]

    def routes(self):
        data = json.loads(self.run("ip", "-j", "-4", "route", "show", "dev", CLIENT_IF).stdout)
        return data

    def route_set(self):
        return {(r["dst"], r.get("gateway")) for r in self.routes()}

    def read(self, path):
        result = self.run("cat", path, check=False)
        return result.stdout if result.returncode == 0 else None

    def exists(self, path):
        return self.run("test", "-e", path, check=False).returncode == 0

    def info(self, path=INFO_FILE):
        text = self.read(path)
        if text is None:
            return None
        values = {}
        for line in text.splitlines():
            key, _, value = line.partition("=")
            values[key] = value.strip("'")
        return values

    # --- captures -------------------------------------------------------
    def capture(self, name="cap"):
        path = self.dir / f"{name}.pcap"
        proc = subprocess.Popen(
            [str(LAB), "run", str(self.dir), "tcpdump", "--immediate-mode", "-U", "-n", "-i",
             CLIENT_IF, "-w", str(path), "udp port 67 or udp port 68"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.processes.append(proc)
        # tcpdump says "listening on" once the socket is in place.
        line = proc.stderr.readline()
        assert b"listening" in line, line
        return Capture(self, proc, path)

    def monitor(self, socket="/run/gui.sock"):
        raw = self.dir / "notices.raw"
        proc = subprocess.Popen(
            [str(LAB), "run", str(self.dir), MONITOR, "--socket", socket, "--raw", str(raw)],
            stdin=subprocess.DEVNULL, stdout=open(self.dir / "monitor.out", "wb"),
            stderr=subprocess.STDOUT)
        self.processes.append(proc)
        wait_until(lambda: self.exists(socket), 5, "monitor socket")
        return Monitor(proc, raw)

    def teardown(self):
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
        subprocess.run([str(LAB), "down", str(self.dir)], timeout=60)
        for proc in self.processes:
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                pass


class Capture:
    def __init__(self, lab, proc, path):
        self.lab, self.proc, self.path = lab, proc, path

    def packets(self):
        """Stops the capture and returns the DHCP messages seen, decoded."""
        if self.proc.poll() is None:
            time.sleep(0.3)
            self.proc.send_signal(signal.SIGINT)
            self.proc.wait(5)
        from scapy.all import rdpcap, BOOTP, DHCP, IP  # noqa: E402 (slow import)
        out = []
        for pkt in rdpcap(str(self.path)):
            if BOOTP not in pkt:
                continue
            options = {}
            if DHCP in pkt:
                for opt in pkt[DHCP].options:
                    if isinstance(opt, tuple):
                        options[opt[0]] = opt[1:] if len(opt) > 2 else opt[1]
            out.append({
                "time": float(pkt.time),
                "src": pkt[IP].src, "dst": pkt[IP].dst,
                "op": pkt[BOOTP].op, "xid": pkt[BOOTP].xid, "secs": pkt[BOOTP].secs,
                "ciaddr": pkt[BOOTP].ciaddr, "yiaddr": pkt[BOOTP].yiaddr,
                "type": options.get("message-type"), "options": options,
            })
        return out


class Monitor:
    BLOCK = 2048

    def __init__(self, proc, raw):
        self.proc, self.raw = proc, raw

    def notices(self):
        data = self.raw.read_bytes() if self.raw.exists() else b""
        out = []
        for i in range(0, len(data) - self.BLOCK + 1, self.BLOCK):
            line = data[i:i + self.BLOCK].split(b"\0", 1)[0].decode(errors="replace")
            ifname, level, status, text = line.split(";", 3)
            out.append((ifname, int(level), int(status), text))
        return out


@pytest.fixture
def lab(tmp_path):
    require_root()
    directory = tmp_path / "lab"
    subprocess.run([str(LAB), "up", str(directory)], check=True, timeout=30)
    the_lab = Lab(directory)
    try:
        yield the_lab
    finally:
        the_lab.teardown()


@pytest.fixture
def hook(lab):
    """A hook script that records its action and the info file's address."""
    script = lab.dir / "hook.sh"
    log = lab.dir / "hook.log"
    script.write_text(
        "#!/bin/sh\n"
        f"ip=$(sed -n \"s/^IPADDR='\\(.*\\)'$/\\1/p\" \"$1\" 2>/dev/null)\n"
        f"echo \"$2 $ip\" >> {log}\n")
    script.chmod(0o755)

    class Hook:
        path = str(script)

        @staticmethod
        def actions():
            return log.read_text().split("\n")[:-1] if log.exists() else []

    return Hook

"""Hostile server: crafted replies (lab/servers/hostile.py) against the client.

For every case the client must stay alive, configure nothing the bad reply
carried, and bind the good lease that follows it (192.0.2.150/24, default
route and DNS server 192.0.2.1 and 192.0.2.53). Text values must reach the
lease information file so that a shell sourcing it sees exactly the
server's bytes and runs nothing.
"""
import json
import signal
import subprocess

import pytest

from varnel_lab import CLIENT_ADDR, DNS_ADDR, HOOK, INFO_FILE, SERVERS, SERVER_ADDR
LEASED = r"^info, leased 192\.0\.2\.150 for \d+ seconds$"
BAD_ADDR = "192.0.2.66"
CASES = json.loads(subprocess.run(["/usr/bin/python3", str(SERVERS / "hostile.py"), "--list"],
                                  check=True, capture_output=True).stdout)
# Routes a case may leave besides the subnet route and the default route.
EXTRA_ROUTES = {"csr_truncated": {("10.1.2.0/24", SERVER_ADDR)}}
# What a failed injection would have created on the client side.
MARKERS = ["pwned-host", "pwned-tick", "pwned-dom", "pwned-search", "pwned-root", "pwned-sname"]


@pytest.fixture(scope="module")
def hostile(lab):
    lab.reset()
    lab.start_server("hostile")
    yield lab
    lab.reset()


def requests(lab):
    path = lab.dir / "hostile-srv" / "requests"
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


@pytest.mark.parametrize("case", list(CASES))
def test_client_survives_and_binds_the_good_lease(hostile, case):
    lab = hostile
    lab.reset_client()
    (lab.dir / "hostile-srv" / "case").write_text(case + "\n")
    (lab.dir / "hostile-srv" / "requests").write_text("")
    spec = CASES[case]
    client = lab.client("--timeout", "20", "--loglevel", "7", "--apply-dns", "--apply-gateway",
                        "--script", HOOK)
    client.wait_bound(LEASED, timeout=25)
    assert client.alive()

    # Nothing from a reply that had to be dropped was asked for or used.
    assert not [r for r in requests(lab) if r["requested"] == BAD_ADDR]
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
    routes = set(lab.routes())
    assert {("default", SERVER_ADDR), ("192.0.2.0/24", None)} <= routes
    assert routes - {("default", SERVER_ADDR), ("192.0.2.0/24", None)} <= EXTRA_ROUTES.get(case, set())
    resolv = lab.read("/etc/resolv.conf")
    nameservers = [line for line in resolv.split(b"\n") if line.startswith(b"nameserver")]
    assert nameservers == [f"nameserver {DNS_ADDR}".encode()], resolv
    info = lab.read(INFO_FILE)
    assert info is not None and f"IPADDR='{CLIENT_ADDR}'".encode() in info
    assert b"STALE" not in info and b"STALE" not in resolv
    assert lab.run("hostname").stdout == b"lab-client\n"

    # A shell sourcing the file sees the server's bytes and runs nothing.
    texts = {k: bytes.fromhex(v) for k, v in spec["texts"].items()}
    for shell in ("sh", "bash"):
        if texts:
            assert lab.sourced(list(texts), shell=shell) == texts, shell
        else:
            assert lab.run(shell, "-c", f'. {INFO_FILE}').returncode == 0
    # The hook runs unwaited for: let it finish whatever harm it could do.
    lab.wait_hooks_done()
    for marker in MARKERS:
        assert lab.read(f"/var/tmp/{marker}") is None, marker

    client.signal(signal.SIGTERM)
    assert client.wait() == 1
    assert lab.addresses() == []

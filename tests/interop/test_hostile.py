"""Hostile server: crafted replies (lab/servers/hostile.py) against the client.

For every case the client must stay alive, configure nothing the bad reply
carried, and bind the good lease that follows it (192.0.2.150/24, default
route and DNS server 192.0.2.1 and 192.0.2.53). Text values must reach the
lease information file so that a shell sourcing it sees exactly the stored
bytes (the server's, control bytes as '?') and runs nothing.

The targeted cases follow, one test each, asserting what the host shows
afterwards: a stored lease recalled without any server, host names, routes
that only look like default routes, a router of 0.0.0.0, forged notice
lines, and a front end that never acknowledges.
"""
import json
import signal
import subprocess

import pytest

from varnel_lab import (Client, CLIENT_ADDR, DNS_ADDR, GATEWAY_FILE, HOOK, INFO_FILE, SERVERS, SERVER_ADDR, wait_until,
                        FrontEnd)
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


@pytest.mark.parametrize("case", [c for c in CASES if not CASES[c]["targeted"]])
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
    assert client.wait() == 0
    assert lab.addresses() == []


# ---------------------------------------------------------------------------
# Targeted cases.

SUBNET = ("192.0.2.0/24", None)
DEFAULT = ("default", SERVER_ADDR)


def use_case(lab, case):
    (lab.dir / "hostile-srv" / "case").write_text(case + "\n")
    (lab.dir / "hostile-srv" / "requests").write_text("")


def bind(lab, case, *flags, leased=LEASED):
    lab.reset_client()
    use_case(lab, case)
    client = lab.client("--timeout", "20", "--loglevel", "7", "--script", HOOK, *flags)
    client.wait_bound(leased, timeout=25)
    return client


def stop(client):
    client.signal(signal.SIGTERM)
    assert client.wait() == 0


def nameservers(lab):
    return [line for line in lab.read("/etc/resolv.conf").split(b"\n") if line.startswith(b"nameserver")]


def recall(lab, *flags):
    """A run that no server answers and that falls back to the stored lease."""
    use_case(lab, "silent")
    client = lab.client("--timeout", "3", "--last-lease", "--loglevel", "7", "--script", HOOK, *flags)
    client.wait_log(r"^err, timed out$", timeout=15)
    client.wait_log(Client.APPLIED, timeout=15)
    return client


def test_stored_lease_holds_no_server_lines(hostile):
    """Line breaks in server text cannot add lines to the lease file that a
    later recall, with no server at all, would apply."""
    lab = hostile
    client = bind(lab, "inject_lease_file", "--apply-dns", "--apply-gateway")
    info = lab.read(INFO_FILE)
    lines = info.split(b"\n")
    for key, value in ((b"IPADDR", CLIENT_ADDR), (b"GATEWAYS", SERVER_ADDR), (b"DNSSERVERS", DNS_ADDR),
                       (b"DHCPSID", SERVER_ADDR)):
        assert [line for line in lines if line.startswith(key + b"=")] == \
            [key + b"='" + value.encode() + b"'"], info
    texts = {k: bytes.fromhex(v) for k, v in CASES["inject_lease_file"]["texts"].items()}
    assert lab.sourced(list(texts)) == texts
    stop(client)
    assert lab.read(INFO_FILE) == info  # removal keeps the stored lease

    client = recall(lab, "--apply-dns", "--apply-gateway")
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
    assert set(lab.routes()) == {DEFAULT, SUBNET}
    assert nameservers(lab) == [f"nameserver {DNS_ADDR}".encode()]
    # The recalled lease is applied, never written back: the quote did not
    # grow, and the file is still the one the ACK wrote.
    assert lab.read(INFO_FILE) == info
    assert lab.sourced(["HOSTNAME"]) == {"HOSTNAME": b"o'neil"}
    stop(client)


@pytest.mark.parametrize("case", [c for c in CASES if "hostname" in CASES[c]])
def test_only_valid_host_names_are_set(hostile, case):
    lab = hostile
    client = bind(lab, case, "--hostname-mode", "1")
    expected = CASES[case]["hostname"]
    assert lab.run("hostname").stdout == (expected or "lab-client").encode() + b"\n"
    refused = "warn, ignoring invalid host name `" in client.log()
    assert refused == (expected is None), client.log()[-3000:]
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
    stop(client)


def test_router_of_zero_is_refused_and_the_rest_applies(hostile):
    lab = hostile
    client = bind(lab, "router_zero", "--apply-dns", "--apply-gateway")
    assert "warn, ignoring default route via 0.0.0.0" in client.log()
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
    assert lab.routes() == [SUBNET]
    assert nameservers(lab) == [f"nameserver {DNS_ADDR}".encode()]
    stop(client)
    assert lab.addresses() == []


def test_half_address_space_routes_are_ordinary_routes(hostile):
    """0.0.0.0/1 and 128.0.0.0/1 are installed without --apply-gateway,
    stored with their netmasks, and removed by a renewal without them."""
    lab = hostile
    client = bind(lab, "csr_half_defaults")
    half = {("0.0.0.0/1", SERVER_ADDR), ("128.0.0.0/1", SERVER_ADDR)}
    assert set(lab.routes()) == half | {SUBNET}
    lines = (b"ROUTES='0.0.0.0,128.0.0.0,192.0.2.1 128.0.0.0,128.0.0.0,192.0.2.1'\n"
             b"GATEWAYS='192.0.2.1'\n")
    assert lines in lab.read(INFO_FILE)
    assert lines in lab.read(GATEWAY_FILE)

    use_case(lab, "none")
    start = len(client.log())
    client.signal(signal.SIGALRM)
    client.wait_bound(LEASED, start=start, timeout=20)
    assert set(lab.routes()) == {SUBNET}
    assert b"ROUTES=''\nGATEWAYS='192.0.2.1'\n" in lab.read(INFO_FILE)
    stop(client)


def test_stored_slash_eight_route_is_no_default_route_on_recall(hostile):
    lab = hostile
    client = bind(lab, "static_zero_dest")
    assert set(lab.routes()) == {("0.0.0.0/8", SERVER_ADDR), SUBNET}
    assert b"ROUTES='0.0.0.0,255.0.0.0,192.0.2.1'\nGATEWAYS='192.0.2.1'\n" in lab.read(INFO_FILE)
    stop(client)
    client = recall(lab)
    assert set(lab.routes()) == {("0.0.0.0/8", SERVER_ADDR), SUBNET}
    stop(client)


def notices_hold_one_line_each(gui):
    for ifname, level, status, text in gui.notices:
        assert "\n" not in text.rstrip("\n"), (status, text)
        assert not (status == 12 and text.strip("\n")), text
    assert "FORGED" not in "".join(n[3] for n in gui.notices if n[2] == 12)


@pytest.mark.parametrize("case,logged", [
    ("forged_server_name", r"^info, offered 192\.0\.2\.150 from 192\.0\.2\.1 "
                           r"`x\\x0alab0;3;12;FORGED: gateway changed'$"),
    ("forged_nak", r"^info, received NAK: no\\x0alab0;3;12;FORGED: gateway changed$"),
])
def test_server_text_cannot_forge_notices_or_log_lines(hostile, case, logged):
    lab = hostile
    lab.reset_client()
    use_case(lab, case)
    gui = FrontEnd(lab.dir / "gui.sock")
    try:
        client = lab.client("--timeout", "20", "--loglevel", "7", "--script", HOOK,
                            "--socket", str(lab.dir / "gui.sock"))
        client.wait_bound(LEASED, timeout=25)
        client.wait_log(logged)
        assert not [line for line in client.log().splitlines() if line.startswith("lab0;")]
        notices_hold_one_line_each(gui)
        # The server's text arrives once, as the escaped log line.
        message = client.wait_log(logged).group(0).split(", ", 1)[1]
        assert [(n[2], n[3]) for n in gui.notices if "FORGED" in n[3]] == [(13, message + "\n\n")]
        assert gui.statuses().count(12) == 1
        stop(client)
    finally:
        gui.close()


@pytest.mark.slow
def test_front_end_that_never_acknowledges_does_not_hold_the_lease(hostile):
    """A listener that accepts and never answers: after the bound on the
    first acknowledgement the client carries on; its 30 s lease is renewed
    at T1 and, once the server falls silent, rebound at T2, expires and is
    taken away."""
    lab = hostile
    lab.reset_client()
    use_case(lab, "short_lease")
    gui = FrontEnd(lab.dir / "gui.sock")
    gui.stall()
    short = r"^info, leased 192\.0\.2\.150 for 30 seconds$"
    try:
        client = lab.client("--timeout", "60", "--loglevel", "7", "--apply-gateway",
                            "--socket", str(lab.dir / "gui.sock"))
        bound = client.wait_log(short, timeout=60)
        assert len(gui.notices) == 1  # nothing more went to the stalled front end
        # Renewal at T1 (15 s), answered.
        renewed = client.wait_log(r"^info, renewing lease of 192\.0\.2\.150$", start=bound.end(),
                                  timeout=25)
        again = client.wait_log(short, start=renewed.end(), timeout=10)
        assert [r for r in requests(lab) if r["type"] == 3 and r["ciaddr"] == CLIENT_ADDR]
        assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
        # The server falls silent: rebinding at T2, then the end of the lease.
        use_case(lab, "silent")
        client.wait_log(r"^err, lost lease, attemping to rebind$", start=again.end(), timeout=30)
        client.wait_log(r"^err, lost lease$", start=again.end(), timeout=30)
        wait_until(lambda: lab.addresses() == [], 5, "the address to go")
        # A foreground run without a fallback ends with the lease.
        assert client.wait() == 1
    finally:
        gui.close()

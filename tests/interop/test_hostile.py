"""Hostile server: crafted replies (lab/servers/hostile.py) against the client.

For every case the client must stay alive, configure nothing the bad reply
carried, and bind the good lease that follows it (192.0.2.150/24, default
route and DNS server 192.0.2.1 and 192.0.2.53). Text values must reach the
lease information file so that a shell sourcing it sees exactly the
server's bytes and runs nothing.
"""
import json
import re
import signal
import subprocess
import time
from pathlib import Path

import pytest

from varnel_lab import CLIENT_ADDR, DNS_ADDR, INFO_FILE, SERVERS, SERVER_ADDR

HOOK = str(Path(__file__).with_name("hook.sh"))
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


# The cases whose good lease follows the crafted frames; the state machine's
# cases below (lease times, declined and foreign replies) have tests of
# their own.
GOOD_LEASE_CASES = [c for c, v in CASES.items() if v["expect"] in ("drop", "accept", "either")]


@pytest.mark.parametrize("case", GOOD_LEASE_CASES)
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
    time.sleep(0.3)  # the hook runs unwaited for: give it time to do harm
    for marker in MARKERS:
        assert lab.read(f"/var/tmp/{marker}") is None, marker

    client.signal(signal.SIGTERM)
    assert client.wait() == 1
    assert lab.addresses() == []


# ---------------------------------------------------------------------------
# The state machine against crafted replies: lease times that would make the
# timers spin, addresses no server may hand out, replies from another host
# that knows the xid, and an offer that was never acknowledged.

LEASED_ANY = r"^info, leased 192\.0\.2\.150 for \d+ seconds$"
# The most REQUESTs a sound client sends in the 10 s after binding, and what
# its lease information file must hold afterwards.
TIMERS = {
    "lease_t1_wraps": (0, {"LEASETIME": "4294967294", "RENEWALTIME": "2147483648",
                           "REBINDTIME": "4026531840"},
                       [r"^debug, renew in 2147483648 seconds$",
                        r"^debug, waiting for 2147483647 seconds$"]),
    # The floor: 20 s, T1 10 s, T2 17 s; at most the renewal at T1.
    "lease_one_second": (1, {"LEASETIME": "20", "RENEWALTIME": "10", "REBINDTIME": "17"},
                         [r"^warn, lease time of 1 seconds is too short, using 20 seconds$",
                          r"^info, leased 192\.0\.2\.150 for 20 seconds$"]),
}
DECLINED = {"yiaddr_zero_ack": ("0.0.0.0", "no address"),
            "yiaddr_loopback_ack": ("127.0.0.5", "a loopback address"),
            "yiaddr_broadcast_ack": ("192.0.2.255", "the subnet's broadcast address"),
            "yiaddr_server_ack": ("192.0.2.1", "the server's own address")}
UNUSABLE_OFFERS = ["0.0.0.0", "127.0.0.5", "224.0.0.5", "240.0.0.5", "255.255.255.255",
                   "192.0.2.255", "192.0.2.0", "192.0.2.1"]
# Every ACK of the hostile server (it puts option 53 first): 35 01 05 at the
# start of the options, 240 bytes into the UDP payload.
DROP_ACKS = "udp dport 68 @ih,1920,24 0x350105 drop"


def start_case(lab, case, *flags):
    lab.reset_client()
    (lab.dir / "hostile-srv" / "case").write_text(case + "\n")
    (lab.dir / "hostile-srv" / "requests").write_text("")
    return lab.client("--timeout", "20", "--loglevel", "7", "--apply-dns", "--apply-gateway",
                      "--script", HOOK, *flags)


def wait_requests(lab, match, timeout=25):
    """Waits until the server has logged a message that `match` accepts."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        seen = [r for r in requests(lab) if match(r)]
        if seen:
            return seen
        time.sleep(0.1)
    raise AssertionError(f"no such message within {timeout}s: {requests(lab)}")


def hook_applies(lab):
    """The hook's "new" and "up" calls so far (a "down" may still come from
    the previous case's client, whose hook runs unwaited for)."""
    calls = (lab.read("/var/tmp/hook.calls") or b"").decode().splitlines()
    return [c for c in calls if c.split()[0] in ("new", "up")]


def assert_bound_to_good_lease(lab):
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
    assert ("default", SERVER_ADDR) in lab.routes()
    info = lab.info()
    assert info["IPADDR"] == CLIENT_ADDR and info["DHCPSID"] == SERVER_ADDR
    return info


@pytest.mark.parametrize("case", list(TIMERS))
def test_lease_times_never_make_the_client_renew_in_a_loop(hostile, case):
    lab = hostile
    most, stored, lines = TIMERS[case]
    client = start_case(lab, case)
    client.wait_bound(LEASED_ANY, timeout=25)
    bound_at, hooks_at_bind = time.time(), len(hook_applies(lab))
    # Ten seconds on the wire; a client that spins has sent hundreds of
    # REQUESTs by then, so stop looking as soon as there are too many.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        renewals = [r for r in requests(lab) if r["type"] == 3 and r["t"] >= bound_at]
        if len(renewals) > most:
            break
        time.sleep(0.2)
    assert len(renewals) <= most, f"{len(renewals)} REQUESTs in 10 s; log:\n{client.log()[-3000:]}"
    assert len(hook_applies(lab)) - hooks_at_bind <= most
    assert client.alive()
    info = assert_bound_to_good_lease(lab)
    assert {k: info.get(k) for k in stored} == stored
    for line in lines:
        client.wait_log(line, timeout=1)
    client.signal(signal.SIGTERM)
    client.wait()
    assert lab.addresses() == []


def test_offers_of_unusable_addresses_are_ignored(hostile):
    lab = hostile
    client = start_case(lab, "yiaddr_unusable_offers")
    client.wait_bound(r"^info, leased 192\.0\.2\.150 for 600 seconds$", timeout=25)
    log = client.log()
    for addr in UNUSABLE_OFFERS:
        assert re.search(rf"^warn, ignoring offer of {re.escape(addr)} from 192\.0\.2\.1: ", log, re.M), addr
    # The one address asked for is the good one.
    assert {r["requested"] for r in requests(lab) if r["type"] == 3} == {CLIENT_ADDR}
    assert_bound_to_good_lease(lab)
    client.signal(signal.SIGTERM)
    client.wait()


@pytest.mark.parametrize("case", list(DECLINED))
def test_acknowledged_unusable_address_is_declined(hostile, case):
    lab = hostile
    addr, why = DECLINED[case]
    client = start_case(lab, case)
    declines = wait_requests(lab, lambda r: r["type"] == 4)
    client.wait_log(rf"^warn, declining {re.escape(addr)} from 192\.0\.2\.1: {re.escape(why)}$", timeout=5)
    assert declines[0]["requested"] in (addr, None)
    # Nothing of it reached the host.
    assert "leased" not in client.log()
    assert lab.addresses() == [] and lab.routes() == []
    assert lab.read("/etc/resolv.conf") == b"# lab\n"
    info = lab.info()
    assert info is None or "IPADDR" not in info
    assert hook_applies(lab) == []
    client.signal(signal.SIGTERM)
    client.wait()


def test_replies_from_another_host_that_knows_the_xid_are_not_taken(hostile):
    lab = hostile
    client = start_case(lab, "foreign_answers")
    bound = client.wait_bound(r"^info, leased 192\.0\.2\.150 for 20 seconds$", timeout=25)
    # The renewal at T1 (10 s) hears the same forgeries first.
    client.wait_log(r"^info, renewing lease of 192\.0\.2\.150$", timeout=20, start=bound.end())
    client.wait_bound(r"^info, leased 192\.0\.2\.150 for 20 seconds$", timeout=10, start=bound.end())
    log = client.log()
    for kind in ("ACK", "NAK"):
        line = f"info, ignoring DHCP_{kind} from 192.0.2.9, the lease is from 192.0.2.1\n"
        assert log.count(line) >= 2, kind
    assert "received NAK" not in log
    assert "got subsequent offer of 192.0.2.66, ignoring" in log
    assert not [r for r in requests(lab) if BAD_ADDR in (r["requested"], r["ciaddr"])]
    assert_bound_to_good_lease(lab)
    client.signal(signal.SIGTERM)
    client.wait()


def test_sighup_while_requesting_stores_nothing_of_the_offer(hostile):
    lab = hostile
    lab.reset_client()
    (lab.dir / "hostile-srv" / "case").write_text("none\n")
    lab.block(DROP_ACKS)
    try:
        client = lab.client("--timeout", "30", "--loglevel", "6", "--script", HOOK)
        client.wait_log(r"^info, offered 192\.0\.2\.150 from 192\.0\.2\.1$")
        # Unanswered, the request goes out again, with a console line.
        client.wait_log(r"^info, resending DHCP_REQUEST$", timeout=10)
        client.signal(signal.SIGHUP)
        client.wait()
        assert "received SIGHUP, but we no have lease to release" in client.log()
        info = lab.info()
        assert info is None or not {"IPADDR", "DHCPSID", "LEASETIME", "LEASEDFROM"} & set(info), info
        assert lab.addresses() == []

        # A later run that falls back to the stored lease, with no server to
        # hear: there is nothing to apply.
        lab.block("udp dport 68 drop", table="silence")
        later = lab.client("--timeout", "3", "--last-lease", "--loglevel", "6")
        later.wait(30)
        assert "adding IP address" not in later.log()
        assert lab.addresses() == []
    finally:
        lab.unblock()
        lab.unblock("silence")

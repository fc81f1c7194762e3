# SPDX-License-Identifier: MIT
"""Hostile server: crafted replies (lab/servers/hostile.py) against the client.

For every case the client must stay alive, configure nothing the bad reply
carried, and bind the good lease that follows it (192.0.2.150/24, default
route and DNS server 192.0.2.1 and 192.0.2.53). Text values must reach the
lease information file so that a shell sourcing it sees exactly the stored
bytes (the server's, control bytes as '?') and runs nothing.

The targeted cases follow, one test each, asserting what the host shows
afterwards: a stored lease recalled without any server, host names, routes
that only look like default routes, routers that lead nowhere (0.0.0.0, our
own address, the network address), the router of a /32 lease, forged
notice lines, and a front end that never acknowledges.
"""
import json
import re
import signal
import subprocess
import time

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
    # The server appends as it hears: a last line without its line break
    # is still being written.
    lines = path.read_text().split("\n")[:-1]
    return [json.loads(line) for line in lines if line.strip()]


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
    # The wait before the time-out logs the same line as the wait after
    # the recall: only the one after "timed out" says the lease is applied.
    timed_out = client.wait_log(r"^err, timed out$", timeout=15)
    client.wait_log(Client.APPLIED, timeout=15, start=timed_out.end())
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


def test_routers_that_lead_nowhere_are_refused_and_the_rest_applies(hostile):
    """Option 3 names our own address, the subnet's network address, then
    the real router: only the last becomes the default route."""
    lab = hostile
    client = bind(lab, "router_impossible", "--apply-dns", "--apply-gateway")
    for router in (CLIENT_ADDR, "192.0.2.0"):
        assert f"warn, ignoring default route via {router}\n" in client.log(), client.log()[-3000:]
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
    assert set(lab.routes()) == {DEFAULT, SUBNET}
    assert nameservers(lab) == [f"nameserver {DNS_ADDR}".encode()]
    stop(client)


# Addresses beyond the router, held by the server's namespace (hostile.py).
BEYOND_DEFAULT = "198.51.100.1"
BEYOND_CLASSLESS = "203.0.113.1"
HOST_ROUTE = (SERVER_ADDR, None)


@pytest.fixture
def beyond_the_router(hostile):
    lab = hostile
    lab.srv("srv", f"ip addr replace {BEYOND_DEFAULT}/32 dev lo && ip addr replace {BEYOND_CLASSLESS}/32 dev lo")
    yield lab
    lab.srv("srv", f"ip addr del {BEYOND_DEFAULT}/32 dev lo; ip addr del {BEYOND_CLASSLESS}/32 dev lo",
            check=False)


def reachable(lab, address):
    return lab.run("busybox", "ping", "-c", "1", "-W", "5", address, check=False).returncode == 0


@pytest.mark.parametrize("case,routes", [
    ("host_lease", {HOST_ROUTE, DEFAULT}),
    ("host_lease_classless", {HOST_ROUTE, ("203.0.113.0/24", SERVER_ADDR), DEFAULT}),
    # A host route through the router goes through it, not on the link.
    ("host_lease_host_route", {HOST_ROUTE, (BEYOND_CLASSLESS, SERVER_ADDR), DEFAULT}),
])
def test_router_of_a_slash_32_lease_is_reached_through_a_host_route(beyond_the_router, case, routes):
    """A /32 lease: an on-link host route to the router goes in before the
    routes through it; the routes work, a renewal leaves them alone, and
    the end of the run removes each of them."""
    lab = beyond_the_router
    client = bind(lab, case, "--apply-gateway")
    assert lab.addresses() == [f"{CLIENT_ADDR}/32"]
    assert set(lab.routes()) == routes
    log = client.log()
    assert "err, " not in log, log[-3000:]
    assert log.index(f"info, adding route to {SERVER_ADDR}/32 metric 0\n") < \
        log.index(f"info, adding default route via {SERVER_ADDR} metric 0\n")
    for address in (SERVER_ADDR, BEYOND_DEFAULT, BEYOND_CLASSLESS):
        assert reachable(lab, address), address

    start = len(client.log())
    client.signal(signal.SIGALRM)
    client.wait_bound(r"^info, leased 192\.0\.2\.150 for \d+ seconds$", start=start, timeout=20)
    assert "removing route" not in client.log()[start:]
    assert set(lab.routes()) == routes

    start = len(client.log())
    stop(client)
    removed = client.log()[start:]
    assert f"info, removing route to {SERVER_ADDR}/32 metric 0\n" in removed, removed
    assert f"info, removing default route via {SERVER_ADDR} metric 0\n" in removed, removed
    assert lab.addresses() == [] and lab.routes() == []
    assert not reachable(lab, BEYOND_DEFAULT)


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
    # CSI as U+009B and as a lone byte, and U+2028, are written as hex too.
    ("forged_c1_server_name", r"^info, offered 192\.0\.2\.150 from 192\.0\.2\.1 "
                              r"`x\\xc2\\x9b2J\\xe2\\x80\\xa8lab0;3;12;FORGED: gateway changed\\x9b'$"),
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
        console = client.log_path.read_bytes()
        for raw in (b"\xc2\x9b", b"\xe2\x80\xa8", b"\x9b"):
            assert raw not in console, raw
        # The notices leave the client one answer after another.
        wait_until(lambda: 12 in gui.statuses() and any("FORGED" in n[3] for n in gui.notices), 20,
                   "the notices of the lease")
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
        # The server falls silent: rebinding at T2 (26 s), then the end of
        # the lease (30 s); only T2 logs the rebind, so the bound need not
        # be tight.
        use_case(lab, "silent")
        client.wait_log(r"^err, lost lease, attemping to rebind$", start=again.end(), timeout=40)
        client.wait_log(r"^err, lost lease$", start=again.end(), timeout=30)
        wait_until(lambda: lab.addresses() == [], 5, "the address to go")
        # A foreground run without a fallback ends with the lease.
        assert client.wait() == 1
    finally:
        gui.close()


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
                        # Clamped to 2^31 - 1, then up to a twentieth early.
                        r"^debug, waiting for (20[4-9]|21[0-4])\d{7} seconds$"]),
    # The floor: 20 s, T1 10 s, T2 17 s; at most the renewal at T1.
    "lease_one_second": (1, {"LEASETIME": "20", "RENEWALTIME": "10", "REBINDTIME": "17"},
                         [r"^warn, lease time of 1 seconds is too short, using 20 seconds$",
                          r"^info, leased 192\.0\.2\.150 for 20 seconds$"]),
}
DECLINED = {"yiaddr_zero_ack": ("0.0.0.0", "no address"),
            "yiaddr_loopback_ack": ("127.0.0.5", "a loopback address"),
            "yiaddr_multicast_ack": ("224.0.0.5", "a multicast address"),
            "yiaddr_reserved_ack": ("240.0.0.5", "a reserved address"),
            "yiaddr_all_ones_ack": ("255.255.255.255", "the broadcast address"),
            "yiaddr_broadcast_ack": ("192.0.2.255", "the subnet's broadcast address"),
            "yiaddr_server_ack": ("192.0.2.1", "the server's own address"),
            "yiaddr_this_network_ack": ("0.1.2.3", "an address in 0.0.0.0/8"),
            "yiaddr_link_local_ack": ("169.254.7.7", "a link-local address")}
UNUSABLE_OFFERS = ["0.0.0.0", "0.1.2.3", "127.0.0.5", "169.254.7.7", "224.0.0.5", "240.0.0.5",
                   "255.255.255.255", "192.0.2.255", "192.0.2.0", "192.0.2.1"]


def start_case(lab, case, *flags):
    lab.reset_client()
    use_case(lab, case)
    return lab.client("--timeout", "20", "--loglevel", "7", "--apply-dns", "--apply-gateway",
                      "--script", HOOK, *flags)


def wait_requests(lab, match, timeout=25):
    """Waits until the server has logged a message that `match` accepts;
    returns those messages."""
    return wait_until(lambda: [r for r in requests(lab) if match(r)], timeout,
                      "the server to hear such a message")


def count_for(seconds, count, most):
    """The largest `count()` seen over `seconds`, looking every 0.2 s and
    stopping early once it passes `most`: a rate a sound client stays far
    below, so the window's length only bounds how long a spin can hide."""
    deadline = time.monotonic() + seconds
    seen = count()
    while seen <= most and time.monotonic() < deadline:
        time.sleep(0.2)
        seen = max(seen, count())
    return seen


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
    bound_at = time.time()
    # The bind's own hook run ("new") is started, not waited for: count
    # from it.
    hooks_at_bind = len(wait_until(lambda: hook_applies(lab), 10, "the hook run of the bind"))
    # Ten seconds on the wire, as the fault showed itself: a client that
    # spins has sent hundreds of REQUESTs by then.
    sent = count_for(10, lambda: len([r for r in requests(lab) if r["type"] == 3 and r["t"] >= bound_at]),
                     most)
    assert sent <= most, f"{sent} REQUESTs in 10 s; log:\n{client.log()[-3000:]}"
    assert len(hook_applies(lab)) - hooks_at_bind <= most
    assert client.alive()
    info = assert_bound_to_good_lease(lab)
    assert {k: info.get(k) for k in stored} == stored
    for line in lines:
        client.wait_log(line, timeout=1)
    stop(client)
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
    stop(client)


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
    stop(client)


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
    stop(client)


def test_acknowledgement_to_a_discover_is_not_taken(hostile):
    lab = hostile
    client = bind(lab, "ack_to_discover", "--apply-gateway")
    assert "err, wrong state 0\n" in client.log()
    assert not [r for r in requests(lab) if r["requested"] == BAD_ADDR]
    assert_bound_to_good_lease(lab)
    stop(client)


def test_sighup_while_requesting_stores_nothing_of_the_offer(hostile):
    lab = hostile
    lab.reset_client()
    use_case(lab, "offer_only")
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
    # hear: there is nothing to apply, and the run ends.
    use_case(lab, "silent")
    later = lab.client("--timeout", "3", "--last-lease", "--loglevel", "6")
    later.wait_log(r"^err, timed out$", timeout=15)
    later.wait(15)
    assert "adding IP address" not in later.log()
    assert lab.addresses() == []

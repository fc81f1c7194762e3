# SPDX-License-Identifier: MIT
"""Lease timers against Kea with leases of the shortest the client keeps
(20 s, T1 10 s, T2 17 s): renewal at T1, rebinding at T2 when the server has
gone, the end of the lease, and a renewal asked for with SIGALRM."""

import signal
import time

import pytest

from varnel_lab import AT_REST_NFDS, HOOK, wait_until

pytestmark = pytest.mark.slow


def test_renewal_at_t1_unicasts_request_and_runs_up(lab):
    lab.start_server("kea", "--valid", "20", "--renew", "10", "--rebind", "17", "--router", "192.0.2.1")
    # A third host on the bridge: it hears the broadcasts, never the renewal.
    lab.addns("third", "192.0.2.77/24")
    third = lab.capture(ns="third")
    cap = lab.capture()
    client = lab.client("--timeout", "10", "--apply-gateway", "--script", HOOK)
    client.wait_bound()
    (address,) = lab.addresses()
    ip = address.split("/")[0]

    client.wait_log(r"renewing lease of " + ip.replace(".", r"\."), timeout=14)
    wait_until(lambda: len(lab.hook_runs()) >= 2, 6, "hook run for the renewal")
    assert lab.hook_runs()[:2] == [("new", ip), ("up", ip)]
    assert "renew in 10 seconds" in client.log() and "rebind in 17 seconds" in client.log()
    client.signal(signal.SIGTERM)
    client.wait()

    packets = cap.packets()
    requests = [p for p in packets if p["type"] == 3]
    first, renewal = requests[0], requests[1]
    assert first["ciaddr"] == "0.0.0.0" and first["dst"] == "255.255.255.255"
    assert first["options"]["requested_addr"] == ip
    # The renewal goes to the server from our address, without option 50.
    assert renewal["ciaddr"] == ip and renewal["src"] == ip and renewal["dst"] == "192.0.2.1"
    assert "requested_addr" not in renewal["options"]
    assert renewal["xid"] != first["xid"]
    # secs counts from the start of the renewal, not of the first discovery.
    assert renewal["secs"] <= 1
    assert renewal["time"] - first["time"] == pytest.approx(10, abs=1.2)
    acks = [p for p in packets if p["type"] == 5]
    assert len(acks) >= 2 and lab.addresses() == []
    # On the wire of the third host: the discovery and the first request,
    # which are broadcast, and nothing of the renewal's exchange.
    overheard = third.packets()
    assert first["xid"] in {p["xid"] for p in overheard if p["op"] == 1}, overheard
    assert renewal["xid"] not in {p["xid"] for p in overheard}, overheard


def test_rebind_after_server_stops_then_lost_lease(lab):
    lab.start_server("kea", "--valid", "22", "--renew", "10", "--rebind", "17", "--router", "192.0.2.1")
    client = lab.client("--timeout", "20", "--apply-gateway")
    client.wait_bound()
    (address,) = lab.addresses()
    cap = lab.capture()
    t0 = time.monotonic()
    lab.stop_server("kea")

    client.wait_log(r"renewing lease of", timeout=12)
    client.wait_log(r"lost lease, attemping to rebind", timeout=10)
    assert client.wait(10) == 1
    elapsed = time.monotonic() - t0
    out = client.log()
    assert out.index("renewing lease of") < out.index("lost lease, attemping to rebind") \
        < out.rindex("lost lease\n")
    assert lab.addresses() == [] and lab.routes() == []
    assert elapsed == pytest.approx(22, abs=3)

    requests = [p for p in cap.packets() if p["type"] == 3]
    renewals = [p for p in requests if p["dst"] == "192.0.2.1"]
    rebinds = [p for p in requests if p["dst"] == "255.255.255.255"]
    assert renewals and rebinds
    ip = address.split("/")[0]
    # The rebind keeps the renewal's transaction id and our address, and
    # names no server.
    assert {p["xid"] for p in rebinds} == {renewals[0]["xid"]}
    assert all(p["ciaddr"] == ip and "server_id" not in p["options"] for p in rebinds)


def test_sigalrm_renews_at_once(lab):
    lab.start_server("dnsmasq", "--lease", "600")
    client = lab.client("--timeout", "10", "--script", HOOK)
    client.wait_bound()
    (address,) = lab.addresses()
    client.signal(signal.SIGALRM)
    client.wait_log(r"received SIGALRM, renewing lease")
    client.wait_log(r"renewing lease of")
    wait_until(lambda: len(lab.hook_calls()) >= 2, 5, "second configure")
    assert lab.hook_calls()[1] == "up"
    assert lab.addresses() == [address]
    # dnsmasq's log is its own process's: awaited, not assumed written.
    wait_until(lambda: lab.server_log("dnsmasq").count("DHCPACK(srv0)") >= 2, 10,
               "dnsmasq to log the renewal's ACK")
    client.signal(signal.SIGTERM)
    client.wait()


def test_discover_is_resent_every_three_seconds_give_or_take_one_until_the_timeout(lab):
    # No server at all. Each resend comes 3 s +- 1 s after the last, so a
    # 7 s budget holds two to four DISCOVERs, all within the budget.
    cap = lab.capture()
    client = lab.client("--timeout", "7")
    assert client.wait(12) == 1
    assert "timed out" in client.log()
    discovers = [p for p in cap.packets() if p["type"] == 1]
    assert 2 <= len(discovers) <= 4, discovers
    gaps = [b["time"] - a["time"] for a, b in zip(discovers, discovers[1:])]
    assert all(1.8 <= g <= 4.2 for g in gaps), gaps
    assert discovers[-1]["time"] - discovers[0]["time"] < 7.2
    assert len({p["xid"] for p in discovers}) == 1
    # secs counts the real time since the exchange began, whole seconds.
    assert discovers[0]["secs"] == 0
    assert all(abs(p["secs"] - (p["time"] - discovers[0]["time"])) <= 1.2 for p in discovers), \
        [(p["secs"], p["time"] - discovers[0]["time"]) for p in discovers]


def test_without_a_timeout_an_unanswered_renewal_is_resent_at_growing_steps(lab):
    lab.start_server("kea", "--valid", "20", "--renew", "10", "--rebind", "17")
    client = lab.client("--timeout", "0")
    client.wait_bound()
    (address,) = lab.addresses()
    cap = lab.capture()
    lab.stop_server("kea")
    renewing = client.wait_log(r"renewing lease of", timeout=12)
    client.wait_log(r"waiting for infinity", start=renewing.end())
    # The first request, the renewal, and resends after 3 s and 6 more,
    # each give or take one second (debug lines: each resend also has its
    # console line "resending ...").
    client.wait_log(r"^debug, sending DHCP_REQUEST", count=4, timeout=16)
    assert client.alive()
    # The line comes before the frame: the last resend is awaited on the
    # wire too. The next one is 9 s away.
    cap.wait_packets(lambda packets: len([p for p in packets if p["type"] == 3]) >= 3,
                     what="the renewal and its two resends")
    packets = cap.packets()
    requests = [p for p in packets if p["type"] == 3]
    assert len(requests) == 3, requests
    gaps = [b["time"] - a["time"] for a, b in zip(requests, requests[1:])]
    assert gaps == [pytest.approx(3, abs=1.2), pytest.approx(6, abs=1.2)]
    assert len({p["xid"] for p in requests}) == 1
    # No rebind and no end of lease while the renewal waits for its answer.
    out = client.log()
    assert "attemping to rebind" not in out and "lost lease" not in out
    assert lab.addresses() == [address]
    # Waiting is done in poll: a few seconds of it cost next to no CPU.
    assert client.cpu_seconds() < 1.0
    client.signal(signal.SIGTERM)
    assert client.wait() == 0


def test_infinite_lease_waits_on_signals_alone(lab):
    lab.start_server("kea", "--valid", "4294967295")
    cap = lab.capture()
    client = lab.client("--timeout", "10")
    client.wait_log(r"leased 192\.0\.2\.\d+ for infinity")
    client.wait_log(r"waiting for infinity")
    # Nothing after the lease was bound: rather than watch for a while, see
    # the client asleep in poll at rest (signal pipe, link watch, timer, no
    # packet socket), with no timeout, so nothing but a signal or the link
    # can make it send again.
    client.wait_blocked("poll", nfds=AT_REST_NFDS, timeout_ms=-1)
    sent = [p for p in cap.packets() if p["op"] == 1]
    # Discover and request.
    assert [p["type"] for p in sent] == [1, 3]
    assert client.alive() and len(lab.addresses()) == 1
    client.signal(signal.SIGTERM)
    assert client.wait() == 0

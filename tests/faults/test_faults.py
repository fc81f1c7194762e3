# SPDX-License-Identifier: MIT
"""Faults in the field: a server that goes away, a lossy link, a front end
that stalls, closes or is never there, an interface deleted under the
client, and a storm of signals. Kea serves (short leases); every fault is
made inside the lab: servers stopped by PID, loss and blocking by nftables
on the lab's bridge, links deleted on the client side.
"""
import signal
import time

import pytest

from varnel_lab import AT_REST_NFDS, CLIENT_ADDR, DNS_ADDR, HOOK, SERVER_ADDR, FrontEnd, wait_until, without_resends
BASE = ["--router", SERVER_ADDR, "--dns", DNS_ADDR, "--range", f"{CLIENT_ADDR},{CLIENT_ADDR}"]
# The shortest lease the client keeps as sent: 20 s, T1 10 s, T2 17 s.
TIMERS = ["--lease", "20", "--renew", "10", "--rebind", "17"]
CLIENT = ["--timeout", "20", "--loglevel", "7", "--apply-dns", "--apply-gateway"]
LEASED = r"^info, leased 192\.0\.2\.150 for \d+ seconds$"
# CPU a client may burn while it waits for a dead link or server: it only
# ever sleeps in poll, so a few tenths of a second is all a whole run needs.
IDLE_CPU_S = 1.0


@pytest.mark.parametrize("persistent", [False, True], ids=["removed", "persistent"])
def test_server_disappears_at_renewal(clean_lab, persistent):
    lab = clean_lab
    lab.start_server("kea", *BASE, *TIMERS)
    client = lab.client(*CLIENT, *(["--persistent"] if persistent else []))
    client.wait_log(LEASED)
    lab.stop_server("kea")
    renew = client.wait_log(r"^info, renewing lease of 192\.0\.2\.150$", timeout=15)
    rebind = client.wait_log(r"^err, lost lease, attemping to rebind$", start=renew.end(), timeout=12)
    client.wait_log(r"^err, lost lease$", start=rebind.end(), timeout=15)
    status, cpu = client.wait_rusage(15)
    assert status == 1
    assert cpu < IDLE_CPU_S
    if persistent:
        assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
        assert ("default", SERVER_ADDR) in lab.routes()
    else:
        assert lab.addresses() == [] and lab.routes() == []


def test_binds_through_thirty_percent_loss(clean_lab):
    lab = clean_lab
    lab.start_server("kea", *BASE, "--lease", "600")
    # Every frame across the bridge, both ways, is dropped with p = 0.3.
    # An exchange needs four frames through; with a resend every 3 s a
    # 60 s budget fails with p < 1e-4.
    lab.block("numgen random mod 100 < 30 drop")
    start = time.monotonic()
    client = lab.client("--timeout", "60", "--loglevel", "7", "--apply-gateway")
    client.wait_bound(LEASED, timeout=65)
    took = time.monotonic() - start
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
    print(f"bound through 30% loss in {took:.1f} s, "
          f"{client.log().count('debug, sending DHCP_DISCOVER')} DISCOVER, "
          f"{client.log().count('debug, sending DHCP_REQUEST')} REQUEST")


def test_front_end_never_there(clean_lab):
    lab = clean_lab
    lab.start_server("kea", *BASE, "--lease", "600")
    client = lab.client(*CLIENT, "--socket", str(lab.dir / "nobody.sock"))
    client.wait_log(r"running without the front end")
    client.wait_bound(LEASED)
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]


def test_front_end_closes_after_three_notices(clean_lab):
    lab = clean_lab
    lab.start_server("kea", *BASE, "--lease", "600")
    gui = FrontEnd(lab.dir / "gui.sock")
    client = lab.client(*CLIENT, "--socket", str(lab.dir / "gui.sock"))
    wait_until(lambda: len(gui.notices) >= 3, 10, "three notices")
    gui.close()
    # Every later notice fails to send; the client must neither die of it
    # (no SIGPIPE) nor stop working.
    client.wait_bound(LEASED)
    assert client.alive()
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
    client.signal(signal.SIGTERM)
    assert client.wait() == 0


def test_front_end_stalls_then_resumes(clean_lab):
    lab = clean_lab
    lab.start_server("kea", *BASE, "--lease", "600")
    cap = lab.capture(ns="srv")
    gui = FrontEnd(lab.dir / "gui.sock")
    gui.stall()
    client = lab.client(*CLIENT, "--socket", str(lab.dir / "gui.sock"))
    # The front end holds its first notice unanswered: the client binds all
    # the same, its notices waiting in its queue.
    client.wait_bound(LEASED)
    assert len(gui.notices) == 1
    gui.resume()
    # Then they all arrive, in the order they were made.
    wait_until(lambda: 12 in gui.statuses(), 10, "the notice of the configured lease")
    statuses = gui.statuses()
    assert [c for c in statuses if c in (1, 2, 3, 5, 11, 12)][:6] == [1, 2, 3, 5, 11, 12], statuses
    sent = [p["type"] for p in cap.packets() if p["op"] == 1]
    assert without_resends(sent)[:2] == [1, 3], sent
    gui.close()


def test_request_does_not_wait_for_the_front_end(clean_lab):
    lab = clean_lab
    lab.start_server("kea", *BASE, "--lease", "600")
    cap = lab.capture(ns="srv")
    gui = FrontEnd(lab.dir / "gui.sock")
    # The front end holds at the offer's notice: the request answering the
    # offer is on the wire all the same, and the lease is taken.
    gui.stall(status=2)
    client = lab.client(*CLIENT, "--socket", str(lab.dir / "gui.sock"))
    wait_until(lambda: gui.held.is_set(), 10, "the offer's notice")
    client.wait_bound(LEASED)
    sent = [p["type"] for p in cap.packets() if p["op"] == 1]
    assert without_resends(sent) == [1, 3], sent
    gui.resume()
    # The notices keep their order: the offer's line, the offer, the request.
    wait_until(lambda: 5 in gui.statuses(), 10, "the acknowledgement's notice")
    statuses = gui.statuses()
    assert statuses.index(2) < statuses.index(3) < statuses.index(5), statuses
    gui.close()


def test_front_end_stalls_then_goes_away(clean_lab):
    lab = clean_lab
    lab.start_server("kea", *BASE, "--lease", "600")
    gui = FrontEnd(lab.dir / "gui.sock")
    gui.stall()
    client = lab.client(*CLIENT, "--socket", str(lab.dir / "gui.sock"))
    wait_until(lambda: gui.notices, 5, "the first notice")
    gui.close()
    client.wait_bound(LEASED)
    assert client.alive()
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]


RENEWING = r"^info, renewing lease of 192\.0\.2\.150$"


def renews_on_time_and_stops_at_once(lab, client, leased):
    """The renewal at T1 (10 s, up to a twentieth early) after the bind that
    `leased` matched, then one SIGTERM ends the run with the address gone.
    The wait's bound stays below T2 (17 s), where a renewal held back past
    it would show as a rebind instead."""
    client.wait_log(RENEWING, start=leased.end(), timeout=15)
    client.signal(signal.SIGTERM)
    status, _ = client.wait_rusage(5)
    assert status == 0
    assert lab.addresses() == []


def test_front_end_that_never_reads(clean_lab):
    lab = clean_lab
    lab.start_server("kea", *BASE, *TIMERS)
    # Its answers are written ahead, so every block that arrives is
    # answered; but nothing is ever read, and the socket fills.
    gui = FrontEnd(lab.dir / "gui.sock", ahead=True)
    client = lab.client(*CLIENT, "--socket", str(lab.dir / "gui.sock"))
    leased = client.wait_bound(LEASED)
    # Renewals on request, a dozen notices each, until the socket holds all
    # it can take and the rest waits in the client's queue.
    for _ in range(10):
        client.signal(signal.SIGALRM)
        leased = client.wait_bound(LEASED, start=leased.end(), timeout=10)
    # Every line the client printed was a notice too: more of them than the
    # socket took.
    unread = gui.unread() // FrontEnd.BLOCK
    made = len(client.log().splitlines())
    print(f"front end that never reads: {unread} blocks unread of {made} or more notices")
    assert 0 < unread < made
    renews_on_time_and_stops_at_once(lab, client, leased)
    gui.close()


def test_front_end_that_answers_late(clean_lab):
    lab = clean_lab
    lab.start_server("kea", *BASE, *TIMERS)
    # Every block answered 29 s after it came: within the bound, so the
    # channel stays, one notice per 29 s; the client does not wait for it.
    gui = FrontEnd(lab.dir / "gui.sock", answer_after=29)
    client = lab.client(*CLIENT, "--socket", str(lab.dir / "gui.sock"))
    # Bound well before the first answer: a client that waited for it
    # would bind only after 29 s.
    leased = client.wait_bound(LEASED, timeout=25)
    renews_on_time_and_stops_at_once(lab, client, leased)
    assert len(gui.notices) == 1
    gui.close()


@pytest.mark.parametrize("when", ["bound", "discovering"])
def test_interface_deleted_under_the_client(clean_lab, when):
    lab = clean_lab
    try:
        if when == "bound":
            lab.start_server("kea", *BASE, *TIMERS)
        client = lab.client(*CLIENT)
        if when == "bound":
            client.wait_bound(LEASED)
        else:
            client.wait_log(r"^info, broadcasting for a lease$")
        lab.sh("ip link del lab0")
        # Bound, the client finds out at T1 and loses the lease by its end;
        # discovering, its socket reports the error at once or the exchange
        # times out. Either way the run ends, having slept, not spun.
        status, cpu = client.wait_rusage(30)
        assert status == 1
        assert cpu < IDLE_CPU_S, f"{cpu:.2f} s of CPU"
    finally:
        lab.recreate_link()


def test_signal_storm(clean_lab):
    lab = clean_lab
    lab.start_server("kea", *BASE, "--lease", "600")
    client = lab.client(*CLIENT, "--script", HOOK)
    client.wait_bound(LEASED)
    # The descriptors of a client at rest, as at the end: asleep on its
    # signal pipe and link watch, not inside the configuration of the lease.
    client.wait_blocked("poll", nfds=AT_REST_NFDS)
    fds = client.fd_count()
    # 300 renewal requests as fast as they can be sent, in bursts of 50;
    # after each burst the next waits for a hook run that the burst caused,
    # so the child signals of the hook runs are mixed in.
    for i in range(300):
        if i % 50 == 0 and i:
            runs = len(lab.hook_calls())
            wait_until(lambda: len(lab.hook_calls()) > runs or not client.alive(), 20,
                       "a hook run caused by the burst")
        client.signal(signal.SIGALRM)
    # Settled: every signal taken, and the client asleep at rest, without
    # its packet socket (no exchange under way).
    client.wait_blocked("poll", timeout=30, nfds=AT_REST_NFDS)
    assert client.alive()
    # However many of them coalesced, the client settles bound again.
    last = client.log().rfind("received SIGALRM, renewing lease")
    assert last >= 0
    client.wait_log(LEASED, start=last, timeout=20)
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]
    assert client.fd_count() == fds
    client.signal(signal.SIGTERM)
    status, _ = client.wait_rusage(15)
    assert status == 0
    assert lab.addresses() == []


def test_front_end_stalls_and_the_host_stops_the_client(clean_lab):
    lab = clean_lab
    lab.start_server("kea", *BASE, "--lease", "600")
    gui = FrontEnd(lab.dir / "gui.sock")
    gui.stall(after=4)  # once the first DISCOVER has been announced
    client = lab.client(*CLIENT, "--socket", str(lab.dir / "gui.sock"))
    wait_until(lambda: len(gui.notices) >= 4, 10, "four notices")
    client.wait_bound(LEASED)
    # One signal is enough: the stop does not wait for the front end, and
    # the end of the run gives it a second for what is queued.
    client.signal(signal.SIGTERM)
    status, cpu = client.wait_rusage(5)
    assert status == 0
    assert "received SIGTERM, stopping" in client.log()
    assert lab.addresses() == []
    assert cpu < IDLE_CPU_S
    gui.close()

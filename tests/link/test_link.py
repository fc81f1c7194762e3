# SPDX-License-Identifier: MIT
"""The lease follows the link: a client whose cable is pulled and plugged
back, plugged into another network, or plugged back while no server answers.
The carrier is taken away at the far end of the client's veth (p-client, in
the hub), as a switch port going dark would; a move puts p-client on a
second bridge with its own server and subnet while the carrier is down.

What a user can see is asserted: addresses and routes, the messages on the
wire (a capture on lab0), log lines, GUI notices and the hook's calls.
"""
import os
import signal
import time
from pathlib import Path

import pytest

from varnel_lab import AT_REST_NFDS, CLIENT_ADDR, DNS_ADDR, HOOK, SERVER_ADDR, FrontEnd, Client, wait_until, without_resends

CLIENT = ["--loglevel", "7", "--apply-gateway", "--script", HOOK]
LEASED = r"^info, leased (\S+) for \d+ seconds$"
LOST = r"^info, carrier lost$"
REGAINED = r"^info, carrier regained$"
# How long the cable stays out in the same-network test.
UNPLUG_S = 2

# The second network: bridge br1 in the hub, server netns "far" on it.
FAR_NS = "far"
FAR_SERVER = "198.51.100.1"
FAR_CLIENT = "198.51.100.150"
FAR_RANGE = f"{FAR_CLIENT},{FAR_CLIENT}"

NEAR = ["--router", SERVER_ADDR, "--dns", DNS_ADDR, "--range", f"{CLIENT_ADDR},{CLIENT_ADDR}"]


@pytest.fixture(scope="module")
def net(lab):
    """The lab with a second network beside the first; every test starts
    and ends with the client on the first bridge, carrier up."""
    lab.sh("set -e; ip -n hub link add br1 type bridge forward_delay 0 stp_state 0;"
           " ip -n hub link set br1 up;"
           f" ip netns add {FAR_NS}; ip -n {FAR_NS} link set lo up;"
           f" ip -n hub link add p-{FAR_NS} type veth peer name srv0 netns {FAR_NS};"
           f" ip -n hub link set p-{FAR_NS} master br1 up;"
           f" ip -n {FAR_NS} addr add {FAR_SERVER}/24 dev srv0; ip -n {FAR_NS} link set srv0 up")
    return lab


@pytest.fixture
def link_lab(net):
    net.reset()
    plug(net, "br0")
    yield net
    net.reset()
    plug(net, "br0")


def carrier(lab, up):
    lab.hub(f"ip link set p-client {'up' if up else 'down'}")


def plug(lab, bridge):
    """Puts the client's cable into a bridge, carrier up."""
    lab.hub(f"ip link set p-client nomaster; ip link set p-client master {bridge}; "
            "ip link set p-client up")


def wake_ups(pid):
    """Context switches of a process: they grow only when it runs."""
    counts = {}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
            counts[key] = int(value)
    return sum(counts.values())


def netlink_backlog(pid):
    """Bytes waiting in the process's netlink sockets, and the messages they
    dropped, from its own netns's /proc/net/netlink."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    queued = dropped = 0
    for line in Path(f"/proc/{pid}/net/netlink").read_text().splitlines()[1:]:
        fields = line.split()
        if fields[9] in inodes:
            queued += int(fields[4])
            dropped += int(fields[8])
    return queued, dropped


def bound(client, start=0, timeout=30):
    """The "leased" line and the wait that follows once the lease is
    applied (the hook started, the GUI told)."""
    leased = client.wait_bound(LEASED, start=start, timeout=timeout)
    applied = client.wait_log(Client.APPLIED, start=leased.end(), timeout=10)
    return leased, applied


@pytest.mark.parametrize("server", ["dnsmasq", "kea"])
def test_same_network_carrier_loss_and_return_keeps_the_lease(link_lab, server):
    lab = link_lab
    lab.start_server(server, *NEAR, "--lease", "600")
    gui = FrontEnd(lab.dir / "gui.sock")
    client = lab.client(*CLIENT, "--timeout", "20", "--socket", str(lab.dir / "gui.sock"))
    _, applied = bound(client)
    addresses, routes = lab.addresses(), lab.routes()
    assert addresses == [f"{CLIENT_ADDR}/24"]
    lab.wait_hooks_done()
    calls = lab.hook_calls()
    cap = lab.capture()

    unplugged = time.monotonic()
    carrier(lab, False)
    lost = client.wait_log(LOST, start=applied.end(), timeout=10)
    # A short unplug drops nothing.
    assert lab.addresses() == addresses and lab.routes() == routes
    # The cable stays out for the unplug's length: the stimulus itself, not
    # a wait for something to happen (the client does nothing meanwhile).
    client.wait_blocked("poll", nfds=AT_REST_NFDS)
    time.sleep(max(0.0, UNPLUG_S - (time.monotonic() - unplugged)))
    notices_before = len(gui.notices)
    carrier(lab, True)
    back = client.wait_log(REGAINED, start=lost.end(), timeout=10)
    leased, _ = bound(client, start=back.end(), timeout=10)
    assert leased.group(1) == CLIENT_ADDR

    packets = cap.packets()
    requests = [p for p in packets if p["op"] == 1]
    assert without_resends([p["type"] for p in requests]) == [3], requests
    assert len({p["xid"] for p in requests}) == 1, requests
    request = requests[0]
    # The check of a client that may have moved: broadcast, no address of
    # its own yet, the address it holds in option 50 and no server named.
    assert request["dst"] == "255.255.255.255" and request["ciaddr"] == "0.0.0.0"
    assert request["options"].get("requested_addr") == CLIENT_ADDR
    assert "server_id" not in request["options"]
    # One ACK, or one for each copy of the request.
    assert without_resends([p["type"] for p in packets if p["op"] == 2]) == [5]

    log = client.log()[lost.start():]
    assert "removing IP address" not in log and "removing" not in log
    assert lab.addresses() == addresses and lab.routes() == routes
    # The hook hears of the renewed lease, never of a removal.
    lab.wait_hooks_done()
    new_calls = lab.hook_calls()[len(calls):]
    assert new_calls == ["up"], new_calls
    # The GUI hears the same steps as for a renewal: the request, the
    # acknowledgement, acceptance and configuration (and the log lines),
    # each as soon as it has answered the one before.
    wait_until(lambda: 12 in [n[2] for n in gui.notices[notices_before:]], 5,
               "the notice of the configured lease")
    statuses = [n[2] for n in gui.notices[notices_before:]]
    for code in (3, 5, 11, 12):
        assert code in statuses, statuses
    assert 6 not in statuses and 1 not in statuses
    assert any(n[2] == 13 and "carrier regained" in n[3] for n in gui.notices), gui.notices
    gui.close()


def move_to_far_network(lab, client, start):
    """Pulls the cable, moves it to the far bridge, plugs it in; returns the
    match of the "carrier regained" line and the wall time of the plug."""
    carrier(lab, False)
    lost = client.wait_log(LOST, start=start, timeout=10)
    lab.hub("ip link set p-client nomaster; ip link set p-client master br1")
    plugged = time.time()
    carrier(lab, True)
    return client.wait_log(REGAINED, start=lost.end(), timeout=10), plugged


def assert_on_far_network(lab):
    assert lab.addresses() == [f"{FAR_CLIENT}/24"]
    routes = lab.routes()
    assert ("default", FAR_SERVER) in routes, routes
    assert all(not (gw or "").startswith("192.0.2.") and not dst.startswith("192.0.2.")
               for dst, gw in routes), routes


# Both refuse a request for an address of another subnet: dnsmasq as an
# authoritative server ("wrong network"), Kea when it is set authoritative.
FAR_REFUSING = {
    "dnsmasq": ["--router", FAR_SERVER, "--range", FAR_RANGE, "--lease", "600"],
    "kea": ["--router", FAR_SERVER, "--range", f"{FAR_CLIENT} - {FAR_CLIENT}",
            "--subnet", "198.51.100.0/24", "--authoritative", "true", "--valid", "600"],
}


@pytest.mark.parametrize("server", ["dnsmasq", "kea"])
def test_moved_to_a_network_whose_server_refuses_the_old_address(link_lab, server):
    lab = link_lab
    lab.start_server("dnsmasq", *NEAR, "--lease", "600")
    lab.start_server(server, *FAR_REFUSING[server], ns=FAR_NS)
    client = lab.client(*CLIENT, "--timeout", "20")
    _, applied = bound(client)
    cap = lab.capture()
    back, plugged = move_to_far_network(lab, client, applied.end())

    nak = client.wait_log(r"^info, received NAK: (.*)$", start=back.end(), timeout=10)
    # The refusal takes the old configuration away before anything else.
    removed = client.wait_log(rf"^info, removing IP address {CLIENT_ADDR}/24$", start=nak.end(),
                              timeout=5)
    discover = client.wait_log(r"^info, broadcasting for a lease$", start=removed.end(), timeout=5)
    # A failure bound only: the old lease's T1 is 300 s away, so nothing
    # but the carrier's return explains a new lease this soon.
    leased, _ = bound(client, start=discover.end(), timeout=15)
    assert leased.group(1) == FAR_CLIENT
    assert_on_far_network(lab)

    packets = cap.packets()
    after = [p for p in packets if p["time"] >= plugged - 0.05]
    sent = [p["type"] for p in after if p["op"] == 1]
    assert sent[:2] == [3, 1], sent  # the check, then a discovery
    check = next(p for p in after if p["op"] == 1)
    assert check["options"].get("requested_addr") == CLIENT_ADDR
    assert "server_id" not in check["options"]
    acks = [p for p in after if p["op"] == 2 and p["type"] == 5]
    print(f"moved, {server} refuses: carrier to ACK {acks[-1]['time'] - plugged:.2f} s")


def test_moved_to_a_network_whose_server_stays_silent(link_lab):
    lab = link_lab
    lab.start_server("dnsmasq", *NEAR, "--lease", "600")
    # Kea, not authoritative (its own default), ignores a request for an
    # address it knows nothing of, even one from another subnet.
    lab.start_server("kea", "--router", FAR_SERVER, "--range", f"{FAR_CLIENT} - {FAR_CLIENT}",
                     "--subnet", "198.51.100.0/24", "--authoritative", "false",
                     "--valid", "600", ns=FAR_NS)
    client = lab.client(*CLIENT, "--timeout", "20")
    _, applied = bound(client)
    cap = lab.capture()
    back, plugged = move_to_far_network(lab, client, applied.end())

    discover = client.wait_log(r"^info, broadcasting for a lease$", start=back.end(), timeout=15)
    leased, _ = bound(client, start=discover.end(), timeout=25)
    assert leased.group(1) == FAR_CLIENT
    assert_on_far_network(lab)

    log = client.log()[back.end():]
    assert "received NAK" not in log
    # The old configuration stays while the check and the discovery run,
    # and goes only when the new lease replaces it.
    removal = log.find(f"removing IP address {CLIENT_ADDR}/24")
    assert removal > log.find("offered 198.51.100.150"), log
    packets = cap.packets()
    after = [p for p in packets if p["time"] >= plugged - 0.05]
    sent = [p["type"] for p in after if p["op"] == 1]
    first_discover = sent.index(1)
    assert first_discover >= 1 and set(sent[:first_discover]) == {3}, sent
    acks = [p for p in after if p["op"] == 2 and p["type"] == 5]
    print(f"moved, server silent: {first_discover} check requests, "
          f"carrier to ACK {acks[-1]['time'] - plugged:.2f} s")


def test_carrier_back_with_no_server_keeps_the_lease_and_its_timers(link_lab):
    lab = link_lab
    t1 = 24
    lab.start_server("kea", *NEAR, "--valid", "60", "--renew", str(t1), "--rebind", "45")
    cap = lab.capture()
    client = lab.client(*CLIENT, "--timeout", "5")
    _, applied = bound(client)
    addresses, routes = lab.addresses(), lab.routes()
    # Every frame to a server is dropped on the bridge: nobody answers.
    lab.block("udp dport 67 drop")
    carrier(lab, False)
    lost = client.wait_log(LOST, start=applied.end(), timeout=10)
    carrier(lab, True)
    back = client.wait_log(REGAINED, start=lost.end(), timeout=10)
    discover = client.wait_log(r"^info, broadcasting for a lease$", start=back.end(), timeout=15)
    kept = client.wait_log(r"^info, no offer, keeping the lease of 192\.0\.2\.150$",
                           start=discover.end(), timeout=15)
    assert lab.addresses() == addresses and lab.routes() == routes
    lab.unblock()
    renewing = client.wait_log(r"^info, renewing lease of 192\.0\.2\.150$", start=kept.end(),
                               timeout=t1 + 5)
    bound(client, start=renewing.end(), timeout=10)

    log = client.log()[lost.start():]
    for line in ("lost lease", "timed out", "removing", "received NAK"):
        assert line not in log, line
    assert lab.addresses() == addresses and lab.routes() == routes
    packets = cap.packets()
    first_ack = next(p for p in packets if p["op"] == 2 and p["type"] == 5)
    renewal = next(p for p in packets if p["op"] == 1 and p["type"] == 3 and
                   p["ciaddr"] == CLIENT_ADDR)
    # The renewal comes at the old T1, counted from the first lease (up to a
    # twentieth early, the fleet's noise, and a second for the wait's count
    # in whole seconds). A timer started again when the check ended would
    # put it past T1 plus the check and the discovery (4 s and 5 s): the
    # bound is a failure bound.
    since_lease = renewal["time"] - first_ack["time"]
    assert t1 - t1 / 20 - 1 <= since_lease <= t1 + 4, since_lease


def test_no_server_while_rebinding_and_a_carrier_flap_keeps_asking_for_the_lease(link_lab):
    lab = link_lab
    lab.start_server("kea", *NEAR, "--valid", "60", "--renew", "10", "--rebind", "17")
    cap = lab.capture()
    client = lab.client(*CLIENT, "--timeout", "5")
    _, applied = bound(client)
    addresses, routes = lab.addresses(), lab.routes()
    # The server goes quiet before T1: the renewal, then the rebind, go
    # unanswered, and the cable is pulled and put back while rebinding.
    lab.block("udp dport 67 drop")
    rebinding = client.wait_log(r"^err, lost lease, attemping to rebind$", start=applied.end(),
                                timeout=25)
    carrier(lab, False)
    lost = client.wait_log(LOST, start=rebinding.end(), timeout=10)
    carrier(lab, True)
    back = client.wait_log(REGAINED, start=lost.end(), timeout=10)
    kept = client.wait_log(r"^info, no offer, keeping the lease of 192\.0\.2\.150$",
                           start=back.end(), timeout=20)
    # The server answers again: the rebind, back as it was, asks on.
    unblocked = time.time()
    lab.unblock()
    leased, _ = bound(client, start=kept.end(), timeout=15)
    assert leased.group(1) == CLIENT_ADDR

    log = client.log()[rebinding.start():]
    for line in ("lost lease\n", "timed out", "removing", "received NAK", "got subsequent offer"):
        assert line not in log, line
    assert lab.addresses() == addresses and lab.routes() == routes
    packets = cap.packets()
    # The rebind: a broadcast request from the leased address.
    rebind = next(p for p in packets if p["op"] == 1 and p["type"] == 3 and
                  p["ciaddr"] == CLIENT_ADDR and p["dst"] == "255.255.255.255")
    sent = [p for p in packets if p["op"] == 1 and p["time"] >= unblocked]
    assert sent, packets
    assert {(p["type"], p["xid"]) for p in sent} == {(3, rebind["xid"])}, sent


def test_idle_while_bound_nothing_wakes_the_client(link_lab):
    lab = link_lab
    lab.start_server("dnsmasq", *NEAR, "--lease", "600")
    client = lab.client(*CLIENT, "--timeout", "20")
    bound(client)
    # At rest: the hook's run is over (its end is a signal to the client)
    # and the client sleeps in poll until T1, without its packet socket.
    lab.wait_hooks_done()
    asleep = client.wait_blocked("poll", nfds=AT_REST_NFDS)
    assert asleep["timeout_ms"] > 250_000, asleep
    before, cpu_before = wake_ups(client.pid), client.cpu_seconds()
    # Another link on the client side changes state and MTU, and goes: its
    # news is filtered out in the kernel. Every notice of it has been
    # queued by the time `ip` returns, so one meant for the client would
    # now wait in its netlink socket or have woken it.
    lab.sh("ip link add x0 type veth peer name x1 && ip link set x0 up && ip link set x1 up &&"
           " ip link set x1 mtu 1400 && ip link set x1 down && ip link del x0")
    assert netlink_backlog(client.pid) == (0, 0)
    assert client.blocked() == asleep
    assert wake_ups(client.pid) == before
    assert client.cpu_seconds() == cpu_before
    client.signal(signal.SIGTERM)
    assert client.wait() == 0
    assert lab.addresses() == []

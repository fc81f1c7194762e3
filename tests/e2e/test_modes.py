# SPDX-License-Identifier: MIT
"""Run modes: inform, requesting and recalling a stored lease, the
background fork with its pid file, the GUI notice stream, and signals that
come in a storm."""

import signal
import subprocess
import time

import pytest

from varnel_lab import Client, INFO_FILE, wait_until


@pytest.mark.parametrize("preexisting", [True, False], ids=["host-address", "client-address"])
def test_inform_mode_configures_dns_and_keeps_the_hosts_own_address(lab, preexisting):
    lab.start_server("dnsmasq", "--dns", "192.0.2.53", "--domain", "lab.example")
    if preexisting:
        lab.run("ip", "addr", "add", "192.0.2.77/24", "dev", "lab0")
    client = lab.client("--timeout", "10", "--inform", "--request-address", "192.0.2.77",
                        "--apply-dns", "--leasetime", "2")
    client.wait_log(r"broadcasting inform for 192\.0\.2\.77")
    client.wait_bound(r"received approval for 192\.0\.2\.77")
    # The inform is repeated after --leasetime seconds.
    client.wait_log(r"broadcasting inform for 192\.0\.2\.77", count=2, timeout=5)
    # Each approval writes the resolver again, in place here (the lab's
    # /etc/resolv.conf is a bind mount, which a rename cannot replace): a
    # read that meets a rewrite sees it cut, so the file is read until whole.
    wait_until(lambda: "nameserver 192.0.2.53" in lab.read("/etc/resolv.conf").decode(), 5,
               "the lease's name server in /etc/resolv.conf")
    assert lab.addresses() == ["192.0.2.77/24"]
    info = lab.info()
    assert info["IPADDR"] == "192.0.2.77" and "LEASETIME" not in info
    wait_until(lambda: "DHCPINFORM(srv0) 192.0.2.77" in lab.server_log("dnsmasq"), 10,
               "dnsmasq to log the inform")

    client.signal(signal.SIGTERM)
    assert client.wait() == 0
    # An address the host had before the client is left alone; one the
    # client added itself goes with it.
    assert lab.addresses() == (["192.0.2.77/24"] if preexisting else [])


def test_request_mode_asks_for_the_stored_lease(lab):
    lab.start_server("dnsmasq")
    first = lab.client("--timeout", "10", name="first")
    first.wait_bound()
    (address,) = lab.addresses()
    first.signal(signal.SIGTERM)
    first.wait()
    assert lab.addresses() == []

    second = lab.client("--timeout", "10", "--request", name="second")
    ip = address.split("/")[0]
    second.wait_log(r"broadcasting for a lease of " + ip.replace(".", r"\."))
    second.wait_bound()
    assert "DHCP_DISCOVER" not in second.log()
    assert lab.addresses() == [address]
    second.signal(signal.SIGTERM)
    second.wait()


def test_request_mode_without_a_stored_lease_fails_at_once(lab):
    client = lab.client("--timeout", "10", "--request")
    assert client.wait(5) == 1
    assert "lease information file `/var/lib/varnel/varnel-lab0.info' does not exist" in client.log()


def test_last_lease_recalls_the_stored_lease_when_the_server_is_gone(lab):
    lab.start_server("dnsmasq", "--router", "192.0.2.1", "--lease", "600")
    first = lab.client("--timeout", "10", "--apply-gateway", name="first")
    first.wait_bound()
    (address,) = lab.addresses()
    first.signal(signal.SIGTERM)
    first.wait()
    lab.stop_server("dnsmasq")

    second = lab.client("--timeout", "3", "--last-lease", "--apply-gateway", name="second")
    # Its 3 s time-out counts from its own start, which a loaded machine
    # may take a while to reach.
    second.wait_log(r"timed out", timeout=15)
    second.wait_log(r"trying to use old lease in `/var/lib/varnel/varnel-lab0.info'")
    wait_until(lambda: lab.addresses() == [address], 5, "recalled address on lab0")
    assert ("default", "192.0.2.1") in set(lab.routes())
    assert second.alive()
    second.signal(signal.SIGTERM)
    assert second.wait() == 0
    assert lab.addresses() == []


def store_lease(lab, age_s):
    """A stored 600 s lease of 192.0.2.150 taken `age_s` seconds ago; returns
    its start."""
    leasedfrom = int(time.time()) - age_s
    lab.write(INFO_FILE,
              "IPADDR='192.0.2.150'\nNETMASK='255.255.255.0'\nBROADCAST='192.0.2.255'\n"
              f"LEASEDFROM='{leasedfrom}'\nLEASETIME='600'\nRENEWALTIME='300'\nREBINDTIME='525'\n")
    return leasedfrom


def test_last_lease_refuses_an_expired_stored_lease(lab):
    # A lease taken 700 s ago for 600 s: expired 100 s ago.
    store_lease(lab, 700)
    client = lab.client("--timeout", "2", "--last-lease")
    assert client.wait(8) == 1
    out = client.log()
    assert "lease expired 10" in out  # 100 s, or 101 when the second ticked over
    assert lab.addresses() == []


def test_last_lease_ends_a_recalled_lease_at_its_stored_end(lab):
    # A lease taken 590 s ago for 600 s: 10 s left. As a fallback it lasts
    # those 10 s, not a whole lease length from the recall.
    leasedfrom = store_lease(lab, 590)
    client = lab.client("--timeout", "2", "--last-lease")
    client.wait_log(r"trying to use old lease")
    wait_until(lambda: lab.addresses() == ["192.0.2.150/24"], 5, "recalled address on lab0")
    # Gone by the stored end plus one unanswered rebind (the 2 s timeout)
    # and a margin for a loaded machine.
    wait_until(lambda: lab.addresses() == [], leasedfrom + 600 + 2 + 8 - time.time(),
               "address removed at the stored lease's end")
    client.wait_log(r"lost lease")
    client.signal(signal.SIGTERM)
    client.wait()


def test_background_fork_writes_child_pid_and_foreground_returns_0(lab):
    lab.start_server("dnsmasq")
    pidfile = "/run/varnel-lab0.pid"
    client = lab.client("--timeout", "10", "--background", "--pidfile", pidfile)
    # Longer than the client's own time-out, which would end it with 1.
    assert client.wait(20) == 0
    assert "forking to background" in client.log()
    child = int(lab.read(pidfile))
    assert child != client.ns_pid
    assert lab.run("kill", "-0", str(child), check=False).returncode == 0
    (address,) = lab.addresses()

    # The child is the client now: it keeps the lease and, when stopped,
    # removes its pid file. A forked client keeps its configuration
    # unless told otherwise: here SIGTERM to the child removes it.
    lab.run("kill", "-TERM", str(child))
    wait_until(lambda: not lab.exists(pidfile), 5, "pid file removed by the child")
    wait_until(lambda: lab.run("kill", "-0", str(child), check=False).returncode != 0, 5,
               "child exit")
    assert lab.addresses() == []


def test_notice_stream_of_one_whole_lease(lab):
    lab.start_server("dnsmasq")
    monitor = lab.monitor()
    client = lab.client("--timeout", "10", "--socket", "/run/gui.sock", "--label", "gui0")
    client.wait_bound()
    client.signal(signal.SIGHUP)
    assert client.wait() == 0
    # The end of the run does not wait long for the last answers: the
    # monitor may take in the release's notice after the client is gone.
    wait_until(lambda: 7 in monitor.statuses(), 10, "the release's notice")
    notices = monitor.notices()
    assert notices and all(n[0] == "gui0" for n in notices)
    protocol = [(status, text) for _, _, status, text in notices if status != 13]
    assert protocol == [
        (1, "send discover\n"), (2, "\n"), (3, "send request\n"), (5, "\n"),
        (11, "\n"), (12, "\n"), (7, "send release\n"),
    ]
    logs = [text for _, _, status, text in notices if status == 13]
    assert any(t.startswith("leased 192.0.2.") and t.endswith("\n\n") for t in logs)
    assert "received SIGHUP, releasing lease\n\n" in logs


def test_signal_storm_still_stops_the_client(lab):
    lab.start_server("dnsmasq", "--lease", "600")
    client = lab.client("--timeout", "10")
    client.wait_bound()
    # Seven signals before the client can act on one: six renewals and a
    # stop. However the queue overflows, the stop must not be lost.
    lab.run("sh", "-c", f"for i in 1 2 3 4 5 6; do kill -ALRM {client.ns_pid}; done; "
            f"kill -TERM {client.ns_pid}")
    assert client.wait(15) == 0
    out = client.log()
    assert "received SIGTERM, stopping" in out
    assert lab.addresses() == []


GARBAGE_SERVER = r"""
from scapy.all import BOOTP, DHCP, IP, UDP, Ether, Raw, sendp, sniff
import sys
request = sniff(iface="srv0", count=1, timeout=10,
                lfilter=lambda p: BOOTP in p and p[BOOTP].op == 1,
                started_callback=lambda: print("ready", flush=True))
if not request:
    sys.exit(1)
xid = request[0][BOOTP].xid
base = (Ether(dst="02:00:00:00:00:10", src="02:00:00:00:00:01") /
        IP(src="192.0.2.1", dst="255.255.255.255") / UDP(sport=67, dport=68))
cookie = b"\x63\x82\x53\x63"
sendp([
    # someone else's transaction
    base / BOOTP(op=2, xid=xid ^ 1, yiaddr="192.0.2.9") / DHCP(options=[("message-type", "ack"), "end"]),
    # ours, but a plain BOOTP reply without a message type
    base / BOOTP(op=2, xid=xid, yiaddr="192.0.2.9") / Raw(cookie + b"\xff"),
    # ours, with a zero-length option
    base / BOOTP(op=2, xid=xid, yiaddr="192.0.2.9") / Raw(cookie + b"\x35\x01\x05\x01\x00\xff"),
    # ours, with an option whose data would run past the options area
    base / BOOTP(op=2, xid=xid, yiaddr="192.0.2.9") /
        Raw(cookie + b"\x35\x01\x05" + b"\x00" * 1207 + b"\x03\x0a\x00\x00"),
] * 3, iface="srv0", verbose=False)
print("sent", flush=True)
"""


def test_foreign_and_garbage_replies_do_not_end_the_run(lab):
    lab.start_server("dnsmasq", "--lease", "600")
    client = lab.client("--timeout", "10")
    client.wait_bound()
    (address,) = lab.addresses()
    # Only our garbage answers the renewal.
    lab.stop_server("dnsmasq")
    sender = lab.popen("/usr/bin/python3", "-c", GARBAGE_SERVER, ns="srv", stdout=subprocess.PIPE)
    assert sender.stdout.readline().strip() == b"ready"
    client.signal(signal.SIGALRM)  # a renewal: the client listens again
    assert sender.wait(15) == 0
    client.wait_log(r"ignoring packet with xid 0x[0-9a-f]+ as it's not ours")
    last = client.wait_log(r"failed to parse packet", count=9)
    out = client.log()
    assert "option 1 has zero length" in out and "dhcp option exceeds message length" in out
    # Having dropped the last of them, the client waits for a reply again.
    client.wait_log(Client.APPLIED, start=last.end())
    assert client.alive()
    assert lab.addresses() == [address]
    client.signal(signal.SIGTERM)
    assert client.wait() == 0


def test_arp_conflict_declines_the_address_and_waits(lab):
    # Another host already uses the address the server hands out.
    lab.start_server("dnsmasq", "--host", "02:00:00:00:00:10,192.0.2.60")
    lab.addns("squat", "192.0.2.60/24")
    monitor = lab.monitor()
    client = lab.client("--timeout", "10", "--arp-check", "--socket", "/run/gui.sock")
    client.wait_log(r"ARPOP_REPLY received from 192\.0\.2\.60")
    client.wait_log(r"sleeping for 10 seconds")
    wait_until(lambda: "DHCPDECLINE(srv0) 192.0.2.60" in lab.server_log("dnsmasq"), 5,
               "the server to see the decline")
    assert lab.addresses() == []
    # A signal cuts the pause short.
    client.signal(signal.SIGTERM)
    assert client.wait(3) == 0
    statuses = [s for s in monitor.statuses() if s != 13]
    assert statuses[:6] == [1, 2, 3, 5, 10, 4]
    assert 11 not in statuses


def test_link_local_fallback_when_no_server_answers(lab):
    client = lab.client("--timeout", "2", "--ipv4ll")
    client.wait_log(r"probing for an IPV4LL address", timeout=15)
    client.wait_log(r"using IPV4LL address 169\.254\.", timeout=5)
    (address,) = wait_until(lambda: lab.addresses(), 3, "link-local address")
    assert address.startswith("169.254.") and address.endswith("/16")
    assert client.alive()
    client.signal(signal.SIGTERM)
    assert client.wait() == 0
    assert lab.addresses() == []


def test_inform_for_the_stored_lease_on_an_address_the_host_has(lab):
    lab.start_server("dnsmasq", "--dns", "192.0.2.53")
    first = lab.client("--timeout", "10", name="first")
    first.wait_bound()
    (address,) = lab.addresses()
    first.signal(signal.SIGTERM)
    first.wait()
    # The host keeps using the address by itself.
    lab.run("ip", "addr", "add", address, "dev", "lab0")
    ip = address.split("/")[0]

    client = lab.client("--timeout", "10", "--inform", "--apply-dns", name="inform")
    client.wait_log(r"broadcasting inform for " + ip.replace(".", r"\."))
    client.wait_bound(r"received approval for " + ip.replace(".", r"\."))
    assert "nameserver 192.0.2.53" in lab.read("/etc/resolv.conf").decode()
    assert lab.addresses() == [address]
    client.signal(signal.SIGTERM)
    assert client.wait() == 0
    assert lab.addresses() == [address]

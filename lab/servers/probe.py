#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Lab probe: one DISCOVER/OFFER/REQUEST/ACK exchange with scapy, printing
the options of each reply, to check what a lab server really sends before a
test relies on it. Run on the client side of the lab:
    lab/lab run DIR /usr/bin/python3 lab/servers/probe.py [IFACE] [--mac MAC]
"""
import argparse
import random
import sys

from scapy.all import BOOTP, DHCP, IP, UDP, Ether, conf, get_if_hwaddr, sendp, sniff  # noqa: E402

PRL = [1, 3, 6, 12, 15, 26, 28, 51, 54, 58, 59, 119, 121, 249]


def show(reply):
    if reply is None:
        print("  (no reply)")
        return None
    opts = {}
    for o in reply[DHCP].options:
        if isinstance(o, tuple):
            opts[o[0]] = o[1:] if len(o) > 2 else o[1]
    print(f"  yiaddr={reply[BOOTP].yiaddr} siaddr={reply[BOOTP].siaddr} dst={reply[IP].dst}")
    for k, v in opts.items():
        print(f"  {k}: {v!r}")
    return opts


def exchange(iface, packet, match):
    got = sniff(iface=iface, count=1, timeout=5, lfilter=match,
                started_callback=lambda: sendp(packet, iface=iface, verbose=0))
    return got[0] if got else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("iface", nargs="?", default="lab0")
    ap.add_argument("--mac")
    a = ap.parse_args()
    conf.checkIPaddr = False
    mac = a.mac or get_if_hwaddr(a.iface)
    raw = bytes.fromhex(mac.replace(":", ""))
    xid = random.randrange(1 << 32)
    base = Ether(dst="ff:ff:ff:ff:ff:ff", src=mac) / IP(src="0.0.0.0", dst="255.255.255.255") / UDP(sport=68, dport=67)
    disc = base / BOOTP(chaddr=raw, xid=xid) / DHCP(options=[("message-type", "discover"), ("param_req_list", PRL), "end"])
    print("OFFER")
    reply = lambda p: BOOTP in p and p[BOOTP].op == 2 and p[BOOTP].xid == xid  # noqa: E731
    offer = exchange(a.iface, disc, reply)
    opts = show(offer)
    if opts is None:
        return 1
    req = base / BOOTP(chaddr=raw, xid=xid) / DHCP(options=[
        ("message-type", "request"), ("requested_addr", offer[BOOTP].yiaddr),
        ("server_id", opts.get("server_id")), ("param_req_list", PRL), "end"])
    print("ACK")
    ack = exchange(a.iface, req, reply)
    return 0 if show(ack) is not None else 1


if __name__ == "__main__":
    sys.exit(main())

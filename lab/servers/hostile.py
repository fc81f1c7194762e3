#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""hostile: a DHCP server for the lab that answers with crafted frames.

It reads the client's real DISCOVER, REQUEST and INFORM from a packet socket on
its interface (plain bytes: scapy's dissectors would choke on the very frames
this server sends) and answers each with the bad frames of the current case (built byte by byte and
sent on a packet socket, so checksums, lengths and option encodings can be wrong),
followed by a well-formed reply, so a client that drops the bad frame can
still bind. Cases come from CASES below; the current one is read from a case
file before every answer, so one server serves a whole suite.

The good lease: ADDR (default 192.0.2.150), mask 255.255.255.0, router and
DNS server as given, lease time LEASE. Bad frames that must be dropped carry
the address BAD_ADDR (192.0.2.66), so a client that took one is caught by the
address it asks for or configures. Every message received is logged as one
JSON line (type, xid, requested address, ciaddr, case) to --log.

    hostile.py --iface srv0 --case-file FILE --log FILE --ready FILE
               [--addr A] [--server A] [--router A] [--dns A] [--lease N]
    hostile.py --list        prints the case table
Run it with Debian's /usr/bin/python3 (python3-scapy).
"""
import argparse
import json
import os
import socket
import struct
import sys
import time

from scapy.all import IP, UDP, Ether, Raw, conf, get_if_hwaddr  # noqa: E402

BAD_ADDR = "192.0.2.66"
MAGIC = b"\x63\x82\x53\x63"
OPTIONS_AREA = 1214  # the client's options area; a message may carry more


def ip4(text):
    return socket.inet_aton(text)


def opt(code, data):
    data = data if isinstance(data, bytes) else bytes(data)
    assert len(data) < 256
    return bytes([code, len(data)]) + data


def u32(n):
    return struct.pack("!I", n)


def bootp(xid, chaddr, yiaddr, options, sname=b"", file=b"", ciaddr="0.0.0.0", flags=0):
    """A BOOTREPLY: fixed part, cookie, then the option bytes as given."""
    return (struct.pack("!BBBBIHH", 2, 1, 6, 0, xid, 0, flags)
            + ip4(ciaddr) + ip4(yiaddr) + ip4("0.0.0.0") + ip4("0.0.0.0")
            + chaddr.ljust(16, b"\0")[:16]
            + sname.ljust(64, b"\0")[:64] + file.ljust(128, b"\0")[:128]
            + MAGIC + options)


class Lease:
    def __init__(self, args):
        self.addr, self.server = args.addr, args.server
        self.router, self.dns, self.lease = args.router, args.dns, args.lease

    def options(self, mtype, address=True):
        """The good options, in the order a plain server sends them."""
        out = opt(53, [mtype]) + opt(54, ip4(self.server))
        if address:
            out += opt(51, u32(self.lease)) + opt(1, ip4("255.255.255.0"))
        out += opt(3, ip4(self.router)) + opt(6, ip4(self.dns))
        return out


# ---------------------------------------------------------------------------
# The cases. Each builder gets the request context and returns the list of
# bad frames (bytes) to send before the good reply. `stage` says which of
# the client's messages it answers: "offer" (DISCOVER), "ack" (REQUEST), or
# "both". `expect` tells the tests what a sound client does with it:
#   "drop"   - the whole reply is thrown away (carries BAD_ADDR)
#   "accept" - the reply is taken, its bad parts ignored or kept as bytes
#   "either" - the reply holds the good lease: dropping or taking it are
#              both sound
# and `texts` the lease-file values (KEY -> exact bytes) a shell that
# sources the file must see, when the case sets texts.


class Ctx:
    def __init__(self, lease, xid, chaddr, mac_src, mac_dst, mtype, count=1):
        self.lease, self.xid, self.chaddr = lease, xid, chaddr
        self.mac_src, self.mac_dst, self.mtype = mac_src, mac_dst, mtype
        # How many messages of this kind the current case has answered,
        # this one included; a builder that sets skip_good sends its frames
        # without the good reply after them.
        self.count, self.skip_good = count, False

    def frame(self, payload, ip_kw=None, udp_kw=None, dport=68):
        f = (Ether(src=self.mac_src, dst=self.mac_dst)
             / IP(src=self.lease.server, dst="255.255.255.255", **(ip_kw or {}))
             / UDP(sport=67, dport=dport, **(udp_kw or {})) / Raw(payload))
        return bytes(f)

    def reply(self, options, yiaddr=None, **kw):
        return bootp(self.xid, self.chaddr, yiaddr or self.lease.addr, options, **kw)

    def good_options(self, address=True):
        return self.lease.options(self.mtype, address)

    def bad_options(self):
        """Options of a reply that must be dropped: same server, BAD_ADDR."""
        return self.lease.options(self.mtype)


END = b"\xff"


def c_zero_length(c):
    body = c.bad_options() + b"\x0c\x00" + opt(15, b"zero.example") + END
    return [c.frame(c.reply(body, BAD_ADDR))]


def c_overrun_area(c):
    # An option that starts inside the client's options area and ends past
    # it; the frame itself is long enough to hold it (MTU 1500).
    body = c.bad_options()
    body += b"\x00" * (1000 - len(body))
    body += bytes([43, 230]) + b"A" * 230
    return [c.frame(c.reply(body, BAD_ADDR))]


def c_overrun_packet_stale(c):
    # First a long frame of another transaction full of "STALE", then the
    # real reply, whose last option claims more bytes than the frame holds:
    # whatever the client reads past the frame must not be the old bytes.
    stale = opt(53, [c.mtype]) + b"".join(opt(15, b"STALE" * 50) for _ in range(4)) + END
    first = c.frame(bootp(c.xid ^ 0x01010101, c.chaddr, BAD_ADDR, stale))
    body = c.good_options() + bytes([15, 200]) + b"short.example"
    return [first, c.frame(c.reply(body))]


def c_bad_ip_checksum(c):
    f = bytearray(c.frame(c.reply(c.bad_options() + END, BAD_ADDR)))
    f[14 + 10] ^= 0x5A
    return [bytes(f)]


def c_bad_udp_checksum(c):
    f = bytearray(c.frame(c.reply(c.bad_options() + END, BAD_ADDR)))
    f[14 + 20 + 6] ^= 0x5A
    if f[14 + 20 + 6] == 0 and f[14 + 20 + 7] == 0:
        f[14 + 20 + 7] = 1
    return [bytes(f)]


def c_truncated_ip(c):
    # The IP header claims 200 bytes more than the frame carries.
    payload = c.reply(c.bad_options() + END, BAD_ADDR)
    return [c.frame(payload, ip_kw={"len": 20 + 8 + len(payload) + 200})]


def c_truncated_udp(c):
    # The UDP header claims 64 bytes more than the IP datagram holds, with
    # no checksum to check. The payload is the good lease itself: a client
    # may drop the frame or take the message it does hold, but must not
    # read past it.
    payload = c.reply(c.good_options() + END)
    return [c.frame(payload, udp_kw={"len": 8 + len(payload) + 64, "chksum": 0})]


def c_cut_frame(c):
    # A well-framed datagram cut short inside the fixed BOOTP part.
    payload = c.reply(c.bad_options() + END, BAD_ADDR)[:120]
    return [c.frame(payload)]


def c_foreign_xid(c):
    return [c.frame(bootp(c.xid ^ 0x5A5A5A5A, c.chaddr, BAD_ADDR, c.bad_options() + END))]


def c_wrong_port(c):
    return [c.frame(c.reply(c.bad_options() + END, BAD_ADDR), dport=69)]


def c_overload_garbage(c):
    # Option 52 says file and sname hold options; file holds an option that
    # runs past its 128 bytes, sname bytes that are no options at all.
    file = b"\x00" * 100 + bytes([12, 60]) + b"G" * 26
    sname = bytes(range(1, 64))
    body = c.bad_options() + opt(52, [3]) + END
    return [c.frame(c.reply(body, BAD_ADDR, sname=sname, file=file))]


def c_csr_bad_prefix(c):
    routes = bytes([24, 10, 1, 2, 192, 0, 2, 1, 33, 10, 1, 2, 3, 4, 192, 0, 2, 1])
    return [c.frame(c.reply(c.good_options() + opt(121, routes) + END))]


def c_csr_truncated(c):
    routes = bytes([24, 10, 1, 2, 192, 0, 2, 1, 24, 10, 9])
    return [c.frame(c.reply(c.good_options() + opt(121, routes) + END))]


def c_search_loop(c):
    # A name whose pointer points at itself, and one that points back at
    # its own first label: both loop for ever unless the walk is bounded.
    return [c.frame(c.reply(c.good_options() + opt(119, b"\x04loop\xc0\x00") + END))]


def c_search_forward(c):
    # Pointers forward (allowed by the bound check, not by the format), one
    # past the end of the data, and one into the middle of a label.
    data = b"\xc0\x03\x00\x03fwd\x00\xc0\x7f\x03abc\xc0\x0b"
    return [c.frame(c.reply(c.good_options() + opt(119, data) + END))]


def c_huge_option_count(c):
    # 350 unknown options of one byte each, then the end.
    filler = b"".join(bytes([224 + (i % 30), 1, i & 0xFF]) for i in range(350))
    return [c.frame(c.reply(c.good_options() + filler + END))]


HOSTILE_HOST = b"h$(touch /var/tmp/pwned-host)`touch /var/tmp/pwned-tick`;x|y&z'q\"r\\\tlf\nend"
HOSTILE_DOMAIN = b"d'$(touch /var/tmp/pwned-dom)'.example\nnameserver 6.6.6.6\n"
HOSTILE_SEARCH_LABEL = b"s\nnameserver 6.6.6.6\nx'$(touch /var/tmp/pwned-search)"
HOSTILE_ROOT = b"/r'\"; touch /var/tmp/pwned-root; echo '\x01\x7f\xe9"
HOSTILE_SNAME = b"n'$(touch /var/tmp/pwned-sname)'\n\"x\""


def c_metachar_texts(c):
    search = bytes([len(HOSTILE_SEARCH_LABEL)]) + HOSTILE_SEARCH_LABEL + b"\x07example\x00"
    body = (c.good_options() + opt(12, HOSTILE_HOST) + opt(15, HOSTILE_DOMAIN)
            + opt(17, HOSTILE_ROOT) + opt(119, search) + END)
    return [c.frame(c.reply(body, sname=HOSTILE_SNAME))]


def c_metachar_domain(c):
    # A domain but no search list: the domain becomes the resolver's search
    # line, newline and all, unless the client keeps it out.
    body = c.good_options() + opt(15, HOSTILE_DOMAIN) + END
    return [c.frame(c.reply(body))]


def c_overload_texts(c):
    # A valid overload: the host name travels in the file field, and sname,
    # not flagged, is plain text with quotes and a newline.
    file = opt(12, HOSTILE_HOST) + END
    body = c.good_options() + opt(52, [1]) + END
    return [c.frame(c.reply(body, sname=HOSTILE_SNAME, file=file))]


def c_none(c):
    return []


def stored(text):
    """The bytes the lease file stores for a server text: control bytes
    (below 0x20, and 0x7f) as '?'."""
    return bytes(b"?"[0] if b < 0x20 or b == 0x7F else b for b in text)


# Targeted cases: each has its own test in tests/interop/test_hostile.py,
# which asserts what the host shows afterwards.

INJECT_DOMAIN = b"lab.example\nIPADDR=10.66.66.66\nGATEWAYS=10.66.0.1\nDNSSERVERS=6.6.6.6"


def c_inject_lease_file(c):
    # Line breaks that, stored raw, would become lines of the lease file
    # that a recall applies; a quote that, escaped but never unescaped,
    # would grow on every write and read.
    body = c.good_options() + opt(15, INJECT_DOMAIN) + opt(12, b"o'neil") + END
    return [c.frame(c.reply(body, sname=b"srv\nDHCPSID='6.6.6.6'"))]


def hostname_case(name):
    def build(c):
        return [c.frame(c.reply(c.good_options() + opt(12, name) + END))]
    return build


def c_router_zero(c):
    # A second option 3 replaces the first: the only router is 0.0.0.0.
    return [c.frame(c.reply(c.good_options() + opt(3, ip4("0.0.0.0")) + END))]


def c_csr_half_defaults(c):
    # 0.0.0.0/1 and 128.0.0.0/1 cover everything, yet are no default routes.
    routes = (bytes([1, 0]) + ip4(c.lease.router) + bytes([1, 128]) + ip4(c.lease.router)
              + bytes([0]) + ip4(c.lease.router))
    return [c.frame(c.reply(c.good_options() + opt(121, routes) + END))]


def c_static_zero_dest(c):
    # Option 33 to 0.0.0.0 is a route to 0.0.0.0/8 (its class netmask).
    body = c.good_options() + opt(33, ip4("0.0.0.0") + ip4(c.lease.router)) + END
    return [c.frame(c.reply(body))]


FORGED = b"lab0;3;12;FORGED: gateway changed"


def c_forged_server_name(c):
    return [c.frame(c.reply(c.good_options() + END, sname=b"x\n" + FORGED))]


def c_forged_nak(c):
    # The first REQUEST of the case gets a NAK whose message forges a
    # notice line; the exchange that follows gets the good lease.
    if c.count > 1:
        return []
    c.skip_good = True
    body = opt(53, [6]) + opt(54, ip4(c.lease.server)) + opt(56, b"no\n" + FORGED) + END
    return [c.frame(bootp(c.xid, c.chaddr, "0.0.0.0", body))]


def c_short_lease(c):
    # The good lease for 30 s (T1 15 s, T2 26 s by default).
    body = (opt(53, [c.mtype]) + opt(54, ip4(c.lease.server)) + opt(51, u32(30))
            + opt(1, ip4("255.255.255.0")) + opt(3, ip4(c.lease.router)) + opt(6, ip4(c.lease.dns)) + END)
    c.skip_good = True
    return [c.frame(c.reply(body))]


def c_forged_c1_server_name(c):
    # A terminal's CSI as U+009B and as a lone byte, and the Unicode line
    # separator, around a forged notice line.
    sname = b"x\xc2\x9b2J\xe2\x80\xa8" + FORGED + b"\x9b"
    return [c.frame(c.reply(c.good_options() + END, sname=sname))]


def c_router_impossible(c):
    # Routers no packet can go through, then the real one: our own
    # address and the subnet's network address.
    routers = ip4(c.lease.addr) + ip4("192.0.2.0") + ip4(c.lease.router)
    c.skip_good = True
    return [c.frame(c.reply(c.good_options() + opt(3, routers) + END))]


# Beyond the router: addresses the server's namespace holds on its loopback,
# so a client reaches them only through its routes via the router.
BEYOND_DEFAULT = "198.51.100.1"
BEYOND_CLASSLESS = "203.0.113.1"


def host_lease_options(c, classless=None):
    """The good lease with netmask 255.255.255.255: the router is outside
    the client's subnet, as on cloud networks. `classless`: the option 121
    destination (width and significant bytes) of a route via the router,
    besides the default route."""
    out = opt(53, [c.mtype]) + opt(54, ip4(c.lease.server)) + opt(51, u32(c.lease.lease))
    out += opt(1, ip4("255.255.255.255")) + opt(3, ip4(c.lease.router))
    if classless:
        routes = classless + ip4(c.lease.router) + bytes([0]) + ip4(c.lease.router)
        out += opt(121, routes)
    return out + opt(6, ip4(c.lease.dns)) + END


def c_host_lease(c):
    c.skip_good = True
    return [c.frame(c.reply(host_lease_options(c)))]


def c_host_lease_classless(c):
    c.skip_good = True
    return [c.frame(c.reply(host_lease_options(c, classless=bytes([24, 203, 0, 113]))))]


def c_host_lease_host_route(c):
    # A host route via the router: it must go through the router, not out
    # on the link.
    c.skip_good = True
    return [c.frame(c.reply(host_lease_options(c, classless=bytes([32]) + ip4(BEYOND_CLASSLESS))))]


def c_silent(c):
    return None


# Lease times, addresses and replies that steer the client's state machine.
OTHER_SERVER = "192.0.2.9"
SHORT_LEASE = 20  # T1 10 s: a renewal within a test


def reply_options(c, mtype, server=None, times=(), address=True):
    """Options of a reply of type `mtype` from `server` (default: ours);
    `times` are (code, seconds) pairs for options 51, 58, 59."""
    out = opt(53, [mtype]) + opt(54, ip4(server or c.lease.server))
    if address:
        out += b"".join(opt(code, u32(n)) for code, n in times) + opt(1, ip4("255.255.255.0"))
    return out + opt(3, ip4(c.lease.router)) + opt(6, ip4(c.lease.dns)) + END


def c_lease_t1_wraps(c):
    # T1 of 2^31 s does not fit a signed timer: a client that lets it wrap
    # renews at once, again and again.
    times = ((51, 0xFFFFFFFE), (58, 0x80000000), (59, 0xF0000000))
    c.skip_good = True
    return [c.frame(c.reply(reply_options(c, 5, times=times)))]


def c_lease_one_second(c):
    c.skip_good = True
    return [c.frame(c.reply(reply_options(c, 5, times=((51, 1),))))]


# Addresses no server may hand out on 192.0.2.0/24 with server 192.0.2.1.
UNUSABLE_ADDRS = ["0.0.0.0", "0.1.2.3", "127.0.0.5", "169.254.7.7", "224.0.0.5", "240.0.0.5",
                  "255.255.255.255", "192.0.2.255", "192.0.2.0", "192.0.2.1"]


def c_yiaddr_unusable_offers(c):
    # One offer of each before the good one: the client takes none of them.
    return [c.frame(c.reply(reply_options(c, 2, times=((51, 600),)), a)) for a in UNUSABLE_ADDRS]


def c_yiaddr_unusable_ack(addr):
    def build(c):
        c.skip_good = True
        return [c.frame(c.reply(reply_options(c, 5, times=((51, 600),)), addr))]
    return build


def c_ack_to_discover(c):
    # An acknowledgement straight back to a DISCOVER: no request was made.
    return [c.frame(c.reply(reply_options(c, 5, times=((51, 600),)), BAD_ADDR))]


def c_foreign_answers(c):
    # Every request (selecting and renewing) first hears another host on
    # the link answer with our xid: an ACK and a NAK naming another server,
    # an offer; then our server's short lease, so the client renews soon.
    ack = reply_options(c, 5, server=OTHER_SERVER, times=((51, 600),))
    nak = opt(53, [6]) + opt(54, ip4(OTHER_SERVER)) + opt(56, b"forged") + END
    offer = reply_options(c, 2, times=((51, 600),))
    good = reply_options(c, 5, times=((51, SHORT_LEASE),))
    c.skip_good = True
    return [c.frame(c.reply(ack, BAD_ADDR)), c.frame(c.reply(nak, "0.0.0.0")),
            c.frame(c.reply(offer, BAD_ADDR)), c.frame(c.reply(good))]


CASES = {
    # name: (stage, expect, builder, texts)
    "none": ("both", "accept", c_none, {}),
    "zero_length": ("both", "drop", c_zero_length, {}),
    "overrun_area": ("both", "drop", c_overrun_area, {}),
    "overrun_packet_stale": ("ack", "accept", c_overrun_packet_stale, {}),
    "bad_ip_checksum": ("both", "drop", c_bad_ip_checksum, {}),
    "bad_udp_checksum": ("both", "drop", c_bad_udp_checksum, {}),
    "truncated_ip": ("both", "drop", c_truncated_ip, {}),
    "truncated_udp": ("both", "either", c_truncated_udp, {}),
    "cut_frame": ("both", "drop", c_cut_frame, {}),
    "foreign_xid": ("both", "drop", c_foreign_xid, {}),
    "wrong_port": ("both", "drop", c_wrong_port, {}),
    "overload_garbage": ("both", "drop", c_overload_garbage, {}),
    "csr_bad_prefix": ("ack", "accept", c_csr_bad_prefix, {}),
    "csr_truncated": ("ack", "accept", c_csr_truncated, {}),
    "search_loop": ("ack", "accept", c_search_loop, {}),
    "search_forward": ("ack", "accept", c_search_forward, {}),
    "huge_option_count": ("ack", "accept", c_huge_option_count, {}),
    "metachar_texts": ("ack", "accept", c_metachar_texts, {
        "HOSTNAME": HOSTILE_HOST, "DNSDOMAIN": HOSTILE_DOMAIN,
        "DNSSEARCH": HOSTILE_SEARCH_LABEL + b".example", "ROOTPATH": HOSTILE_ROOT,
        "DHCPSNAME": HOSTILE_SNAME}),
    "metachar_domain": ("ack", "accept", c_metachar_domain, {"DNSDOMAIN": HOSTILE_DOMAIN}),
    "overload_texts": ("ack", "accept", c_overload_texts, {"HOSTNAME": HOSTILE_HOST,
                                                           "DHCPSNAME": HOSTILE_SNAME}),
}

# Host names offered in option 12, and the host name a client that takes
# names from the lease (--hostname-mode 1) must show afterwards; None: the
# name is refused and the host name stays as it was.
HOSTNAMES = {
    "hostname_valid": (b"good-host.lab.example", "good-host.lab.example"),
    "hostname_metachar": (b"$(id>/x);|&<>*'\"", None),
    "hostname_high_bytes": (b"caf\xe9", None),
    "hostname_slash": (b"a/b", None),
    "hostname_newline": (b"a\nb", None),
    "hostname_empty_label": (b"a..b", None),
    "hostname_long_label": (b"a" * 64, None),
    # A leading dash is an option to whatever the name is passed on to.
    "hostname_dash": (b"-rf", None),
    "hostname_double_dash": (b"--help", None),
    "hostname_trailing_dash": (b"trailing-", None),
    "hostname_label_dash": (b"x.-y", None),
    "hostname_address": (b"10.0.0.1", None),
}

TARGETED = {
    "inject_lease_file": ("ack", "accept", c_inject_lease_file,
                          {"DNSDOMAIN": INJECT_DOMAIN, "HOSTNAME": b"o'neil",
                           "DHCPSNAME": b"srv\nDHCPSID='6.6.6.6'"}),
    "router_zero": ("ack", "accept", c_router_zero, {}),
    "csr_half_defaults": ("ack", "accept", c_csr_half_defaults, {}),
    "static_zero_dest": ("ack", "accept", c_static_zero_dest, {}),
    "forged_server_name": ("offer", "accept", c_forged_server_name, {}),
    "forged_nak": ("ack", "accept", c_forged_nak, {}),
    "forged_c1_server_name": ("offer", "accept", c_forged_c1_server_name, {}),
    "router_impossible": ("ack", "accept", c_router_impossible, {}),
    "host_lease": ("both", "accept", c_host_lease, {}),
    "host_lease_classless": ("both", "accept", c_host_lease_classless, {}),
    "host_lease_host_route": ("both", "accept", c_host_lease_host_route, {}),
    "short_lease": ("both", "accept", c_short_lease, {}),
    "silent": ("both", "drop", c_silent, {}),
    # The state machine's cases. "timers": binds a lease with crafted times;
    # "decline": the acknowledged address is unusable and must be declined;
    # "foreign": replies from another host that knows the xid.
    "lease_t1_wraps": ("ack", "timers", c_lease_t1_wraps, {}),
    "lease_one_second": ("ack", "timers", c_lease_one_second, {}),
    "yiaddr_unusable_offers": ("offer", "drop", c_yiaddr_unusable_offers, {}),
    "yiaddr_zero_ack": ("ack", "decline", c_yiaddr_unusable_ack("0.0.0.0"), {}),
    "yiaddr_loopback_ack": ("ack", "decline", c_yiaddr_unusable_ack("127.0.0.5"), {}),
    "yiaddr_multicast_ack": ("ack", "decline", c_yiaddr_unusable_ack("224.0.0.5"), {}),
    "yiaddr_reserved_ack": ("ack", "decline", c_yiaddr_unusable_ack("240.0.0.5"), {}),
    "yiaddr_all_ones_ack": ("ack", "decline", c_yiaddr_unusable_ack("255.255.255.255"), {}),
    "yiaddr_broadcast_ack": ("ack", "decline", c_yiaddr_unusable_ack("192.0.2.255"), {}),
    "yiaddr_server_ack": ("ack", "decline", c_yiaddr_unusable_ack("192.0.2.1"), {}),
    "yiaddr_this_network_ack": ("ack", "decline", c_yiaddr_unusable_ack("0.1.2.3"), {}),
    "yiaddr_link_local_ack": ("ack", "decline", c_yiaddr_unusable_ack("169.254.7.7"), {}),
    "ack_to_discover": ("offer", "drop", c_ack_to_discover, {}),
    "foreign_answers": ("ack", "foreign", c_foreign_answers, {}),
    # The offer is answered, the request never.
    "offer_only": ("ack", "drop", c_silent, {}),
}
TARGETED.update({name: ("ack", "accept", hostname_case(offered), {})
                 for name, (offered, _) in HOSTNAMES.items()})
# Every case the server serves.
ALL_CASES = {**CASES, **TARGETED}


def case_table():
    """The table as JSON-friendly data, for the tests. `texts` are the bytes
    the lease file stores (and a shell sourcing it sees): control bytes as
    '?'. `targeted` cases have tests of their own; `hostname` is the host
    name a hostname case leaves (null: unchanged)."""
    table = {}
    for name, (s, e, _, t) in ALL_CASES.items():
        table[name] = {"stage": s, "expect": e, "targeted": name in TARGETED,
                       "texts": {k: stored(v).hex() for k, v in t.items()}}
        if name in HOSTNAMES:
            table[name]["hostname"] = HOSTNAMES[name][1]
    return table


# ---------------------------------------------------------------------------


def parse_request(payload):
    """(type, xid, chaddr, ciaddr, requested) of a client message, or None."""
    if len(payload) < 240 or payload[0] != 1 or payload[236:240] != MAGIC:
        return None
    xid = struct.unpack("!I", payload[4:8])[0]
    chaddr = payload[28:28 + payload[2]] if payload[2] <= 16 else payload[28:34]
    ciaddr = socket.inet_ntoa(payload[12:16])
    mtype, requested, i = None, None, 240
    while i < len(payload):
        code = payload[i]
        if code == 0:
            i += 1
            continue
        if code == 255 or i + 1 >= len(payload):
            break
        n = payload[i + 1]
        data = payload[i + 2:i + 2 + n]
        if code == 53 and n >= 1:
            mtype = data[0]
        elif code == 50 and n == 4:
            requested = socket.inet_ntoa(data)
        i += 2 + n
    return mtype, xid, chaddr, ciaddr, requested


class Server:
    ETH_P_IP = 0x0800
    PACKET_OUTGOING = 4

    def __init__(self, args):
        self.args, self.lease = args, Lease(args)
        self.counted_case, self.counts = None, {}
        self.mac = get_if_hwaddr(args.iface)
        self.log = open(args.log, "a", buffering=1)
        # Hold port 67 so the kernel answers nothing itself (no ICMP for
        # unicast renewals); the frames are read from the packet socket.
        self.hold = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.hold.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.hold.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, args.iface.encode())
        self.hold.bind(("0.0.0.0", 67))
        self.raw = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(self.ETH_P_IP))
        self.raw.bind((args.iface, self.ETH_P_IP))

    def case(self):
        try:
            with open(self.args.case_file) as f:
                name = f.read().strip() or "none"
        except OSError:
            name = "none"
        if name not in ALL_CASES:
            name = "none"
        return name

    @staticmethod
    def dhcp_payload(frame):
        """The UDP payload of an IPv4 frame to port 67, or None."""
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
            return None
        ihl = (frame[14] & 0x0F) * 4
        if frame[14 + 9] != 17 or len(frame) < 14 + ihl + 8:
            return None
        udp = 14 + ihl
        if struct.unpack("!H", frame[udp + 2:udp + 4])[0] != 67:
            return None
        return frame[udp + 8:]

    def handle(self, frame):
        payload = self.dhcp_payload(frame)
        req = parse_request(payload) if payload is not None else None
        if req is None:
            return
        client_mac = ":".join(f"{b:02x}" for b in frame[6:12])
        mtype, xid, chaddr, ciaddr, requested = req
        name = self.case()
        stage, _, builder, _ = ALL_CASES[name]
        self.log.write(json.dumps({"t": time.time(), "type": mtype, "xid": xid, "ciaddr": ciaddr,
                                   "requested": requested, "case": name}) + "\n")
        reply_type = {1: 2, 3: 5, 8: 5}.get(mtype)
        if reply_type is None:
            return  # DECLINE, RELEASE: logged only
        if mtype == 3 and requested not in (None, self.lease.addr) or \
                mtype == 3 and requested is None and ciaddr not in ("0.0.0.0", self.lease.addr):
            self.send([self.nak(xid, chaddr, client_mac)])
            return
        wanted = {2: "offer", 5: "ack"}[reply_type]
        # Counts start again whenever the case file is written.
        try:
            written = (name, os.stat(self.args.case_file).st_mtime_ns)
        except OSError:
            written = (name, 0)
        if written != self.counted_case:
            self.counted_case, self.counts = written, {}
        self.counts[wanted] = self.counts.get(wanted, 0) + 1
        ctx = Ctx(self.lease, xid, chaddr, self.mac, client_mac, reply_type, self.counts[wanted])
        frames = []
        if mtype != 8 and stage in (wanted, "both"):
            built = builder(ctx)
            if built is None:
                return  # the case answers nothing at all
            frames += built
        if mtype == 8:
            frames.append(ctx.frame(bootp(xid, chaddr, "0.0.0.0", ctx.good_options(False) + END,
                                          ciaddr=ciaddr)))
        elif not ctx.skip_good:
            frames.append(ctx.frame(ctx.reply(ctx.good_options() + END)))
        self.send(frames)

    def nak(self, xid, chaddr, dst):
        ctx = Ctx(self.lease, xid, chaddr, self.mac, dst, 6)
        return ctx.frame(bootp(xid, chaddr, "0.0.0.0", opt(53, [6]) + opt(54, ip4(self.lease.server))
                               + opt(56, b"not ours") + END))

    def send(self, frames):
        for f in frames:
            self.raw.send(f)
            time.sleep(0.02)  # keep the order on the wire and in the queue

    def run(self):
        with open(self.args.ready, "w") as f:
            f.write(str(os.getpid()))
        while True:
            frame, addr = self.raw.recvfrom(65535)
            if addr[2] == self.PACKET_OUTGOING:
                continue
            try:
                self.handle(frame)
            except Exception as e:  # a bad frame must not end the server
                print(f"hostile: {type(e).__name__}: {e}", file=sys.stderr, flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--iface", default="srv0")
    ap.add_argument("--case-file")
    ap.add_argument("--log", default="/dev/null")
    ap.add_argument("--ready", default="/dev/null")
    ap.add_argument("--addr", default="192.0.2.150")
    ap.add_argument("--server", default="192.0.2.1")
    ap.add_argument("--router", default="192.0.2.1")
    ap.add_argument("--dns", default="192.0.2.53")
    ap.add_argument("--lease", type=int, default=600)
    ap.add_argument("--list", action="store_true")
    args = ap.parse_args()
    if args.list:
        json.dump(case_table(), sys.stdout, indent=1)
        print()
        return 0
    if not args.case_file:
        ap.error("--case-file is required")
    conf.verb = 0
    Server(args).run()
    return 0


if __name__ == "__main__":
    sys.exit(main())

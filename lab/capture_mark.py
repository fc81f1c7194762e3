#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Sends a capture's flush mark on IFACE: a UDP frame to port 9 that
carries TAG, addressed to a MAC address nobody has, so a bridge floods it
to every port and only a capture (promiscuous) takes it in. It goes the
way the frames sent before it went, behind them: once a capture has
written it, it has written them.

    lab/capture_mark.py IFACE TAG    (in the namespace of IFACE)

The lab's drivers import it for `flush`, the wait for a mark.
"""
import socket
import struct
import sys
import time

PORT = 9


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    iface, tag = sys.argv[1], sys.argv[2].encode()
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    s.bind((iface, 0))
    udp = struct.pack("!HHHH", PORT, PORT, 8 + len(tag), 0) + tag
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 1, 17, 0,
                     bytes(4), bytes([255] * 4))
    # A bridge that filters checks the header's checksum.
    total = sum(struct.unpack("!10H", ip))
    total = (total & 0xFFFF) + (total >> 16)
    ip = ip[:10] + struct.pack("!H", ~(total + (total >> 16)) & 0xFFFF) + ip[12:]
    s.send(bytes.fromhex("0200000000ee") + s.getsockname()[4] + b"\x08\x00" + ip + udp)


def flush(capture, path, send, timeout=10):
    """Returns the mark's tag once every frame sent before the call is in
    the file `path` that the tcpdump process `capture` writes. `send(tag)`
    puts the mark on the wire (from the namespace the frames left); it is
    sent again now and then, for a lossy link."""
    tag = f"varnel-capture-mark-{time.monotonic_ns()}"
    deadline, sent = time.monotonic() + timeout, 0.0
    while True:
        if capture.poll() is not None:
            raise AssertionError("tcpdump ended before the mark came")
        if path.exists() and tag.encode() in path.read_bytes():
            return tag
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout}s waiting for the capture's flush mark")
        if time.monotonic() - sent > 1:
            send(tag)
            sent = time.monotonic()
        time.sleep(0.05)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""A front end's side of the varnel notice protocol, standard library only.

Listens on a UNIX stream socket, reads each 2048-byte notice block
("IFNAME;LEVEL;STATUS;TEXT\\n" padded with zero bytes), prints it as
"IFNAME STATUS LEVEL TEXT" and acknowledges it, which lets the library go
on. A block may arrive in pieces; they are joined before it is decoded.

    notice_listener.py SOCKET-PATH [COUNT]

COUNT ends it after that many notices; without it, it serves until killed.
"""
import os
import socket
import sys

BLOCK = 2048
MEANING = {2: "offer received", 5: "ack received", 6: "nak received",
           10: "conflict check", 11: "lease accepted", 12: "configured"}


def decode(block):
    line = block.split(b"\0", 1)[0].decode("utf-8", "replace")
    ifname, level, status, text = line.split(";", 3)
    return ifname, int(level), int(status), text.rstrip("\n")


def serve(path, count):
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(1)
    seen = 0
    while count is None or seen < count:
        conn, _ = listener.accept()
        with conn:
            pending = b""
            while count is None or seen < count:
                piece = conn.recv(BLOCK - len(pending))
                if not piece:
                    break
                pending += piece
                if len(pending) < BLOCK:
                    continue
                ifname, level, status, text = decode(pending)
                pending = b""
                print(f"{ifname} {status} {level} {text or MEANING.get(status, '')}", flush=True)
                conn.sendall(b"ok")
                seen += 1
    listener.close()
    os.unlink(path)


USAGE = "usage: notice_listener.py SOCKET-PATH [COUNT]"


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and not argv[2].isdigit()):
        print(USAGE, file=sys.stderr)
        return 2
    serve(argv[1], int(argv[2]) if len(argv) == 3 else None)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

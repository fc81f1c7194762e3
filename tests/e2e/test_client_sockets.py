# SPDX-License-Identifier: MIT
"""The client's sockets as others see them: a hook script inherits none of
them, and the packet socket a bound client keeps for its next exchange
takes in nothing."""

import shlex
import signal
import subprocess

from varnel_lab import wait_until

# In the client's namespace: a packet socket of our own on lab0 that waits
# for the probe datagram, then the kernel's table of packet sockets.
WITNESS = r"""
import os, socket
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
s.bind(("lab0", 0x0800))
print(os.fstat(s.fileno()).st_ino, flush=True)
while b"parked-probe" not in s.recv(4096):
    pass
print(open("/proc/net/packet").read(), flush=True)
"""

PROBE = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.sendto(b"parked-probe" * 20, ("192.0.2.255", 68))
"""


def test_hook_inherits_no_socket_of_the_client(lab):
    lab.start_server("dnsmasq")
    script = lab.dir / "fds.sh"
    log = lab.dir / "fds.log"
    # One line per descriptor, then one that says the run is through.
    script.write_text(
        "#!/bin/sh\n"
        "for fd in /proc/$$/fd/*; do\n"
        f"  echo \"$2 $(readlink \"$fd\")\" >> {log}\n"
        "done\n"
        f"echo \"$2 end\" >> {log}\n")
    script.chmod(0o755)
    client = lab.client("--timeout", "10", "--script", str(script))
    client.wait_bound()
    wait_until(lambda: log.exists() and "new end\n" in log.read_text(), 5, "the hook's new run")
    client.signal(signal.SIGTERM)
    assert client.wait() == 0
    # Nobody waits for the hook: its "down" run may finish after the client.
    wait_until(lambda: "down end\n" in log.read_text(), 5, "the hook's down run")
    lines = log.read_text().splitlines()
    actions = {line.split(" ", 1)[0] for line in lines}
    assert actions == {"new", "down"}, lines
    assert not [line for line in lines if "socket:" in line], lines


def test_bound_client_keeps_a_packet_socket_that_takes_in_nothing(lab):
    lab.start_server("dnsmasq")
    client = lab.client("--timeout", "10")
    client.wait_bound()
    witness = lab.popen("/usr/bin/python3", "-c", WITNESS, stdout=subprocess.PIPE)
    own_inode = witness.stdout.readline().decode().strip()
    assert own_inode, "the witness socket did not open"
    # Our own socket has the datagram once the kernel has handed it to every
    # packet socket on the link, the client's among them.
    lab.srv("srv", "/usr/bin/python3 -c " + shlex.quote(PROBE))
    table, _ = witness.communicate(timeout=10)
    table = table.decode()
    rows = [line.split() for line in table.splitlines()[1:] if line.strip()]
    theirs = [row for row in rows if row[8] != own_inode]
    # sk RefCnt Type Proto Iface R Rmem User Inode: the client's IPv4 socket
    # is still bound (R 1) and holds no byte of what passed.
    assert [row[3] for row in theirs] == ["0800"], table
    assert theirs[0][6] == "0", table
    assert client.alive()

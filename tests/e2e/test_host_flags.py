# SPDX-License-Identifier: MIT
"""varnel-host's command line: every bad value is refused with a clear
message and status 2 before the library is called (no lab needed: nothing
may touch a network here)."""

import os
import subprocess

import pytest

HOST = os.environ.get("VARNEL_HOST", "")

FLAGS = [
    "--interface", "--hostname", "--fqdn", "--classid", "--clientid", "--userclass",
    "--leasetime", "--timeout", "--metric", "--arp-check", "--apply-dns", "--apply-gateway",
    "--hostname-mode", "--apply-mtu", "--last-lease", "--inform", "--request", "--ipv4ll",
    "--use-duid", "--classless-routes", "--request-address", "--request-netmask",
    "--persistent", "--keep-address", "--background", "--daemonised", "--test", "--script",
    "--pidfile", "--socket", "--label", "--loglevel", "--logprefix", "--help",
]


def host(*args):
    if not HOST or not os.path.exists(HOST):
        pytest.skip("VARNEL_HOST does not name a built varnel-host")
    return subprocess.run([HOST, *args], capture_output=True, text=True, timeout=10)


def test_help_names_every_flag():
    result = host("--help")
    assert result.returncode == 0
    for flag in FLAGS:
        assert flag in result.stdout, flag


@pytest.mark.parametrize("args, says", [
    ([], "--interface IF is required"),
    (["--interface", "x" * 16], "too long (at most 15 characters)"),
    (["--interface", "lab0", "--hostname", "h" * 65], "too long (at most 64"),
    (["--interface", "lab0", "--classid", "c" * 48], "too long (at most 47"),
    (["--interface", "lab0", "--clientid", "c" * 48], "too long (at most 47"),
    (["--interface", "lab0", "--userclass", "u" * 256], "at most 255 bytes"),
    (["--interface", "lab0", "--leasetime", "4294967296"], "out of range"),
    (["--interface", "lab0", "--leasetime", "-1"], "out of range"),
    (["--interface", "lab0", "--timeout", "10s"], "not a number"),
    (["--interface", "lab0", "--timeout", "-5"], "out of range"),
    (["--interface", "lab0", "--metric", ""], "not a number"),
    (["--interface", "lab0", "--loglevel", "8"], "out of range"),
    (["--interface", "lab0", "--hostname-mode", "7"], "out of range (0 to 6)"),
    (["--interface", "lab0", "--hostname-mode", "-1"], "out of range (0 to 6)"),
    (["--interface", "lab0", "--fqdn", "99999999999"], "out of range"),
    (["--interface", "lab0", "--request-address", "192.0.2"], "not an IPv4 address"),
    (["--interface", "lab0", "--request-netmask", "255.255.255.256"], "not an IPv4 address"),
    (["--interface", "lab0", "--logprefix", "p" * 12], "at most 11"),
    (["--interface", "lab0", "--socket", "/s" * 60], "too long for a socket path"),
    (["--interface", "lab0", "--label", "l" * 16], "at most 15"),
    (["--interface", "lab0", "--pidfile", "/p" * 2048], "at most 4095"),
    (["--interface", "lab0", "--no-such-flag"], "unknown flag"),
    (["--interface", "lab0", "stray"], "unexpected argument"),
])
def test_bad_values_exit_2_with_a_message(args, says):
    result = host(*args)
    assert result.returncode == 2
    assert says in result.stderr
    assert result.stdout == ""  # the library never started

# SPDX-License-Identifier: MIT
"""pytest set-up of the lab suites (interop, hostile; faults imports it).

    /usr/bin/python3 -m pytest tests/interop --server kea
VARNEL_HOST names the varnel-host binary of the build under test (ctest sets
it per build). Without root the suites skip.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))
from varnel_lab import clean_lab, lab  # noqa: E402,F401  (shared fixtures)

SERVERS = ["kea", "iscdhcpd", "udhcpd", "dnsmasq"]


def pytest_addoption(parser):
    parser.addoption("--server", action="append", default=None,
                     help="server(s) of the interop matrix to run (default: all)")


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: runs for minutes (label slow in ctest)")


def pytest_generate_tests(metafunc):
    if "server" in metafunc.fixturenames:
        metafunc.parametrize("server", metafunc.config.getoption("server") or SERVERS, scope="module")

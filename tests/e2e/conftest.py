# SPDX-License-Identifier: MIT
"""End-to-end set-up: every test gets a lab sandbox of its own (so the tests
run side by side under pytest-xdist), with a real DHCP server in a server
netns and varnel-host on lab0, driven by the lab driver that all lab suites
share (tests/interop/varnel_lab.py). VARNEL_HOST and VARNEL_MONITOR name the
build's client and monitor (ctest sets them per build)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "interop"))
from varnel_lab import open_lab  # noqa: E402


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: a timer test of several seconds")


@pytest.fixture
def lab(request):
    with open_lab(request.node.name) as the_lab:
        yield the_lab

# SPDX-License-Identifier: MIT
"""A hundred clients powered on together, the server late: every client
ends bound, no address is handed out twice, and the resends that the
server missed do not come back as one burst."""

import collections
import os
import shutil
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "lab"))
import fleet  # noqa: E402

COUNT = 100
# The server comes up once the first resend of every client is on the
# wire, so that whole wave goes unanswered; a client resends 3 s (give or
# take one) after its first DISCOVER, and the bound allows a loaded
# machine's slow start of a hundred clients.
FIRST_RESENDS_S = 30

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="needs root for network namespaces"),
    pytest.mark.skipif(not shutil.which("kea-dhcp4"), reason="kea-dhcp4 not installed"),
]


def wait_first_resends(capture):
    """Waits until the capture holds two DISCOVERs of every client."""
    _, pcap = capture
    deadline = time.monotonic() + FIRST_RESENDS_S
    while True:
        waves = fleet.waves(fleet.read_pcap(pcap), kind=1) if pcap.exists() else []
        if len(waves) >= 2 and len(waves[1]) == COUNT:
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"not every client resent its DISCOVER within {FIRST_RESENDS_S} s: "
                                 f"{[len(w) for w in waves]} DISCOVERs per wave")
        time.sleep(0.1)


@pytest.fixture(scope="module")
def storm():
    host = os.environ.get("VARNEL_HOST")
    if not host or not os.access(host, os.X_OK):
        pytest.skip("VARNEL_HOST names no varnel-host")
    with fleet.Fleet(COUNT, prefix="ft") as f:
        capture = f.start_capture()
        handle = f.launch(f.client_command("varnel", host=host, timeout_s=60), limit_s=90)
        wait_first_resends(capture)
        f.start_server("kea")
        result = f.wait(handle)
        result["frames"] = f.stop_capture(capture)
        result["leases"] = f.server_leases()
        yield result


def test_every_client_is_bound(storm):
    unbound = [c["name"] for c in storm["clients"] if not c["bound"]]
    assert len(storm["clients"]) == COUNT
    assert unbound == []
    assert all(len(c["addrs"]) == 1 for c in storm["clients"]), \
        [(c["name"], c["addrs"]) for c in storm["clients"] if len(c["addrs"]) != 1]


def test_no_address_is_handed_out_twice(storm):
    kernel = collections.Counter(a for c in storm["clients"] for a in c["addrs"])
    assert [a for a, n in kernel.items() if n > 1] == []
    # The server's database agrees: one address per client, the one its
    # kernel holds, and no address under two clients.
    leases = storm["leases"]
    assert {c["mac"]: c["addrs"] for c in storm["clients"]} == leases
    held = collections.Counter(a for addrs in leases.values() for a in addrs)
    assert [a for a, n in held.items() if n > 1] == []


def test_resends_are_spread(storm):
    waves = fleet.waves(storm["frames"], kind=1)
    # Wave 0 is the power-on burst itself; wave 1, every client's first
    # resend, all went out before the server was up.
    assert len(waves) >= 2 and len(waves[0]) == COUNT and len(waves[1]) == COUNT
    for k, wave in enumerate(waves[1:], 1):
        if len(wave) < COUNT // 2:
            break  # too few left for a fifth to mean anything
        densest = fleet.densest_window(wave, 0.1)
        assert densest <= len(wave) // 5, (k, densest, len(wave))

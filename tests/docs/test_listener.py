# SPDX-License-Identifier: MIT
"""The Python reference listener of docs/examples shows a real lease's
notices: varnel-host takes a lease from dnsmasq in the lab with the listener
as its front end, and the listener prints the protocol milestones in order
(send discover, offer received, send request, ack received, lease accepted,
configured) and, after SIGHUP, the release."""
import os
import signal
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "interop"))
from varnel_lab import clean_lab, lab, wait_until  # noqa: E402,F401  (shared fixtures)

LISTENER = ROOT / "docs" / "examples" / "notice_listener.py"
LEASED = r"^info, leased 192\.0\.2\.\d+ for \d+ seconds$"


def test_reference_listener_shows_a_real_lease(clean_lab):
    lab = clean_lab
    lab.start_server("dnsmasq")
    out = open(lab.dir / "listener.out", "wb")
    listener = lab.spawn("/usr/bin/python3", str(LISTENER), "/run/gui.sock", stdout=out,
                         stderr=subprocess.STDOUT)
    try:
        wait_until(lambda: lab.path("/run/gui.sock").exists(), 10, "the listener's socket")
        client = lab.client("--timeout", "10", "--socket", "/run/gui.sock", "--label", "gui0",
                            "--loglevel", "6")
        client.wait_log(LEASED)
        wait_until(lambda: b"gui0 12 6 configured" in (lab.dir / "listener.out").read_bytes(),
                   10, "the configured notice")
        client.signal(signal.SIGHUP)
        assert client.wait() == 0
        # The end of the run does not wait long for the last answers: the
        # listener may print the release's notice after the client is gone.
        wait_until(lambda: b"gui0 7 6 send release" in (lab.dir / "listener.out").read_bytes(),
                   10, "the release's notice")
        lines = (lab.dir / "listener.out").read_text().splitlines()
    finally:
        listener.kill()
        listener.wait()
    milestones = [line for line in lines if not line.startswith("gui0 13 ")]
    assert milestones == [
        "gui0 1 6 send discover",
        "gui0 2 6 offer received",
        "gui0 3 6 send request",
        "gui0 5 6 ack received",
        "gui0 11 6 lease accepted",
        "gui0 12 6 configured",
        "gui0 7 6 send release",
    ], lines
    assert any(line.startswith("gui0 13 6 leased 192.0.2.") for line in lines), lines

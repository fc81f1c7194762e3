# SPDX-License-Identifier: MIT
"""The library as a guest in a C host (guest_host.c, linked against the
shared library): however a run ends, the host's signal dispositions and mask
are back, dhcp_end_reason() says how it ended, the host's own children
started before, during and after the run are waited for with their exit
codes, no process the library started is left as the host's, and SIGTERM
still reaches the host afterwards. One lab and one dnsmasq serve the table
of endings; the lost lease needs Kea's short leases and a lab of its own."""

import os
import signal

import pytest

from varnel_lab import HOOK, open_lab, wait_until

REPORT = "/var/tmp/guest.report"
# The front end has started its child at the hook's notice (guest_host.c).
AT_HOOK = REPORT + ".hook"
FRONT_END = "/run/guest.sock"
LEASED = r"^info, leased \S+ for \d+ seconds$"


def guest_host():
    path = os.environ.get("VARNEL_GUEST_HOST")
    if not path or not os.path.exists(path):
        pytest.skip("VARNEL_GUEST_HOST does not name a built guest_host")
    return path


@pytest.fixture(scope="module")
def guest_lab():
    with open_lab("guest") as lab:
        lab.start_server("dnsmasq", "--lease", "600")
        yield lab


@pytest.fixture
def lab(guest_lab):
    guest_lab.reset_client()
    yield guest_lab
    guest_lab.reset_client()


def start(lab, *flags, front_end=True):
    extra = ["--frontend", FRONT_END] if front_end else []
    return lab.client("--report", REPORT, "--script", HOOK, *extra, *flags, binary=guest_host())


def wait_at_hook(lab):
    """The run's notices are the front end's pace: the stop waits until the
    hook's notice is through, so the moment it marks is checked."""
    wait_until(lambda: lab.exists(AT_HOOK), 20, "the front end at the hook's notice")


def report(lab, path=REPORT, timeout=30):
    data = wait_until(lambda: lab.read(path), timeout, f"the report {path}")
    return dict(line.split("=", 1) for line in data.decode().splitlines())


# What every ending leaves the host, whatever the reason.
AS_BEFORE = {"reason_before": "NONE", "actions": "same", "mask": "same", "child_before": "3",
             "child_after": "7", "children_left": "none"}

# id, flags, what ends the run once it is bound (None: it ends by itself),
# the reason, whether the lease was configured (the front end's children).
ENDINGS = [
    ("missing-interface", ["--interface", "nosuch0"], None, "SETUP_FAILED", False),
    ("request-without-stored-lease", ["--request"], None, "SETUP_FAILED", False),
    ("sigterm", [], signal.SIGTERM, "SIGTERM", True),
    ("sigint", [], signal.SIGINT, "SIGINT", True),
    ("sighup", [], signal.SIGHUP, "SIGHUP", True),
    ("test-mode", ["--test"], None, "TEST_DONE", False),
    ("inform-then-sigterm", ["--inform", "--request-address", "192.0.2.77"], signal.SIGTERM,
     "SIGTERM", False),
]


@pytest.mark.parametrize("flags,stop,reason,configured", [e[1:] for e in ENDINGS],
                         ids=[e[0] for e in ENDINGS])
def test_every_ending_leaves_the_host_as_it_was(lab, flags, stop, reason, configured):
    client = start(lab, "--timeout", "10", *flags)
    if stop is not None:
        if "--inform" in flags:
            client.wait_bound(leased=r"^info, received approval for 192\.0\.2\.77$")
        else:
            client.wait_bound(LEASED)
        if configured:
            wait_at_hook(lab)
        client.signal(stop)
    assert client.wait() == 0, client.log()
    got = report(lab)
    assert got["reason"] == reason and got["rc"] == "-1", got
    assert {k: got.get(k) for k in AS_BEFORE} == AS_BEFORE
    # The host's own SIGTERM handler runs again; a stop the run took is
    # not handed back as well.
    assert got["sigterm_after"] == "handled" and got["sigterm_at_return"] == "none"
    if configured:
        # Started and waited for while the run applied the lease, and while
        # the hook had just been started; a waitpid(-1) then found the
        # host's own child and nothing of the library's.
        assert got["child_during"] == "5" and got["child_at_hook"] == "6", got


def test_timeout_ending(lab):
    lab.block("udp dport 67 drop")
    try:
        client = start(lab, "--timeout", "2")
        assert client.wait() == 0, client.log()
    finally:
        lab.unblock()
    got = report(lab)
    assert got["reason"] == "TIMEOUT"
    assert {k: got.get(k) for k in AS_BEFORE} == AS_BEFORE


def test_threaded_host_stops_the_run_and_then_itself_with_sigterm(lab):
    """The library's signals blocked in main before any thread starts, the
    run on a worker: a SIGTERM to the process ends the run, and a second one
    after the run is the host's to take."""
    client = start(lab, "--timeout", "10", "--thread")
    client.wait_bound(LEASED)
    wait_at_hook(lab)
    client.signal(signal.SIGTERM)
    got = report(lab)
    assert got["reason"] == "SIGTERM"
    assert {k: got.get(k) for k in AS_BEFORE} == AS_BEFORE
    assert got["child_during"] == "5" and got["child_at_hook"] == "6", got
    assert client.alive()
    client.signal(signal.SIGTERM)
    assert client.wait() == 0


def test_background_hand_over_in_both_processes(lab):
    client = start(lab, "--timeout", "10", "--background", "--pidfile", "/run/guest.pid",
                   front_end=False)
    parent = report(lab)
    assert client.wait() == 0
    assert parent["reason"] == "BACKGROUND" and parent["rc"] == "0", parent
    assert {k: parent.get(k) for k in AS_BEFORE} == AS_BEFORE
    child_pid = lab.read("/run/guest.pid").decode().split()[0]
    lab.run("kill", "-TERM", child_pid)
    child = report(lab, REPORT + ".child")
    assert child["reason"] == "SIGTERM" and child["rc"] == "-1", child
    for key in ("actions", "mask", "child_after", "children_left", "sigterm_after"):
        assert child[key] == {**AS_BEFORE, "sigterm_after": "handled"}[key], child


@pytest.mark.slow
def test_lease_lost_ending():
    with open_lab("guest-lease-lost") as lab:
        lab.start_server("kea", "--valid", "20", "--renew", "10", "--rebind", "17")
        client = start(lab, "--timeout", "20")
        client.wait_bound(LEASED)
        lab.stop_server("kea")
        assert client.wait(40) == 0, client.log()
        got = report(lab)
        assert got["reason"] == "LEASE_LOST"
        assert {k: got.get(k) for k in AS_BEFORE} == AS_BEFORE
        # The front end sent SIGTERM at the "lost lease" notice, while the
        # run was ending: the host's handler got it once the run returned.
        assert got["sigterm_at_return"] == "handled"

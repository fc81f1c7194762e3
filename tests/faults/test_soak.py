# SPDX-License-Identifier: MIT
"""Soak: hundreds of renewals of a Kea lease with the descriptor count and
the resident memory of the client measured after the first renewals and at
the end; both must stay flat. The client holds every lease at least 20 s
(T1 10 s), so the renewals are asked for with SIGALRM as soon as the client
is bound and idle again: the same renewal exchange as at T1, back to back.

    VARNEL_SOAK_RENEWALS=N   renewals to run (default 500, about 9 minutes)
    VARNEL_SOAK_WRAPPER=...  command to run the client under, e.g.
        "valgrind --leak-check=full --errors-for-leak-kinds=definite --error-exitcode=99"
        (then a definite leak or a memory error fails the run)
The figures are printed; run with -s to see them.
"""
import os
import re
import shlex
import signal
import subprocess
import time

import pytest

from varnel_lab import AT_REST_NFDS, CLIENT_ADDR, DNS_ADDR, SERVER_ADDR, wait_until

RENEWALS = int(os.environ.get("VARNEL_SOAK_RENEWALS", "500"))
WRAPPER = shlex.split(os.environ.get("VARNEL_SOAK_WRAPPER", ""))
WARMUP = min(10, RENEWALS // 2)


def sanitized():
    """An ASan build keeps freed memory in quarantine, so its resident size
    grows by design; its leak check at exit (exit status 23) stands in."""
    out = subprocess.run(["ldd", os.environ.get("VARNEL_HOST", "/nonexistent")],
                         capture_output=True, text=True).stdout
    return "libasan" in out
# Growth allowed after the warm-up: the allocator may round a heap up, but
# a leak of even 100 bytes a renewal shows over 500 renewals.
RSS_SLACK_KB = 256


@pytest.mark.soak
def test_renewal_soak(clean_lab):
    lab = clean_lab
    lab.start_server("kea", "--router", SERVER_ADDR, "--dns", DNS_ADDR,
                     "--range", f"{CLIENT_ADDR},{CLIENT_ADDR}",
                     "--lease", "20", "--renew", "10", "--rebind", "17")
    client = lab.client("--timeout", "20", "--loglevel", "6", "--apply-dns", "--apply-gateway",
                        wrapper=WRAPPER)
    leased = re.compile(r"^info, leased 192\.0\.2\.150 for \d+ seconds$", re.M)
    client.wait_log(leased.pattern, timeout=60)
    start = time.monotonic()

    bound = 1

    def settled(count, timeout):
        """Descriptors and RSS after the count-th binding, once the sockets
        of the exchange are closed again: taken while the client sleeps at
        rest, without its packet socket, and kept only if it still does
        afterwards, so a sample never lands inside the next renewal. Up to
        then, each binding is followed by the next renewal at once."""
        nonlocal bound
        while True:
            client.wait_log(leased.pattern, timeout=timeout, count=bound)
            # Bound, the sockets parked: a SIGALRM now is a renewal.
            client.wait_blocked("poll", nfds=AT_REST_NFDS, timeout=timeout)
            if bound == count:
                break
            client.signal(signal.SIGALRM)
            bound += 1

        def look():
            client.wait_blocked("poll", nfds=AT_REST_NFDS, timeout=timeout)
            sample = client.fd_count(), client.rss_kb()
            after = client.blocked()
            return sample if after and after["call"] == "poll" and after["nfds"] == AT_REST_NFDS \
                else None
        return wait_until(look, timeout, "a look at the client between renewals")

    fds0, rss0 = settled(WARMUP + 1, 30)
    fds1, rss1 = settled(RENEWALS + 1, 30)
    took = time.monotonic() - start
    log = client.log()
    lost = log.count("lost lease")
    print(f"\nsoak: {RENEWALS} renewals in {took:.0f} s; descriptors {fds0} -> {fds1}; "
          f"RSS {rss0} -> {rss1} kB; lost-lease lines {lost}; wrapper {WRAPPER or 'none'}")
    assert fds1 == fds0
    if not WRAPPER and not sanitized():
        # Under valgrind the resident size is valgrind's; its leak check at
        # the end stands in for this one.
        assert rss1 - rss0 <= RSS_SLACK_KB
    assert lab.addresses() == [f"{CLIENT_ADDR}/24"]

    client.signal(signal.SIGTERM)
    status, cpu = client.wait_rusage(60)
    print(f"soak: exit {status}, CPU {cpu:.2f} s")
    assert status == 0  # a stopped run; valgrind's error exit is 99, LSan's 23

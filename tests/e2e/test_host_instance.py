# SPDX-License-Identifier: MIT
"""What varnel-host does around the client run itself: a missing interface
named before anything else, the one-instance lock (refused at once, removed
by the instance that ends, kept by the background child), the pid file
against what others may plant at its path, and a run as an ordinary user
holding only the capabilities the client needs."""

import os
import shlex
import signal
import stat

import pytest

from varnel_lab import varnel_host, wait_until

LOCK_DIR = "/run/varnel-host"


def lock_files(lab, ifname="lab0"):
    d = lab.path(LOCK_DIR)
    if not d.exists():
        return []
    return sorted(n for n in os.listdir(d) if n.startswith(ifname + "."))


@pytest.mark.parametrize("ifname", ["nosuch0", "nosuch0:1"])
def test_missing_interface_is_named_first_and_leaves_no_lock(lab, ifname):
    r = lab.run(varnel_host(), "--interface", ifname, "--pidfile", "/run/nosuch0.pid",
                "--loglevel", "7", check=False)
    assert r.returncode == 1
    assert r.stderr.decode() == "varnel-host: no interface nosuch0 in this network namespace\n"
    assert r.stdout == b""  # the library never started
    assert lock_files(lab, "nosuch0") == []
    assert not lab.exists("/run/nosuch0.pid")


def test_alias_of_an_existing_interface_is_no_missing_interface(lab):
    client = lab.client("--timeout", "0", "--interface", "lab0:1")
    client.wait_log(r"broadcasting for a lease")
    assert "no interface" not in client.log()
    client.signal(signal.SIGTERM)
    assert client.wait() == 0


def test_second_instance_is_refused_and_the_lock_goes_with_its_instance(lab):
    first = lab.client("--timeout", "0", name="first")
    first.wait_log(r"broadcasting for a lease")
    held = lock_files(lab)
    assert len(held) == 1, held
    second = lab.run(varnel_host(), "--interface", "lab0", "--timeout", "0", check=False)
    assert second.returncode == 1
    assert f"another varnel-host runs on lab0 already (lock {LOCK_DIR}/{held[0]} held)" in \
        second.stderr.decode()

    # However an instance ends, its lock file goes with it, and the next one
    # starts at once.
    first.signal(signal.SIGTERM)
    assert first.wait() == 0
    assert lock_files(lab) == []
    hup = lab.client("--timeout", "0", name="hup")
    hup.wait_log(r"broadcasting for a lease")
    assert lock_files(lab) == held
    hup.signal(signal.SIGHUP)
    assert hup.wait() == 0
    assert lock_files(lab) == []
    failed = lab.client("--timeout", "1", name="failed")
    assert failed.wait() == 1
    assert "timed out" in failed.log()
    assert lock_files(lab) == []


def test_background_child_keeps_the_lock_until_it_ends(lab):
    lab.start_server("dnsmasq")
    client = lab.client("--timeout", "10", "--background", "--pidfile", "/run/lab0.pid")
    assert client.wait() == 0
    child = int(lab.read("/run/lab0.pid"))
    held = lock_files(lab)
    assert len(held) == 1, held
    second = lab.run(varnel_host(), "--interface", "lab0", "--timeout", "0", check=False)
    assert second.returncode == 1 and b"another varnel-host runs on lab0" in second.stderr

    lab.run("kill", "-TERM", str(child))
    wait_until(lambda: lab.run("kill", "-0", str(child), check=False).returncode != 0, 10,
               "the background child to end")
    assert lock_files(lab) == []


# What may wait at a pid file's path in a directory anyone can write
# (/var/tmp here), planted by another user (nobody).
REFUSED_PIDFILES = [
    ("fifo", "mkfifo {p}", "a FIFO"),
    ("symlink", "echo keep > /var/tmp/target && ln -s /var/tmp/target {p}", "a symbolic link"),
    ("directory", "mkdir {p}", "a directory"),
]


@pytest.mark.parametrize("kind, plant, says", REFUSED_PIDFILES, ids=[c[0] for c in REFUSED_PIDFILES])
def test_pidfile_that_is_no_regular_file_is_refused(lab, kind, plant, says):
    path = "/var/tmp/varnel.pid"
    lab.sh("setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c " + shlex.quote(plant.format(p=path)))
    before = os.lstat(lab.path(path))
    # A FIFO used to block the open for good: the run has a time limit.
    r = lab.run(varnel_host(), "--interface", "lab0", "--timeout", "0", "--pidfile", path,
                "--loglevel", "7", check=False, timeout=10)
    assert r.returncode == 1
    assert f"varnel-host: --pidfile '{path}': {says}, not a regular file; refusing it" in r.stderr.decode()
    assert b"broadcasting" not in r.stdout + r.stderr
    after = os.lstat(lab.path(path))
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    if kind == "symlink":
        assert lab.read("/var/tmp/target") == b"keep\n"
    assert lock_files(lab) == []


@pytest.mark.parametrize("owner", ["nobody", "root"])
def test_pidfile_of_another_user_is_replaced_and_our_own_written_in_place(lab, owner):
    path = "/var/tmp/varnel.pid"
    lab.sh(f"echo planted-by-{owner} > {path} && chown {owner} {path} && chmod 0666 {path}")
    before = os.stat(lab.path(path))
    # The planting user keeps the file open, as they could to read it back.
    with open(lab.path(path), "rb") as planted:
        lab.start_server("dnsmasq")
        client = lab.client("--timeout", "10", "--background", "--pidfile", path)
        assert client.wait() == 0
        child = lab.read(path).decode()
        assert child.isdigit() and int(child) != client.ns_pid
        now = os.stat(lab.path(path))
        assert now.st_uid == 0 and stat.S_ISREG(now.st_mode)
        if owner == "nobody":
            assert now.st_ino != before.st_ino and stat.S_IMODE(now.st_mode) == 0o644
            assert planted.read() == b"planted-by-nobody\n"  # never written into
        else:
            assert now.st_ino == before.st_ino
    lab.run("kill", "-TERM", child)
    wait_until(lambda: lab.run("kill", "-0", child, check=False).returncode != 0, 10,
               "the background child to end")


# An ordinary user with these three capabilities, as a systemd unit gives
# them with User=, AmbientCapabilities= and RuntimeDirectory=: a packet
# socket (CAP_NET_RAW), UDP port 68 (CAP_NET_BIND_SERVICE), addresses and
# routes (CAP_NET_ADMIN).
CAPS = ("net_raw", "net_admin", "net_bind_service")


def as_user(caps):
    listed = ",".join("+" + c for c in caps)
    return ("setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
            f"--inh-caps=-all,{listed}", f"--ambient-caps={listed}", f"--bounding-set=-all,{listed}")


def prepare_user_dirs(lab):
    # What RuntimeDirectory=varnel-host and a state directory the user owns
    # give the service.
    lab.sh(f"mkdir -p {LOCK_DIR} && chown nobody {LOCK_DIR} /var/lib/varnel")


def test_runs_as_ordinary_user_with_only_three_capabilities(lab):
    prepare_user_dirs(lab)
    lab.start_server("dnsmasq", "--router", "192.0.2.1")
    client = lab.client("--timeout", "10", "--apply-gateway", wrapper=as_user(CAPS))
    client.wait_bound()
    (address,) = lab.addresses()
    assert ("default", "192.0.2.1") in lab.routes()
    assert os.stat(lab.path("/var/lib/varnel/varnel-lab0.info")).st_uid != 0
    held = lock_files(lab)
    assert len(held) == 1 and os.stat(lab.path(f"{LOCK_DIR}/{held[0]}")).st_uid != 0
    log = client.log()
    assert "Permission denied" not in log and "Operation not permitted" not in log, log
    client.signal(signal.SIGTERM)
    assert client.wait() == 0
    assert lab.addresses() == []
    assert lock_files(lab) == []


# Each capability is needed: without it, the line that says so.
WITHOUT = [
    ("net_raw", r"cannot open a packet socket: the client needs CAP_NET_RAW"),
    ("net_bind_service", r"^err, bind: Permission denied$"),
    ("net_admin", r"^err, netlink: Operation not permitted$"),
]


@pytest.mark.parametrize("missing, says", WITHOUT, ids=[w[0] for w in WITHOUT])
def test_each_capability_is_needed(lab, missing, says):
    prepare_user_dirs(lab)
    lab.start_server("dnsmasq", "--router", "192.0.2.1")
    client = lab.client("--timeout", "10", "--apply-gateway",
                        wrapper=as_user([c for c in CAPS if c != missing]))
    client.wait_log(says)
    client.signal(signal.SIGTERM)
    client.wait()

# SPDX-License-Identifier: MIT
"""qt-host, the Qt example of docs/examples, embeds the library as a product
does: it is built with CMake against a staged install of this build
(find_package of Qt 6 and of varnel) and runs headless in the lab against
dnsmasq, with the client on its worker thread. One run, then the checks:
the window shows the lease, and how the run ended; the console carries no
echo of the notices; a child the application starts with QProcess before,
during and after the run ends normally with its own code; SIGTERM still
ends the application after the run.

The window's texts come from the application's own report of its widgets,
one JSON line per change; its picture, the report and its console stay in
the build tree (qt-host/qt-host.png, report.jsonl, qt-host.log)."""
import json
import os
import re
import signal
import subprocess
import sys
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "interop"))
from varnel_lab import DNS_ADDR, SERVER_ADDR, lab, wait_until  # noqa: E402,F401  (shared fixture)

OUT = Path(os.environ.get("VARNEL_QT_HOST_DIR", "/tmp/varnel-qt-host"))
CHILD_CODE = 3
# How long the application may take to end after SIGTERM: a Qt application
# tearing down on a loaded machine.
STOP_S = 20


def _run(*cmd):
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, f"{' '.join(map(str, cmd))}:\n{r.stdout}{r.stderr}"


@pytest.fixture(scope="module")
def qt_host(lab):
    """Builds the example as its guide says, against this build installed
    under OUT/prefix."""
    prefix, build = OUT / "prefix", OUT / "build"
    # A component of its own writes install_manifest_Unspecified.txt, so this
    # install never touches the install_manifest.txt of the staged-install test.
    _run("cmake", "--install", os.environ["VARNEL_BUILD"], "--prefix", prefix, "--component", "Unspecified")
    _run("cmake", "-S", ROOT / "docs" / "examples" / "qt-host", "-B", build, f"-DCMAKE_PREFIX_PATH={prefix}")
    _run("cmake", "--build", build, "-j", "2")
    return build / "qt-host"


class App:
    """One qt-host on lab0, its report read back as it grows."""

    def __init__(self, lab, binary):
        self.report, self.picture = OUT / "report.jsonl", OUT / "qt-host.png"
        for path in (self.report, self.picture):
            path.unlink(missing_ok=True)
        runtime = lab.dir / "xdg"
        runtime.mkdir(mode=0o700, exist_ok=True)
        env = {**os.environ, "QT_QPA_PLATFORM": "offscreen", "XDG_RUNTIME_DIR": str(runtime)}
        self.log_path = OUT / "qt-host.log"
        # `lab run` execs the application: the PID is its own.
        self.proc = lab.spawn(
            str(binary), "--command", f"exit {CHILD_CODE}", "--report", str(self.report),
            "--screenshot", str(self.picture), "lab0", "/run/qt-host.sock",
            env=env, stdout=open(self.log_path, "wb"), stderr=subprocess.STDOUT)

    def windows(self):
        if not self.report.exists():
            return []
        return [json.loads(line) for line in self.report.read_text().splitlines() if line.endswith("}")]

    def wait_window(self, predicate, what, timeout=20):
        """The first window the report shows that `predicate` accepts."""
        def seen():
            if self.proc.poll() is not None:
                raise AssertionError(f"qt-host ended ({self.proc.returncode}) before {what}:\n"
                                     f"{self.log_path.read_text(errors='replace')[-4000:]}")
            return next((w for w in self.windows() if predicate(w)), None)
        return wait_until(seen, timeout, what)


def command_ended(when):
    return lambda w: re.fullmatch(rf"{when}: \w+ exit, code -?\d+", w["Command"])


@pytest.fixture(scope="module")
def run(lab, qt_host):
    """One lease, a release by SIGHUP, then SIGTERM: what the window showed
    along the way and how the application ended."""
    lab.reset()
    OUT.mkdir(parents=True, exist_ok=True)
    lab.start_server("dnsmasq", "--router", SERVER_ADDR, "--dns", DNS_ADDR)
    app = App(lab, qt_host)
    try:
        bound = app.wait_window(lambda w: w["State"] == "Bound", "the lease in the window")
        addresses = lab.addresses()
        # SIGHUP only once the child started during the run has ended.
        app.wait_window(command_ended("during the run"), "the end of the child started during the run")
        app.proc.send_signal(signal.SIGHUP)
        # The window shows how the run ended: a release.
        released = app.wait_window(lambda w: w["State"] == "Released", "the end of the run by SIGHUP")
        app.wait_window(command_ended("after the run"), "the end of the child started after the run")
        app.proc.send_signal(signal.SIGTERM)
        try:
            ended = app.proc.wait(STOP_S)
        except subprocess.TimeoutExpired:
            ended = None
        return types.SimpleNamespace(bound=bound, released=released, addresses=addresses,
                                     windows=app.windows(), ended=ended, picture=app.picture,
                                     console=app.log_path)
    finally:
        if app.proc.poll() is None:
            app.proc.kill()
            app.proc.wait()
        lab.reset()


def test_window_shows_the_lease(run):
    w = run.bound
    assert re.fullmatch(r"192\.0\.2\.1\d\d/24", w["Address"]), w
    assert run.addresses == [w["Address"]], "the window shows the interface's address"
    assert (w["Interface"], w["Router"], w["DNS"]) == ("lab0", SERVER_ADDR, DNS_ADDR), w
    h, m, s = map(int, re.fullmatch(r"(\d+):(\d\d):(\d\d)", w["Lease remaining"]).groups())
    assert 0 < h * 3600 + m * 60 + s <= 600, w
    # The release took the lease away, and the window with it.
    assert [run.released[k] for k in ("Address", "Router", "DNS", "Lease remaining")] == ["-"] * 4, run.released
    header = run.picture.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n" and header[12:16] == b"IHDR", "a PNG picture of the window"
    assert int.from_bytes(header[16:20], "big") >= 300 and int.from_bytes(header[20:24], "big") >= 150


def test_console_carries_no_echo_of_the_notices(run):
    # A quiet host: the window shows the notices, so the channel's own
    # lines stay off its console.
    console = run.console.read_text(errors="replace")
    assert "leased 192.0.2." in console, "the logger's own lines still print"
    assert not re.search(r"^(start init|init Qt Logger Socket done|received: )", console, re.M), console


def test_host_children_end_normally_with_their_own_code(run):
    ended = [w["Command"] for w in run.windows if " exit, " in w["Command"]]
    assert list(dict.fromkeys(ended)) == [
        f"before the run: normal exit, code {CHILD_CODE}",
        f"during the run: normal exit, code {CHILD_CODE}",
        f"after the run: normal exit, code {CHILD_CODE}",
    ]


def test_sigterm_ends_the_application_after_the_run(run):
    assert run.ended == -signal.SIGTERM, f"qt-host still ran {STOP_S} s after SIGTERM" if run.ended is None \
        else f"qt-host ended with {run.ended}"

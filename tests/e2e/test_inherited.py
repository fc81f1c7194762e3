"""What a hook script inherits from the client: none of its sockets, neither
while the lease is applied nor when it is taken away again."""

import signal

from conftest import wait_until


def test_hook_inherits_no_socket_of_the_client(lab):
    lab.server("dnsmasq")
    script = lab.dir / "fds.sh"
    log = lab.dir / "fds.log"
    script.write_text(
        "#!/bin/sh\n"
        "for fd in /proc/$$/fd/*; do\n"
        f"  echo \"$2 $(readlink \"$fd\")\" >> {log}\n"
        "done\n")
    script.chmod(0o755)
    client = lab.client("--timeout", "10", "--script", str(script))
    client.bound()
    wait_until(lambda: log.exists() and log.read_text().startswith("new "), 5, "the hook's new run")
    client.signal(signal.SIGTERM)
    assert client.wait() == 1
    # Nobody waits for the hook: its "down" run may finish after the client.
    wait_until(lambda: "\ndown " in log.read_text(), 5, "the hook's down run")
    lines = log.read_text().splitlines()
    actions = {line.split(" ", 1)[0] for line in lines}
    assert actions == {"new", "down"}, lines
    assert not [line for line in lines if "socket:" in line], lines

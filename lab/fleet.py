# SPDX-License-Identifier: MIT
"""A fleet of DHCP clients in one lab: N client network namespaces on the
lab's bridge, one server, a capture on the bridge, and a launcher that
starts every client at once and counts each one whole.

The lab sandbox (lab/lab) holds everything: the client namespaces are
named namespaces in its private /run, made with one `ip -batch` and
deleted again by name when the fleet goes down, even after a failure; the
processes are born in its PID namespace (lab/sandbox.py), so that `lab
down` ends whatever a failed run left behind, a thousand daemons at once.
The server's network is renumbered to 198.18.0.0/16 so that a thousand
clients fit.

The launcher (small C, no shell in between) is a child subreaper: it forks
one client per namespace (setns, then exec), stamps CLOCK_REALTIME at the
fork and when the started process exits (bound, for varnel-host
--background and dhclient -1), stops the clients still running at the
limit, reads each namespace's IPv4 addresses, then kills the daemons the
clients left behind and adds their rusage to the namespace they live in.

Used by tests/fleet and by lab/storm.
"""

import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
from pathlib import Path

import capture_mark
import sandbox

HERE = Path(__file__).resolve().parent
LAB = HERE / "lab"

SUBNET = "198.18.0.0/16"
SERVER_ADDR = "198.18.0.1"
POOL = ("198.18.1.0", "198.18.15.255")
NETMASK = "255.255.0.0"

LAUNCH_C = r"""
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct client {
	char name[32];
	pid_t pid;
	ino_t ns_ino;
	int status; /* -1 while running or killed at the limit */
	double start, end, cpu;
	long rss;
	char addrs[128];
};

static volatile sig_atomic_t stop;
static void on_signal(int sig) { (void)sig; stop = 1; }

static double now(void)
{
	struct timespec t;
	clock_gettime(CLOCK_REALTIME, &t);
	return t.tv_sec + t.tv_nsec / 1e9;
}

static double cpu_of(const struct rusage *ru)
{
	return ru->ru_utime.tv_sec + ru->ru_stime.tv_sec +
	       (ru->ru_utime.tv_usec + ru->ru_stime.tv_usec) / 1e6;
}

static void add_usage(struct client *c, const struct rusage *ru)
{
	c->cpu += cpu_of(ru);
	if (ru->ru_maxrss > c->rss)
		c->rss = ru->ru_maxrss;
}

/* argv: PREFIX FIRST COUNT LIMIT_S IFNAME -- CLIENT ARGS... ("%s" in an
   argument becomes the namespace's name). */
int main(int argc, char **argv)
{
	if (argc < 8 || strcmp(argv[6], "--") != 0) {
		fprintf(stderr, "usage: launch PREFIX FIRST COUNT LIMIT_S IFNAME -- CMD...\n");
		return 2;
	}
	const char *prefix = argv[1];
	int first = atoi(argv[2]), count = atoi(argv[3]);
	double limit = atof(argv[4]);
	const char *ifname = argv[5];
	char **cmd = argv + 7;
	int ncmd = argc - 7;
	struct client *cs = calloc(count, sizeof *cs);
	prctl(PR_SET_CHILD_SUBREAPER, 1);
	struct sigaction sa = {.sa_handler = on_signal};
	sigaction(SIGTERM, &sa, NULL);
	sigaction(SIGINT, &sa, NULL);
	sigaction(SIGALRM, &sa, NULL);

	/* A fleet powers on with its links up: bring every interface up
	   first and wait until the kernel runs it (a frame sent before that
	   is dropped), so no client pays for the others' link set-up. */
	int home_ns = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	for (int pass = 0; pass < 200; ++pass) {
		int waiting = 0;
		for (int i = 0; i < count; ++i) {
			char path[96], name[32];
			snprintf(name, sizeof name, "%s%04d", prefix, first + i);
			snprintf(path, sizeof path, "/run/netns/%s", name);
			int nsfd = open(path, O_RDONLY | O_CLOEXEC);
			if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
				if (nsfd >= 0)
					close(nsfd);
				continue;
			}
			close(nsfd);
			int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
			struct ifreq ifr;
			memset(&ifr, 0, sizeof ifr);
			strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
			if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
				if (!(ifr.ifr_flags & IFF_UP)) {
					ifr.ifr_flags |= IFF_UP;
					ioctl(s, SIOCSIFFLAGS, &ifr);
				}
				if (!(ifr.ifr_flags & IFF_RUNNING))
					++waiting;
			}
			if (s >= 0)
				close(s);
		}
		setns(home_ns, CLONE_NEWNET);
		if (!waiting)
			break;
		struct timespec pause = {0, 50 * 1000000L};
		nanosleep(&pause, NULL);
	}

	for (int i = 0; i < count; ++i) {
		struct client *c = &cs[i];
		char path[96];
		snprintf(c->name, sizeof c->name, "%s%04d", prefix, first + i);
		snprintf(path, sizeof path, "/run/netns/%s", c->name);
		struct stat st;
		if (stat(path, &st) == 0)
			c->ns_ino = st.st_ino;
		c->status = -1;
		c->start = now();
		c->pid = fork();
		if (c->pid == 0) {
			int nsfd = open(path, O_RDONLY | O_CLOEXEC);
			if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
				_exit(126);
			int null = open("/dev/null", O_RDWR);
			dup2(null, 0); dup2(null, 1); dup2(null, 2);
			char **args = calloc(ncmd + 1, sizeof *args);
			for (int k = 0; k < ncmd; ++k) {
				if (strstr(cmd[k], "%s")) {
					args[k] = malloc(strlen(cmd[k]) + sizeof c->name);
					sprintf(args[k], cmd[k], c->name);
				} else {
					args[k] = cmd[k];
				}
			}
			signal(SIGTERM, SIG_DFL);
			signal(SIGINT, SIG_DFL);
			execvp(args[0], args);
			_exit(127);
		}
	}
	printf("launched %.6f %.6f\n", cs[0].start, now());
	fflush(stdout);

	double deadline = cs[0].start + limit;
	int running = count;
	while (running > 0 && !stop) {
		double left = deadline - now();
		if (left <= 0)
			break;
		long usec = (long)((left - (long)left) * 1e6);
		struct itimerval it = {{0, 0}, {(long)left, usec < 999999 ? usec + 1 : usec}};
		setitimer(ITIMER_REAL, &it, NULL);
		int status;
		struct rusage ru;
		pid_t pid = wait4(-1, &status, 0, &ru);
		if (pid < 0)
			continue; /* the timer or a stop signal */
		double t = now();
		for (int i = 0; i < count; ++i) {
			if (cs[i].pid == pid) {
				cs[i].end = t;
				cs[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
				add_usage(&cs[i], &ru);
				--running;
				break;
			}
		}
	}
	struct itimerval off = {{0, 0}, {0, 0}};
	setitimer(ITIMER_REAL, &off, NULL);
	for (int i = 0; i < count; ++i)
		if (cs[i].status == -1)
			kill(cs[i].pid, SIGKILL);

	/* Addresses, as each namespace's kernel holds them. */
	int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
	for (int i = 0; i < count; ++i) {
		char path[96];
		snprintf(path, sizeof path, "/run/netns/%s", cs[i].name);
		int nsfd = open(path, O_RDONLY | O_CLOEXEC);
		if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
			if (nsfd >= 0)
				close(nsfd);
			continue;
		}
		close(nsfd);
		struct ifaddrs *ifa = NULL;
		if (getifaddrs(&ifa) == 0) {
			for (struct ifaddrs *a = ifa; a; a = a->ifa_next) {
				if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET ||
				    strcmp(a->ifa_name, ifname) != 0)
					continue;
				char text[INET_ADDRSTRLEN];
				inet_ntop(AF_INET, &((struct sockaddr_in *)a->ifa_addr)->sin_addr, text,
					  sizeof text);
				size_t used = strlen(cs[i].addrs);
				snprintf(cs[i].addrs + used, sizeof cs[i].addrs - used, "%s%s",
					 used ? "," : "", text);
			}
			freeifaddrs(ifa);
		}
	}
	setns(home, CLONE_NEWNET);

	/* The daemons left behind are ours now: note the namespace each runs
	   in, kill it, reap it and count it to that namespace's client. They
	   are read from this process's own list of children (it is the only
	   thread); a child adopted while the list is read is met in the next
	   round. */
	int cap = count * 4 + 16, nadopted = 0;
	pid_t *adopted_pid = calloc(cap, sizeof *adopted_pid);
	int *adopted_owner = calloc(cap, sizeof *adopted_owner);
	double orphan_cpu = 0;
	long orphan_rss = 0;
	char children[64];
	snprintf(children, sizeof children, "/proc/self/task/%d/children", (int)getpid());
	for (int round = 0; round < 3; ++round) {
		FILE *list = fopen(children, "r");
		int pid;
		while (list && fscanf(list, "%d", &pid) == 1) {
			char path[64];
			int owner = -1;
			char link[64] = "";
			snprintf(path, sizeof path, "/proc/%d/ns/net", pid);
			ssize_t n = readlink(path, link, sizeof link - 1);
			unsigned long ino = 0;
			if (n > 0) {
				link[n] = 0;
				sscanf(link, "net:[%lu]", &ino);
			}
			for (int i = 0; i < count && owner < 0; ++i)
				if (cs[i].pid == pid || (ino && cs[i].ns_ino == ino))
					owner = i;
			if (nadopted < cap) {
				adopted_pid[nadopted] = pid;
				adopted_owner[nadopted++] = owner;
			}
			kill(pid, SIGKILL);
		}
		if (list)
			fclose(list);
		int status;
		struct rusage ru;
		while ((pid = wait4(-1, &status, 0, &ru)) > 0) {
			int owner = -1;
			for (int k = 0; k < nadopted && owner < 0; ++k)
				if (adopted_pid[k] == pid)
					owner = adopted_owner[k];
			for (int i = 0; i < count && owner < 0; ++i)
				if (cs[i].pid == pid)
					owner = i;
			if (owner >= 0) {
				add_usage(&cs[owner], &ru);
			} else {
				orphan_cpu += cpu_of(&ru);
				orphan_rss += ru.ru_maxrss;
			}
		}
	}
	printf("orphans %.6f %ld\n", orphan_cpu, orphan_rss);
	for (int i = 0; i < count; ++i)
		printf("client %s %d %.6f %.6f %.6f %ld %s\n", cs[i].name, cs[i].status, cs[i].start,
		       cs[i].end, cs[i].cpu, cs[i].rss, cs[i].addrs[0] ? cs[i].addrs : "-");
	return 0;
}
"""

NOOP_SCRIPT = "#!/bin/sh\nexit 0\n"

# The capture's flush mark, sent from the server's side.
MARK = HERE / "capture_mark.py"
MARK_PORT = capture_mark.PORT

DHCLIENT_CONF = """option rfc3442-classless-static-routes code 121 = array of unsigned integer 8;
timeout {timeout};
request subnet-mask, broadcast-address, routers, domain-name, domain-name-servers,
	host-name, interface-mtu, domain-search, rfc3442-classless-static-routes;
"""


def sh(*cmd, check=True, **kw):
    return subprocess.run([str(c) for c in cmd], check=check, **kw)


def _terminate(signum, frame):
    # As an interrupt: a test runner then stops the whole session (and runs
    # its clean-up) instead of setting the fleet up again for the next test.
    raise KeyboardInterrupt(f"signal {signum}")


def mac_of(index):
    return f"02:00:5e:{(index >> 16) & 255:02x}:{(index >> 8) & 255:02x}:{index & 255:02x}"


class Fleet:
    """One lab with COUNT client namespaces named PREFIX0001 ... on its
    bridge. Use as a context manager: the namespaces, the processes and
    the lab go away on the way out, whatever happened."""

    def __init__(self, count, prefix="fl", work=None):
        self.count, self.prefix = count, prefix
        self.work = Path(work or tempfile.mkdtemp(prefix="varnel-fleet."))
        self.work.mkdir(parents=True, exist_ok=True)
        os.chmod(self.work, 0o755)
        self.lab = self.work / "lab"
        self.names = [f"{prefix}{i:04d}" for i in range(1, count + 1)]
        self.made = []          # namespaces created, deleted by name at the end
        self.procs = []         # Popen objects we started (server, capture, launcher)
        self.server_proc = None
        self.lab_up = False
        self.holder = None

    # -- life cycle --------------------------------------------------------

    def __enter__(self):
        # A SIGTERM (a test runner's timeout, a kill) unwinds through
        # __exit__ like an exception, so the namespaces still go.
        if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
            signal.signal(signal.SIGTERM, _terminate)
        try:
            self.up()
        except BaseException:
            self.down()
            raise
        return self

    def __exit__(self, *exc):
        self.down()
        return False

    def lab_run(self, *cmd, check=True, **kw):
        return sandbox.run(self.holder, [LAB, "run", self.lab, *cmd], check=check, **kw)

    def lab_popen(self, *cmd, **kw):
        return sandbox.popen(self.holder, [LAB, *cmd], **kw)

    def up(self):
        launch_c = self.work / "launch.c"
        launch_c.write_text(LAUNCH_C)
        self.launcher = self.work / "launch"
        sh("cc", "-O2", "-o", self.launcher, launch_c)
        self.noop = self.work / "noop.sh"
        self.noop.write_text(NOOP_SCRIPT)
        self.noop.chmod(0o755)
        (self.work / "state").mkdir(exist_ok=True)
        sh(LAB, "up", self.lab)
        self.lab_up = True
        self.holder = sandbox.holder_of(self.lab)
        self.lab_run("ip", "-n", "srv", "addr", "flush", "dev", "srv0")
        self.lab_run("ip", "-n", "srv", "addr", "add", f"{SERVER_ADDR}/16", "dev", "srv0")
        self.make_clients()

    def make_clients(self, count=None):
        """The client namespaces, each with an eth0 on the bridge (COUNT of
        them when given, for a fleet that changes size between runs)."""
        if self.made:
            self.remove_clients()
        if count is not None:
            self.count = count
            self.names = [f"{self.prefix}{i:04d}" for i in range(1, count + 1)]
        adds = self.work / "netns-add.batch"
        adds.write_text("".join(f"netns add {n}\n" for n in self.names))
        # Recorded before the batch runs, so a batch that fails half-way
        # still has every name it may have made deleted.
        self.made = list(self.names)
        self.lab_run("ip", "-batch", adds)
        links = self.work / "links.batch"
        links.write_text("".join(
            f"link add p{n} type veth peer name eth0 address {mac_of(i)} netns {n}\n"
            f"link set p{n} master br0 up\n" for i, n in enumerate(self.names, 1)))
        self.lab_run("ip", "-n", "hub", "-batch", links)

    def remove_clients(self):
        """Deletes the client namespaces by name (their veth pairs go with
        them) and every client file."""
        if self.made:
            # The veth pairs first: a deleted namespace takes its links
            # down only later, in the kernel's own time, and the next
            # fleet reuses their names.
            unlinks = self.work / "links-del.batch"
            unlinks.write_text("".join(f"link del p{n}\n" for n in self.made))
            self.lab_run("ip", "-n", "hub", "-force", "-batch", unlinks, check=False,
                         stderr=subprocess.DEVNULL)
            dels = self.work / "netns-del.batch"
            dels.write_text("".join(f"netns del {n}\n" for n in self.made))
            # -force: go on past a name that was never made.
            self.lab_run("ip", "-force", "-batch", dels, check=False, stderr=subprocess.DEVNULL)
            self.made = []
        state = self.work / "state"
        for f in list(state.glob("*.pid")) + list(state.glob("*.leases")):
            f.unlink()
        self.lab_run("sh", "-c", "rm -f /var/lib/varnel/* /var/tmp/gateways_*", check=False)

    def down(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.procs = []
        if self.lab_up:
            if self.holder:
                self.remove_clients()
            # Ends every process of the sandbox with its holder.
            sh(LAB, "down", self.lab, check=False)
            self.lab_up = False
        shutil.rmtree(self.work, ignore_errors=True)

    # -- server and capture ------------------------------------------------

    def start_server(self, kind, lease_s=600):
        self.stop_server()
        state = self.work / "state"
        if kind == "kea":
            db = state / "kea-leases4.csv"
            for old in state.glob("kea-leases4.csv*"):
                old.unlink()
            conf = state / "kea-dhcp4.json"
            conf.write_text(f"""{{ "Dhcp4": {{
  "interfaces-config": {{ "interfaces": [ "srv0" ], "dhcp-socket-type": "raw" }},
  "lease-database": {{ "type": "memfile", "persist": true, "name": "{db}", "lfc-interval": 0 }},
  "valid-lifetime": {lease_s}, "min-valid-lifetime": {lease_s}, "max-valid-lifetime": {lease_s},
  "authoritative": true,
  "subnet4": [ {{ "id": 1, "subnet": "{SUBNET}",
                 "pools": [ {{ "pool": "{POOL[0]} - {POOL[1]}" }} ],
                 "option-data": [ {{ "name": "routers", "data": "{SERVER_ADDR}" }} ] }} ],
  "loggers": [ {{ "name": "kea-dhcp4", "severity": "WARN",
                 "output_options": [ {{ "output": "stdout" }} ] }} ]
}} }}
""")
            cmd = ["env", f"KEA_PIDFILE_DIR={state}", f"KEA_LOCKFILE_DIR={state}",
                   "kea-dhcp4", "-c", conf]
        elif kind == "dnsmasq":
            (state / "dnsmasq.leases").write_text("")
            cmd = ["dnsmasq", "--conf-file=/dev/null", "--no-hosts", "--no-resolv", "--port=0",
                   "--keep-in-foreground", "--no-daemon", "--log-facility=-",
                   "--user=root", "--group=root", "--interface=srv0", "--bind-interfaces",
                   "--except-interface=lo", "--dhcp-authoritative", "--no-ping",
                   "--dhcp-lease-max=100000", f"--dhcp-leasefile={state / 'dnsmasq.leases'}",
                   "--pid-file=", f"--dhcp-option=option:router,{SERVER_ADDR}",
                   f"--dhcp-range={POOL[0]},{POOL[1]},{NETMASK},{lease_s}"]
        else:
            raise ValueError(kind)
        log = open(state / f"{kind}.log", "w")
        self.server_kind = kind
        self.server_proc = self.lab_popen("srv", self.lab, "srv", *cmd, stdout=log, stderr=log,
                                          stdin=subprocess.DEVNULL)
        self.procs.append(self.server_proc)
        # By the clock: on a loaded machine each look takes a while itself.
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            out = self.lab_run("ip", "netns", "exec", "srv", "ss", "-Hlun", "sport = :67",
                               capture_output=True, text=True, check=False).stdout
            if out.strip():
                return
            if self.server_proc.poll() is not None:
                break
            time.sleep(0.1)
        raise RuntimeError(f"{kind} did not start: {(state / f'{kind}.log').read_text()}")

    def stop_server(self):
        if self.server_proc and self.server_proc.poll() is None:
            self.server_proc.terminate()
            self.server_proc.wait(10)
        self.server_proc = None

    def server_leases(self):
        """{MAC: address} of the leases the server holds now."""
        state = self.work / "state"
        leases = {}
        if self.server_kind == "kea":
            # Memfile appends a row per change; the last row of an
            # address is its state. Expired or released rows are dropped.
            by_addr = {}
            for f in sorted(state.glob("kea-leases4.csv*")):
                for line in f.read_text().splitlines():
                    fields = line.split(",")
                    if fields[0] == "address" or len(fields) < 10:
                        continue
                    by_addr[fields[0]] = fields
            for addr, fields in by_addr.items():
                # address,hwaddr,client_id,valid_lifetime,expire,subnet_id,
                # fqdn_fwd,fqdn_rev,hostname,state,...
                if fields[9] == "0" and int(fields[4]) > time.time():
                    leases.setdefault(fields[1], []).append(addr)
        else:
            for line in (state / "dnsmasq.leases").read_text().splitlines():
                fields = line.split()
                if len(fields) >= 3:
                    leases.setdefault(fields[1], []).append(fields[2])
        return leases

    def start_capture(self, name="bridge.pcap"):
        pcap = self.work / name
        p = self.lab_popen("srv", self.lab, "hub", "tcpdump", "--immediate-mode", "-U", "-n",
                           "-B", "32768", "-i", "br0", "-w", pcap,
                           f"udp port 67 or udp port 68 or udp port {MARK_PORT}",
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           stdin=subprocess.DEVNULL)
        p.stderr.readline()  # "listening on ..."
        self.procs.append(p)
        return p, pcap

    def flush_capture(self, capture, timeout=10):
        """Returns once every frame the bridge saw before the call is in the
        capture's file."""
        p, pcap = capture
        capture_mark.flush(p, pcap, timeout=timeout, send=lambda tag: self.lab_run(
            "ip", "netns", "exec", "srv", "/usr/bin/python3", MARK, "srv0", tag))

    def stop_capture(self, capture):
        p, pcap = capture
        self.flush_capture(capture)
        p.send_signal(signal.SIGINT)
        p.wait(10)
        self.procs.remove(p)
        return read_pcap(pcap)

    # -- clients -----------------------------------------------------------

    def client_command(self, client, host=None, timeout_s=60):
        state = self.work / "state"
        if client == "varnel":
            return [host, "--interface", "eth0", "--timeout", str(timeout_s), "--apply-gateway",
                    "--script", self.noop, "--background", "--pidfile", f"{state}/%s.pid"]
        if client == "dhclient":
            conf = state / "dhclient.conf"
            conf.write_text(DHCLIENT_CONF.format(timeout=timeout_s + 10))
            return ["dhclient", "-1", "-cf", conf, "-lf", f"{state}/%s.leases",
                    "-pf", f"{state}/%s.pid", "-sf", self.noop, "eth0"]
        raise ValueError(client)

    def launch(self, command, limit_s=60):
        """Starts every client at once; returns a handle for wait()."""
        p = self.lab_popen("run", self.lab, self.launcher, self.prefix, 1, self.count, limit_s,
                           "eth0", "--", *command, stdout=subprocess.PIPE,
                           stdin=subprocess.DEVNULL, text=True)
        self.procs.append(p)
        first = p.stdout.readline().split()
        if not first or first[0] != "launched":
            raise RuntimeError(f"launcher failed: {first}")
        return p, float(first[1]), float(first[2])

    def wait(self, handle):
        p, t0, t1 = handle
        out, _ = p.communicate()
        self.procs.remove(p)
        clients, orphans = [], (0.0, 0)
        for line in out.splitlines():
            f = line.split()
            if f[0] == "client":
                clients.append({"name": f[1], "status": int(f[2]), "start": float(f[3]),
                                "end": float(f[4]), "cpu": float(f[5]), "rss": int(f[6]),
                                "addrs": [] if f[7] == "-" else f[7].split(",")})
            elif f[0] == "orphans":
                orphans = (float(f[1]), int(f[2]))
        for i, c in enumerate(clients, 1):
            c["mac"] = mac_of(i)
            c["bound"] = c["status"] == 0
            c["time"] = c["end"] - c["start"] if c["bound"] else float("nan")
        return {"clients": clients, "launched": (t0, t1), "orphans": orphans}

    def dhclient_addresses(self):
        """{namespace: address} from dhclient's lease files (its no-op
        script leaves the kernel without one)."""
        out = {}
        for f in (self.work / "state").glob("*.leases"):
            for line in f.read_text().splitlines():
                line = line.strip()
                if line.startswith("fixed-address"):
                    out[f.stem] = line.split()[1].rstrip(";")
        return out


def read_pcap(path):
    """Every DHCP frame of a classic pcap: time, message type, op, xid,
    client MAC, yiaddr."""
    data = Path(path).read_bytes()
    if len(data) < 24:
        return []
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xa1b2c3d4, 0xa1b23c4d) else ">"
    nano = magic in (0xa1b23c4d, 0x4d3cb2a1)
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    out, pos = [], 24
    while pos + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(endian + "IIII", data[pos:pos + 16])
        frame = data[pos + 16:pos + 16 + caplen]
        pos += 16 + caplen
        if linktype == 1:
            if len(frame) < 14 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
        elif linktype == 113:
            if len(frame) < 16 or frame[14:16] != b"\x08\x00":
                continue
            ip = frame[16:]
        else:
            continue
        if len(ip) < 20:
            continue
        ihl = (ip[0] & 15) * 4
        if len(ip) < ihl + 8 + 240 or ip[9] != 17:
            continue
        bootp = ip[ihl + 8:]
        kind, i = None, 240
        while i + 1 < len(bootp) and bootp[i] != 255:
            if bootp[i] == 0:
                i += 1
                continue
            if bootp[i] == 53 and i + 2 < len(bootp):
                kind = bootp[i + 2]
            i += 2 + bootp[i + 1]
        out.append({"time": sec + frac / (1e9 if nano else 1e6), "type": kind, "op": bootp[0],
                    "xid": struct.unpack(">I", bootp[4:8])[0], "chaddr": bootp[28:34].hex(":"),
                    "yiaddr": ".".join(map(str, bootp[16:20]))})
    return out


def waves(frames, kind=1):
    """The client messages of one type, grouped by client: wave k holds
    every client's k-th message of that type (wave 0 the first sends)."""
    per_client = {}
    for f in sorted(frames, key=lambda f: f["time"]):
        if f["op"] == 1 and f["type"] == kind:
            per_client.setdefault(f["chaddr"], []).append(f["time"])
    out = []
    for times in per_client.values():
        for k, t in enumerate(times):
            while len(out) <= k:
                out.append([])
            out[k].append(t)
    return [sorted(w) for w in out]


def densest_window(times, width_s=0.1):
    """The most of TIMES (sorted) that fall in one window of WIDTH_S."""
    best, lo = 0, 0
    for hi, t in enumerate(times):
        while t - times[lo] > width_s:
            lo += 1
        best = max(best, hi - lo + 1)
    return best

/* SPDX-License-Identifier: MIT */
/*
 * A C host that checks what the library leaves it, linked against the
 * shared library as a product links it. Before the run it sets dispositions
 * and a signal mask of its own, starts a child of its own and installs a
 * SIGCHLD handler; during the run its front end (a thread on the notice
 * socket) starts and waits for more children, one while the hook starts;
 * after the run it compares every disposition and the mask with what it set,
 * waits for its children by pid, looks for any child it did not start, and
 * makes sure SIGTERM still reaches it. Every finding goes into a report
 * file, one KEY=value line each, written whole at the end.
 *
 * With --thread it follows the threaded pattern of the integration guide:
 * the library's four signals blocked in main before any thread starts, the
 * run on a worker thread, and SIGTERM taken with sigtimedwait after the run.
 */
#define _GNU_SOURCE
#include <varnel.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

static client_options options;
static char report_path[256];
static char frontend_path[108];
static int thread_mode;
static pid_t host_pid;

/* What the report says, filled as the checks go. */
static char found[16][160];
static int n_found;

static void note(const char *key, const char *value)
{
	if (n_found < 16)
		snprintf(found[n_found++], sizeof found[0], "%s=%s", key, value);
}

static void note_int(const char *key, int value)
{
	char text[16];
	snprintf(text, sizeof text, "%d", value);
	note(key, text);
}

static void write_report(const char *path)
{
	char tmp[300];
	snprintf(tmp, sizeof tmp, "%s.tmp", path);
	FILE *f = fopen(tmp, "w");
	if (!f)
		return;
	for (int i = 0; i < n_found; i++)
		fprintf(f, "%s\n", found[i]);
	fclose(f);
	rename(tmp, path);
}

/* The host's own handlers. */
static volatile sig_atomic_t host_sigterm;
static void on_term(int sig, siginfo_t *info, void *context)
{
	(void)sig, (void)info, (void)context;
	host_sigterm = 1;
}
static void on_hup(int sig)
{
	(void)sig;
}
/* A SIGCHLD handler of the host's own: its disposition must survive. */
static void on_chld(int sig)
{
	(void)sig;
}

/* The host's dispositions, set before the run. */
static void set_host_dispositions(void)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_sigaction = on_term;
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	sigaddset(&sa.sa_mask, SIGUSR1);
	sigaction(SIGTERM, &sa, NULL);

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_hup;
	sa.sa_flags = SA_NODEFER;
	sigaddset(&sa.sa_mask, SIGUSR2);
	sigaction(SIGHUP, &sa, NULL);

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = SIG_IGN;
	sigaction(SIGINT, &sa, NULL);

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_chld;
	sa.sa_flags = SA_NOCLDSTOP | SA_RESTART;
	sigaction(SIGCHLD, &sa, NULL);
}

static struct sigaction before[NSIG];
static int have_before[NSIG];

static void take_dispositions(void)
{
	for (int sig = 1; sig < NSIG; sig++)
		have_before[sig] = sigaction(sig, NULL, &before[sig]) == 0;
}

static int same_set(const sigset_t *a, const sigset_t *b)
{
	for (int sig = 1; sig < NSIG; sig++)
		if (sigismember(a, sig) != sigismember(b, sig))
			return 0;
	return 1;
}

/* "same", or the signals whose disposition changed. */
static void check_dispositions(void)
{
	char changed[160] = "";
	for (int sig = 1; sig < NSIG; sig++) {
		struct sigaction now;
		if (!have_before[sig] || sigaction(sig, NULL, &now) != 0)
			continue;
		if (now.sa_handler != before[sig].sa_handler ||
		    now.sa_flags != before[sig].sa_flags || !same_set(&now.sa_mask, &before[sig].sa_mask)) {
			char one[8];
			snprintf(one, sizeof one, "%s%d", changed[0] ? "," : "", sig);
			strncat(changed, one, sizeof changed - strlen(changed) - 1);
		}
	}
	note("actions", changed[0] ? changed : "same");
}

/* A child of the host's own that ends with `code` once `release` (a pipe's
 * read end) sees end-of-file, or at once when it is -1. */
static pid_t own_child(int code, int release)
{
	pid_t pid = fork();
	if (pid == 0) {
		/* No copy of another child's release may stay open here. */
		for (int fd = 3; fd < 1024; fd++)
			if (fd != release)
				close(fd);
		char c;
		if (release >= 0)
			while (read(release, &c, 1) > 0)
				;
		_exit(code);
	}
	if (release >= 0)
		close(release);
	return pid;
}

/* The exit code of our own child, or "ECHILD" and the like. */
static void note_wait(const char *key, pid_t pid)
{
	int status = 0;
	pid_t got;
	do
		got = waitpid(pid, &status, 0);
	while (got < 0 && errno == EINTR);
	if (got != pid)
		note(key, strerrorname_np(errno));
	else if (WIFEXITED(status))
		note_int(key, WEXITSTATUS(status));
	else
		note(key, "abnormal");
}

/* The child started before the run, and what holds it until the front end
 * lets it go during the run. */
static pid_t before_child = -1;
static int before_hold = -1;

static void let_before_child_go(void)
{
	if (before_hold >= 0) {
		close(before_hold);
		before_hold = -1;
	}
}

/* The front end: answers every notice, and starts and waits for children of
 * its own at two moments of the run: when the lease is configured, and
 * between the notice that announces the hook and the next one, while the
 * hook has just been started. Then it lets the child from before the run
 * end, so that it ends during the run too. */
static int listener = -1;
static pthread_mutex_t hook_lock = PTHREAD_MUTEX_INITIALIZER;
static int hook_hold = -1;
static pid_t hook_child = -1;

/* The child started at the hook's notice ends; a waitpid(-1) must find it
 * and nothing of the library's. */
static void hook_check(void)
{
	pthread_mutex_lock(&hook_lock);
	if (hook_child > 0) {
		close(hook_hold);
		int code = 0;
		pid_t got;
		do
			got = waitpid(-1, &code, 0);
		while (got < 0 && errno == EINTR);
		if (got == hook_child && WIFEXITED(code))
			note_int("child_at_hook", WEXITSTATUS(code));
		else
			note("child_at_hook", got < 0 ? strerrorname_np(errno) : "foreign");
		hook_child = -1;
		/* The child from before the run ends now, during it. */
		let_before_child_go();
	}
	pthread_mutex_unlock(&hook_lock);
}

/* REPORT.hook says the front end has its child of the hook's moment: a
 * test stops the run only after that, or the run's end could come before
 * the hook's notice is through and leave that moment unchecked. */
static void mark_at_hook(void)
{
	char path[300];
	snprintf(path, sizeof path, "%s.hook", report_path);
	int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0)
		close(fd);
}

static void *front_end(void *unused)
{
	(void)unused;
	int conn = accept(listener, NULL, NULL);
	if (conn < 0)
		return NULL;
	char block[QT_BLOCK_SIZE];
	int configured = 0, at_hook = 0, stop_sent = 0;
	for (;;) {
		size_t have = 0;
		while (have < sizeof block) {
			ssize_t n = recv(conn, block + have, sizeof block - have, 0);
			if (n <= 0)
				goto done;
			have += (size_t)n;
		}
		block[sizeof block - 1] = '\0';
		int status = 0;
		char *field = strchr(block, ';');
		if (field)
			status = atoi(strchr(field + 1, ';') ? strchr(field + 1, ';') + 1 : "0");
		/* The hook has been started since its notice. */
		hook_check();
		if (status == QT_STATUS_CONFIGURED && !configured) {
			configured = 1;
			note_wait("child_during", own_child(5, -1));
		}
		if (status == QT_STATUS_LOG && !at_hook && strstr(block, "exec \"")) {
			int hold[2];
			if (pipe(hold) == 0) {
				at_hook = 1;
				pthread_mutex_lock(&hook_lock);
				hook_child = own_child(6, hold[0]);
				hook_hold = hold[1];
				pthread_mutex_unlock(&hook_lock);
				mark_at_hook();
			}
		}
		/* The pass that reports the lost lease ends the run without another
		 * look at the signals: a stop sent now comes while the run ends, and
		 * must reach the host afterwards. */
		if (status == QT_STATUS_LOG && !stop_sent && strstr(block, ";lost lease") &&
		    !strstr(block, "rebind")) {
			stop_sent = 1;
			kill(getpid(), SIGTERM);
		}
		if (send(conn, "ok", 2, MSG_NOSIGNAL) != 2)
			break;
	}
done:
	close(conn);
	return NULL;
}

static int start_front_end(void)
{
	struct sockaddr_un addr;
	memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	strlcpy(addr.sun_path, frontend_path, sizeof addr.sun_path);
	unlink(frontend_path);
	listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listener < 0 || bind(listener, (struct sockaddr *)&addr, sizeof addr) != 0 ||
	    listen(listener, 1) != 0)
		return -1;
	/* The front end never takes a signal: they belong to the run. */
	sigset_t all, old;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &old);
	pthread_t thread;
	int rc = pthread_create(&thread, NULL, front_end, NULL);
	pthread_sigmask(SIG_SETMASK, &old, NULL);
	if (rc != 0)
		return -1;
	pthread_detach(thread);
	setSocketName(frontend_path);
	setInterfaceName(options.interface);
	initQtLoggerSocket();
	return 0;
}

/* True when `allowed` (or -1 for none) is the only child of any of this
 * process's threads, running or a zombie. */
static int only_child(pid_t allowed)
{
	DIR *tasks = opendir("/proc/self/task");
	if (!tasks)
		return 0;
	int others = 0;
	struct dirent *task;
	while ((task = readdir(tasks)) != NULL) {
		if (task->d_name[0] == '.')
			continue;
		char path[300];
		snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
		FILE *f = fopen(path, "r");
		if (!f)
			continue;
		int pid;
		while (fscanf(f, "%d", &pid) == 1)
			if (pid != allowed)
				others++;
		fclose(f);
	}
	closedir(tasks);
	return others == 0;
}

static const char *reason_name(int reason)
{
	static const char *const names[] = {"NONE", "SIGTERM", "SIGINT", "SIGHUP", "LEASE_LOST",
					    "TIMEOUT", "SETUP_FAILED", "BACKGROUND", "TEST_DONE",
					    "FAILED"};
	if (reason >= 0 && reason < (int)(sizeof names / sizeof names[0]))
		return names[reason];
	return "unknown";
}

static int pidfd = -1;
static int run_rc;
static sigset_t mask_before, mask_after;

/* The run and what the run's thread sees right after it. */
static void *run(void *unused)
{
	(void)unused;
	pthread_sigmask(SIG_BLOCK, NULL, &mask_before);
	run_rc = dhcp_run(&options, &pidfd);
	pthread_sigmask(SIG_BLOCK, NULL, &mask_after);
	return NULL;
}

int main(int argc, char **argv)
{
	host_pid = getpid();
	int loglevel = LOG_WARNING;
	for (int i = 1; i < argc; i++) {
		const char *flag = argv[i];
		const char *value = i + 1 < argc ? argv[i + 1] : "";
		if (!strcmp(flag, "--interface"))
			strlcpy(options.interface, value, sizeof options.interface), i++;
		else if (!strcmp(flag, "--logprefix"))
			setlogprefix(value), i++;
		else if (!strcmp(flag, "--loglevel"))
			loglevel = atoi(value), i++;
		else if (!strcmp(flag, "--report"))
			strlcpy(report_path, value, sizeof report_path), i++;
		else if (!strcmp(flag, "--frontend"))
			strlcpy(frontend_path, value, sizeof frontend_path), i++;
		else if (!strcmp(flag, "--timeout"))
			options.timeout = atoi(value), i++;
		else if (!strcmp(flag, "--script"))
			options.script = argv[++i];
		else if (!strcmp(flag, "--request-address")) {
			struct in_addr a;
			inet_pton(AF_INET, value, &a);
			options.request_address = a.s_addr;
			i++;
		} else if (!strcmp(flag, "--pidfile"))
			strlcpy(options.pidfile, value, sizeof options.pidfile), i++;
		else if (!strcmp(flag, "--test"))
			options.test = true;
		else if (!strcmp(flag, "--inform"))
			options.inform = true;
		else if (!strcmp(flag, "--request"))
			options.request = true;
		else if (!strcmp(flag, "--background"))
			options.background = true;
		else if (!strcmp(flag, "--thread"))
			thread_mode = 1;
		else {
			fprintf(stderr, "guest-host: unknown flag %s\n", flag);
			return 2;
		}
	}
	if (!report_path[0])
		return 2;

	setup_packet_filters();
	srandomdev();
	setloglevel(loglevel);
	note("reason_before", reason_name(dhcp_end_reason()));

	set_host_dispositions();
	sigset_t host_mask;
	sigemptyset(&host_mask);
	if (thread_mode) {
		/* The library's signals, blocked before any thread starts. */
		sigaddset(&host_mask, SIGHUP);
		sigaddset(&host_mask, SIGALRM);
		sigaddset(&host_mask, SIGTERM);
		sigaddset(&host_mask, SIGINT);
	} else {
		sigaddset(&host_mask, SIGUSR2);
		sigaddset(&host_mask, SIGALRM);
		sigaddset(&host_mask, SIGINT);
	}
	pthread_sigmask(SIG_SETMASK, &host_mask, NULL);
	take_dispositions();

	int hold[2];
	if (pipe(hold) == 0) {
		before_child = own_child(3, hold[0]);
		before_hold = hold[1];
	}
	if (options.pidfile[0])
		pidfd = open(options.pidfile, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (frontend_path[0] && start_front_end() != 0)
		return 1;
	/* The background child would hold the child's release open. */
	if (options.background)
		let_before_child_go();

	if (thread_mode) {
		pthread_t worker;
		pthread_create(&worker, NULL, run, NULL);
		pthread_join(worker, NULL);
	} else {
		run(NULL);
	}

	/* In the background child only this thread exists, and the host's
	 * children belong to the foreground process. */
	const int foreground = getpid() == host_pid;
	note_int("rc", run_rc);
	note("reason", reason_name(dhcp_end_reason()));
	check_dispositions();
	note("mask", same_set(&mask_after, &mask_before) && same_set(&mask_after, &host_mask) ? "same"
											    : "changed");
	/* A hook started by the run's last steps had no notice after it. */
	hook_check();
	let_before_child_go();
	if (foreground)
		note_wait("child_before", before_child);
	note_wait("child_after", own_child(7, -1));
	/* Nothing is left that the host did not start, running or ended,
	 * whatever kind of child it might be; in the foreground process of a
	 * hand-over, the background child is the one child it has. */
	pid_t daemon = -1;
	if (run_rc == 0) {
		FILE *f = fopen(options.pidfile, "r");
		if (f) {
			if (fscanf(f, "%d", &daemon) != 1)
				daemon = -1;
			fclose(f);
		}
	}
	note("children_left", only_child(daemon) ? "none" : "some");

	if (thread_mode) {
		/* SIGTERM is still the host's: blocked everywhere, it waits to be
		 * taken. The test sends it once the report is there. */
		write_report(report_path);
		sigset_t term;
		sigemptyset(&term);
		sigaddset(&term, SIGTERM);
		struct timespec limit = {20, 0};
		return sigtimedwait(&term, NULL, &limit) == SIGTERM ? 0 : 1;
	}
	/* A SIGTERM that came while the run ended has reached the host. */
	note("sigterm_at_return", host_sigterm ? "handled" : "none");
	host_sigterm = 0;
	/* The host's own SIGTERM handler is back. */
	kill(getpid(), SIGTERM);
	note("sigterm_after", host_sigterm ? "handled" : "lost");
	if (foreground) {
		write_report(report_path);
	} else {
		char child_path[300];
		snprintf(child_path, sizeof child_path, "%s.child", report_path);
		write_report(child_path);
	}
	if (frontend_path[0])
		closeQtLoggerSocket();
	return 0;
}

/* SPDX-License-Identifier: MIT */
/*
 * background_host: runs the client until a lease is bound, then lets it go
 * on in the background. The library forks once bound: the call of dhcp_run
 * in the foreground process returns 0 right after the fork, having written
 * the child's process id through the pid-file descriptor (and closed it);
 * the child carries on inside dhcp_run and returns only when its own run
 * ends, with -1, after removing the pid file named in the options. Both
 * processes come back to this main(), so it tells them apart by pid.
 *
 *   background_host INTERFACE PIDFILE
 *
 * Stop the background client with:  kill -TERM $(cat PIDFILE)
 * Build:  cc background_host.c $(pkg-config --cflags --libs varnel)
 */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include <varnel.h>

int main(int argc, char **argv)
{
	static client_options options;
	pid_t host = getpid();
	int pidfd, result;

	if (argc != 3 || strlen(argv[1]) >= sizeof options.interface ||
	    strlen(argv[2]) >= sizeof options.pidfile) {
		fprintf(stderr, "usage: %s INTERFACE PIDFILE\n", argv[0]);
		return 2;
	}
	strcpy(options.interface, argv[1]);
	strcpy(options.pidfile, argv[2]);
	options.timeout = 30;
	options.apply_gateway = true;
	options.apply_dns = true;
	options.background = true;

	/* Opened by the host, written by the library at the fork. O_NOFOLLOW:
	 * a link planted at the path must not redirect the write. */
	pidfd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
	if (pidfd < 0) {
		perror(argv[2]);
		return 1;
	}

	setup_packet_filters();
	srandomdev();
	setloglevel(LOG_INFO);

	result = dhcp_run(&options, &pidfd);

	if (getpid() != host)
		return 0; /* the background child, at the end of its run */
	if (pidfd >= 0)
		close(pidfd); /* no fork happened: the descriptor is still ours */
	if (result == 0) {
		printf("bound; the client goes on in the background\n");
		return 0;
	}
	fprintf(stderr, "no lease\n");
	unlink(argv[2]);
	return 1;
}

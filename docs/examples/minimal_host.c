/* SPDX-License-Identifier: MIT */
/*
 * minimal_host: the smallest useful host of the library. It runs a plain
 * DHCP client on one interface in the foreground, applies routes and the
 * resolver configuration, and optionally reports to a front end listening
 * on a UNIX stream socket (see docs/integration.md for the notice protocol).
 *
 *   minimal_host INTERFACE [SOCKET]
 *
 * Build:  cc minimal_host.c $(pkg-config --cflags --libs varnel)
 * It ends when the client gives up, or on SIGTERM/SIGINT (stop) or SIGHUP
 * (release the lease and stop); SIGALRM renews at once.
 */
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <varnel.h>

int main(int argc, char **argv)
{
	/* Static, so every setting this host does not name is zero: the
	 * record's zero values are the plain client's defaults. */
	static client_options options;
	int pidfd = -1;
	int result;

	if (argc < 2 || argc > 3) {
		fprintf(stderr, "usage: %s INTERFACE [SOCKET]\n", argv[0]);
		return 2;
	}
	if (strlen(argv[1]) >= sizeof options.interface) {
		fprintf(stderr, "%s: interface name too long\n", argv[1]);
		return 2;
	}
	strcpy(options.interface, argv[1]);
	options.timeout = 30;        /* seconds for one exchange */
	options.apply_gateway = true; /* install the default routes */
	options.apply_dns = true;     /* write the resolver configuration */

	/* Once per process, before the first run. */
	setup_packet_filters();
	setloglevel(LOG_INFO);
	srandomdev();

	if (argc == 3) {
		/* The front end must already listen and must answer every
		 * 2048-byte notice: the next one goes only after the answer,
		 * and a front end that takes 30 s loses the channel. The client
		 * never waits for it. setlogquiet keeps the channel's echo lines
		 * off our standard output. */
		setlogquiet(1);
		setSocketName(argv[2]);
		setInterfaceName(argv[1]);
		initQtLoggerSocket();
	}

	/* Blocks until the run ends; returns -1 then (0 only in the
	 * foreground process of a run that forked into the background). */
	result = dhcp_run(&options, &pidfd);

	if (argc == 3)
		closeQtLoggerSocket();
	return result == 0 ? 0 : 1;
}

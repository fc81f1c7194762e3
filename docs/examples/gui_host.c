/* SPDX-License-Identifier: MIT */
/*
 * gui_host: a host that is its own front end. One thread runs the client
 * (dhcp_run blocks in it); a second thread listens on the notice socket,
 * prints every notice and acknowledges it. The library waits for each
 * acknowledgement before it goes on, so the listener must never wait for
 * the client thread, and it blocks every signal: the client's handlers
 * then run on the client thread, whose blocking calls they interrupt.
 *
 *   gui_host INTERFACE SOCKET-PATH
 *
 * Build:  cc -pthread gui_host.c $(pkg-config --cflags --libs varnel)
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <varnel.h>

/* What a status code says; 2, 5 and 6 name a received reply when the text
 * is empty and a message being sent when it starts with "send ". */
static const char *meaning(int status, const char *text)
{
	switch (status) {
	case 1: case 3: case 4: case 7: case 8:
		return text;
	case 2: return text[0] ? text : "offer received";
	case 5: return text[0] ? text : "acknowledgement received";
	case 6: return text[0] ? text : "negative acknowledgement received";
	case QT_STATUS_CONFLICT_CHECK: return "checking the address with ARP";
	case QT_STATUS_ACCEPTED: return "lease accepted";
	case QT_STATUS_CONFIGURED: return "address and routes configured";
	case QT_STATUS_LOG: return text;
	default: return "unknown status";
	}
}

/* Reads exactly one 2048-byte block; a stream may deliver it in pieces. */
static int read_block(int fd, char *block)
{
	size_t have = 0;
	while (have < QT_BLOCK_SIZE) {
		ssize_t n = read(fd, block + have, QT_BLOCK_SIZE - have);
		if (n == 0)
			return 0;
		if (n < 0) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		have += (size_t)n;
	}
	return 1;
}

static void *listener(void *arg)
{
	int server = *(int *)arg;
	int peer = accept(server, NULL, NULL);
	char block[QT_BLOCK_SIZE + 1];

	if (peer < 0) {
		perror("accept");
		return NULL;
	}
	while (read_block(peer, block) == 1) {
		/* "IFNAME;LEVEL;STATUS;TEXT\n", zero-filled to 2048 bytes. The
		 * text may itself hold ';' and newlines: split three times only. */
		char *ifname = block, *level, *status, *text;
		block[QT_BLOCK_SIZE] = '\0';
		level = strchr(ifname, ';');
		status = level ? strchr(level + 1, ';') : NULL;
		text = status ? strchr(status + 1, ';') : NULL;
		if (text) {
			size_t len;
			*level++ = *status++ = *text++ = '\0';
			len = strlen(text);
			while (len > 0 && text[len - 1] == '\n')
				text[--len] = '\0';
			printf("[%s] %s: %s\n", ifname, status, meaning(atoi(status), text));
			fflush(stdout);
		}
		/* Any 1 to 4 bytes will do; without them the client waits. */
		if (write(peer, "ok", 2) != 2)
			break;
	}
	close(peer);
	return NULL;
}

int main(int argc, char **argv)
{
	static client_options options;
	struct sockaddr_un addr;
	sigset_t all, old;
	pthread_t thread;
	int server, pidfd = -1, result;

	if (argc != 3 || strlen(argv[1]) >= sizeof options.interface ||
	    strlen(argv[2]) >= sizeof addr.sun_path) {
		fprintf(stderr, "usage: %s INTERFACE SOCKET-PATH\n", argv[0]);
		return 2;
	}
	strcpy(options.interface, argv[1]);
	options.timeout = 30;
	options.apply_gateway = true;
	options.apply_dns = true;

	/* The front end listens before the library connects. */
	memset(&addr, 0, sizeof addr);
	addr.sun_family = AF_UNIX;
	strcpy(addr.sun_path, argv[2]);
	unlink(argv[2]);
	server = socket(AF_UNIX, SOCK_STREAM, 0);
	if (server < 0 || bind(server, (struct sockaddr *)&addr, sizeof addr) < 0 ||
	    listen(server, 1) < 0) {
		perror(argv[2]);
		return 1;
	}
	/* The listener thread inherits a mask that blocks every signal. */
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, &old);
	if (pthread_create(&thread, NULL, listener, &server) != 0) {
		fprintf(stderr, "pthread_create failed\n");
		return 1;
	}
	pthread_sigmask(SIG_SETMASK, &old, NULL);

	setup_packet_filters();
	srandomdev();
	setloglevel(LOG_INFO);
	setlogquiet(1); /* no "received: ok" on our standard output */
	setSocketName(argv[2]);
	setInterfaceName(argv[1]);
	if (initQtLoggerSocket() < 0)
		fprintf(stderr, "front end not reached; running without it\n");

	result = dhcp_run(&options, &pidfd);

	/* Closing the channel ends the listener's stream. */
	closeQtLoggerSocket();
	pthread_join(thread, NULL);
	close(server);
	unlink(argv[2]);
	return result == 0 ? 0 : 1;
}

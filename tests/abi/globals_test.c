/* SPDX-License-Identifier: MIT */
/*
 * A host that defines variables of the names the library exports for its
 * notice channel: sockfd, mesg and ns, and two of the tables the library
 * reads, prioritynames and dhcp_messages. The executable's definitions take
 * the names over, so the library's mirrors land in the host's variables;
 * the library's own work must not change: its notices reach the front end
 * whatever the host writes into sockfd or mesg, its close closes its own
 * socket, ns is left alone, and the level and message names are its own.
 * The front end is a listener of this process, answered ahead so that
 * nothing waits.
 */
#include <varnel.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

int sockfd = 555;
char mesg[1024] = "the host's own text";
int ns = 7;
const log_name prioritynames[] = {{"hijacked", 3}, {NULL, -1}};
const dhcp_message_name dhcp_messages[] = {{1, "HIJACKED"}, {-1, NULL}};

static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "FAILED: %s\n", what);
		failures++;
	}
}

/* One whole block from the front end's side, or an empty line. */
static void read_block(int fd, char *line, size_t size)
{
	char block[QT_BLOCK_SIZE];
	size_t have = 0;
	ssize_t n;

	line[0] = '\0';
	while (have < sizeof block &&
	       (n = recv(fd, block + have, sizeof block - have, MSG_DONTWAIT)) > 0)
		have += (size_t)n;
	if (have == sizeof block)
		snprintf(line, size, "%s", block);
}

int main(void)
{
	char dir[] = "/tmp/varnel-globals-XXXXXX";
	char path[64];
	char line[QT_BLOCK_SIZE];
	struct sockaddr_un address;
	int listener, front_end, decoy[2];
	char byte;
	char console[256] = "";
	FILE *capture = tmpfile();
	int saved_stderr = dup(2);
	size_t n;

	if (!mkdtemp(dir))
		return 1;
	snprintf(path, sizeof path, "%s/gui.sock", dir);
	memset(&address, 0, sizeof address);
	address.sun_family = AF_UNIX;
	strcpy(address.sun_path, path);
	listener = socket(AF_UNIX, SOCK_STREAM, 0);
	if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
	    listen(listener, 1) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, decoy) != 0) {
		perror("set-up");
		return 1;
	}

	setlogquiet(1);
	setSocketName(path);
	setInterfaceName("eth0");
	check(initQtLoggerSocket() == 0, "the library connects to the front end");
	front_end = accept(listener, NULL, NULL);
	if (front_end < 0 || send(front_end, "ok..ok..ok..", 12, 0) != 12) {
		perror("front end");
		return 1;
	}
	check(sockfd != 555, "the library mirrors its descriptor into the host's sockfd");

	/* The host scribbles over the names: a socket of its own in sockfd,
	 * its own text in mesg. */
	sockfd = decoy[0];
	strcpy(mesg, "the host's own text");
	if (!capture || saved_stderr < 0)
		return 1;
	fflush(stderr);
	dup2(fileno(capture), 2);
	logger(LOG_ERR, "library line %d", 1);
	fflush(stderr);
	dup2(saved_stderr, 2);
	rewind(capture);
	n = fread(console, 1, sizeof console - 1, capture);
	console[n] = '\0';
	check(strcmp(console, "err, library line 1\n") == 0, "the console line names the level as ever");
	check(dhcp_message(1) && strcmp(dhcp_message(1), "DHCP_DISCOVER") == 0,
	      "message names come from the library's table");
	read_block(front_end, line, sizeof line);
	check(strcmp(line, "eth0;3;13;library line 1\n\n") == 0,
	      "the logger's notice reaches the front end with its own text");
	errno = 0;
	check(recv(decoy[1], &byte, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN,
	      "nothing is sent on the host's descriptor");
	logSendToQt(DHCP_REQUEST);
	read_block(front_end, line, sizeof line);
	check(strcmp(line, "eth0;6;3;send request\n") == 0, "a protocol notice reaches the front end");

	sockfd = decoy[0];
	check(closeQtLoggerSocket() == 0, "the library closes its own socket");
	check(fcntl(decoy[0], F_GETFD) != -1, "the host's descriptor stays open");
	/* End of stream, or a reset for the answer the library left unread. */
	errno = 0;
	check(recv(front_end, &byte, 1, MSG_DONTWAIT) <= 0 && errno != EAGAIN,
	      "the front end sees the library's end close");
	check(ns == 7, "ns is the host's alone");

	unlink(path);
	rmdir(dir);
	if (failures == 0)
		printf("the library kept its own channel and tables with the host's sockfd, mesg, ns, prioritynames and dhcp_messages\n");
	return failures == 0 ? 0 : 1;
}

/* SPDX-License-Identifier: MIT */
/*
 * A host that happens to define names the library exports: its own logger()
 * and its own retval. The executable's definitions come first in symbol
 * lookup, so without care the library would call the host's logger for its
 * own messages and read the host's retval as its notice gate. The library
 * must keep its own behaviour: its messages go through its own logger (the
 * console line on standard error), and the host's retval of 0 does not open
 * the notice channel.
 */
#include <varnel.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static int host_logger_calls;

void logger(int level, const char *format, ...)
{
	(void)level;
	(void)format;
	host_logger_calls++;
}

/* The host's own variable, "open" in the library's terms. */
int retval = 0;

static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		fprintf(stderr, "FAILED: %s\n", what);
		failures++;
	}
}

/* Runs read_interface on a missing interface with standard error sent to a
 * file, and returns what the library printed there. */
static void library_error_line(char *out, size_t size)
{
	FILE *capture = tmpfile();
	int saved = dup(2);
	size_t n;

	out[0] = '\0';
	if (!capture || saved < 0)
		return;
	fflush(stderr);
	dup2(fileno(capture), 2);
	check(read_interface("nosuch-varnel0") == NULL, "read_interface of a missing interface fails");
	fflush(stderr);
	dup2(saved, 2);
	close(saved);
	rewind(capture);
	n = fread(out, 1, size - 1, capture);
	out[n] = '\0';
	fclose(capture);
}

int main(void)
{
	char line[512];
	int pair[2];
	char byte;

	library_error_line(line, sizeof line);
	check(host_logger_calls == 0, "the library's messages do not reach the host's logger");
	check(strncmp(line, "err, ", 5) == 0, "the library's own logger printed its error line");

	/* The library's notice descriptor starts at 0: make standard input a
	 * socket whose far end we watch, with an acknowledgement waiting so that
	 * a wrongly opened gate cannot block the test. */
	if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
		perror("socketpair");
		return 1;
	}
	if (write(pair[1], "ack!", 4) != 4 || dup2(pair[0], 0) != 0) {
		perror("set-up");
		return 1;
	}
	logToQt(6, 13, "must not be sent");
	errno = 0;
	check(recv(pair[1], &byte, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN,
	      "the host's retval does not open the library's notice gate");

	if (failures == 0)
		printf("the library kept its own logger and gate: [%s]\n", strtok(line, "\n"));
	return failures == 0 ? 0 : 1;
}

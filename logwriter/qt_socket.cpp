// SPDX-License-Identifier: MIT
// The notice channel to the hosting GUI. The GUI listens on a UNIX stream
// socket; every notice is one 2048-byte block answered by a short
// acknowledgement, so the front end paces the client. Diagnostics of this
// channel go straight to syslog and never through logger(), which would
// feed them back into the channel.
//
// Sends carry MSG_NOSIGNAL: a front end that has gone away turns into a
// failed send and a "Server closed" line, never a SIGPIPE that would end
// the host process. The socket is close-on-exec: the hook script and
// resolvconf have no business on the GUI's channel.
//
// The wait for an acknowledgement is bounded (ack_timeout_ms): a front end
// that accepts and then stops answering would otherwise hold the client
// still, past renewal and past the end of its lease. Past the bound the
// channel is shut down in both directions, which is exactly the state of a
// channel the front end has closed. The bound is generous: a front end that
// is merely slow loses nothing. A signal still ends one wait early, as a
// failed read did before, so the engine acts on it.
#include <varnel.h>

#include "logwriter/logwriter.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {

char socketName[255];
char interfaceName[16];
int sockfd = 0;
int retval = -1;
char mesg[1024];
int ns = 0;

} // extern "C"

namespace varnel::logwriter {

int ack_timeout_ms = 30000;

} // namespace varnel::logwriter

namespace {

// Texts of the notices for the messages the client sends, by message type.
constexpr const char *send_texts[] = {
	nullptr,         "send discover", "send offer",   "send request", "send decline",
	"send ack",      "send nak",      "send release", "send inform",
};
static_assert(sizeof(send_texts) / sizeof(send_texts[0]) == DHCP_INFORM + 1);

constexpr size_t ack_max = 4;

// sun_path holds 107 characters and the terminator; socketName can hold
// 254, so the length is checked before the copy.
constexpr size_t sun_path_max = sizeof(sockaddr_un::sun_path) - 1;
static_assert(sun_path_max == 107);

// True while sockfd holds a socket that initQtLoggerSocket made and that
// has not been closed yet. sockfd starts at 0, which is standard input: a
// close before any init must not take that away from the host.
bool socket_owned = false;

// The gate as the library sees it. The exported retval mirrors it for hosts
// that read it, but the library never decides on retval itself: a host that
// defines a variable of that name (the executable's definition wins over
// ours) must not open or close the channel by accident.
int gate = -1;

int set_gate(int value)
{
	gate = value;
	retval = value;
	return value;
}

enum class AckWait { ready, timed_out, interrupted };

// Waits until the acknowledgement can be read (or the stream has ended or
// failed, which the read then reports), a signal arrives, or the bound has
// passed.
AckWait wait_for_ack()
{
	pollfd entry{sockfd, POLLIN, 0};
	int n = ::poll(&entry, 1, varnel::logwriter::ack_timeout_ms);
	if (n > 0)
		return AckWait::ready;
	if (n == 0)
		return AckWait::timed_out;
	return errno == EINTR ? AckWait::interrupted : AckWait::ready;
}

void say(const char *line)
{
	std::fputs(line, stdout);
	std::fflush(stdout);
}

} // namespace

extern "C" {

VARNEL_API int setSocketName(const char *path)
{
	return static_cast<int>(strlcpy(socketName, path ? path : "", sizeof socketName));
}

VARNEL_API int setInterfaceName(const char *name)
{
	return static_cast<int>(strlcpy(interfaceName, name ? name : "", sizeof interfaceName));
}

VARNEL_API int initQtLoggerSocket(void)
{
	say("start init \n");

	// A path that does not fit the address record cannot be reached; cutting
	// it would connect to a different socket, so the gate stays closed.
	if (::strnlen(socketName, sizeof socketName) > sun_path_max) {
		say("ERROR socket name too long \n");
		syslog(LOG_ERR, "[pelmo] ERROR socket name longer than %zu characters", sun_path_max);
		set_gate(-1);
		say("init Qt Logger Socket done \n");
		return gate;
	}

	sockfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (sockfd < 0) {
		say("ERROR opening socket \n");
		socket_owned = false;
		return set_gate(sockfd);
	}
	socket_owned = true;

	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, socketName, std::strlen(socketName) + 1);
	set_gate(::connect(sockfd, reinterpret_cast<const sockaddr *>(&address), sizeof address));
	if (gate < 0)
		say("ERROR connecting \n");
	say("init Qt Logger Socket done \n");
	return gate;
}

VARNEL_API int closeQtLoggerSocket(void)
{
	set_gate(-1);
	if (!socket_owned) {
		errno = EBADF;
		return -1;
	}
	socket_owned = false;
	int result = ::close(sockfd);
	// The number may be handed out again; a second close must not hit it.
	sockfd = -1;
	return result;
}

VARNEL_API void sendToQt(qt_message *msg)
{
	if (!msg)
		return;

	// Precisions keep the format inside the record even when a host hands
	// in fields without their terminator.
	char block[QT_BLOCK_SIZE] = {};
	int n = std::snprintf(block, sizeof block, "%.*s;%d;%d;%.*s\n",
			      static_cast<int>(sizeof msg->ifname), msg->ifname, msg->level,
			      msg->status, static_cast<int>(sizeof msg->text), msg->text);
	if (n <= 0) {
		syslog(LOG_INFO, "[pelmo] ERROR filling message buffer");
		return;
	}

	ssize_t sent = ::send(sockfd, block, sizeof block, MSG_NOSIGNAL);
	syslog(LOG_INFO, "[pelmo] INFO writing to socket: [%d:%d] %.*s (%.*s)", msg->level,
	       msg->status, static_cast<int>(sizeof msg->text), msg->text,
	       static_cast<int>(sizeof msg->ifname), msg->ifname);
	if (sent <= 0)
		syslog(LOG_ERR, "[pelmo] ERROR writing to socket: [%d:%d] %.*s (%.*s)",
		       msg->level, msg->status, static_cast<int>(sizeof msg->text), msg->text,
		       static_cast<int>(sizeof msg->ifname), msg->ifname);

	// The acknowledgement is read even after a failed send: it is what
	// tells a closed front end from a broken send.
	switch (wait_for_ack()) {
	case AckWait::ready:
		break;
	case AckWait::timed_out:
		syslog(LOG_ERR, "[pelmo] ERROR no acknowledgement within %d ms; closing the channel",
		       varnel::logwriter::ack_timeout_ms);
		::shutdown(sockfd, SHUT_RDWR);
		return;
	case AckWait::interrupted:
		// A signal ends the wait, so a host can stop a client whose front
		// end hangs; the answer, when it comes, is taken by the next read.
		syslog(LOG_ERR, "[pelmo] ERROR receiving from socket");
		return;
	}
	char ack[ack_max + 1] = {};
	ssize_t got = ::recv(sockfd, ack, ack_max, 0);
	if (got > 0) {
		syslog(LOG_ERR, "[pelmo] recv ack echo> %s", ack);
		std::printf("received: %s\n", ack);
		std::fflush(stdout);
	} else if (got < 0) {
		syslog(LOG_ERR, "[pelmo] ERROR receiving from socket");
	} else {
		syslog(LOG_ERR, "[pelmo] ERROR Server closed");
	}
}

VARNEL_API void logToQt(int level, int status, const char *text)
{
	if (gate < 0)
		return;
	qt_message msg{};
	msg.level = level;
	msg.status = status;
	strlcpy(msg.ifname, interfaceName, sizeof msg.ifname);
	strlcpy(msg.text, text ? text : "", sizeof msg.text);
	sendToQt(&msg);
}

VARNEL_API void logSendToQt(unsigned int type)
{
	if (type < 1 || type > DHCP_INFORM)
		return;
	logToQt(LOG_INFO, static_cast<int>(type), send_texts[type]);
}

VARNEL_API void logLoggerToQt(int level, const char *format, va_list args)
{
	// Keep room for the newline and the terminator.
	int n = std::vsnprintf(mesg, sizeof mesg - 1, format, args);
	size_t len = n < 0 ? 0 : std::strlen(mesg);
	mesg[len] = '\n';
	mesg[len + 1] = '\0';
	logToQt(level, QT_STATUS_LOG, mesg);
}

} // extern "C"

// SPDX-License-Identifier: MIT
// The notice channel to the hosting GUI. The GUI listens on a UNIX stream
// socket; every notice is one 2048-byte block answered by a short
// acknowledgement, and the next block goes out only once the last one has
// been answered. Diagnostics of this channel go straight to syslog and never
// through logger(), which would feed them back into the channel.
//
// The front end is a peer like a server: it never holds the client. While a
// run is in progress, notices are formatted into a bounded queue and leave
// from the run's own poll set (logwriter.hpp): the socket is written when it
// is writable and read when the answer is there, never waited on. A front
// end that makes no progress on one block for ack_timeout_ms (counted from
// the moment the block was due to go, so a front end that stops reading
// counts as well as one that stops answering) gets the channel shut down in
// both directions, with one log line that counts the notices it lost. A
// notice that finds the queue full is dropped and counted. Outside a run, a
// host's own calls send their block and wait for its answer in place, both
// within the same bound.
//
// Sends carry MSG_NOSIGNAL: a front end that has gone away turns into a
// failed send and a "Server closed" line, never a SIGPIPE that would end
// the host process. The socket is close-on-exec: the hook script and
// resolvconf have no business on the GUI's channel.
//
// The exported variables (socketName, interfaceName, sockfd, retval, mesg)
// are mirrors of the channel's own state, written for hosts that read them
// and never read back: a host that defines a variable of one of these names
// (the executable's definition wins over ours) cannot steer the channel.
#include <varnel.h>

#include "common/common.hpp"
#include "logwriter/logwriter.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <pthread.h>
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

using varnel::system_log;

// Texts of the notices for the messages the client sends, by message type.
constexpr const char *send_texts[] = {
	nullptr,         "send discover", "send offer",   "send request", "send decline",
	"send ack",      "send nak",      "send release", "send inform",
};
static_assert(sizeof(send_texts) / sizeof(send_texts[0]) == DHCP_INFORM + 1);

constexpr size_t ack_max = 4;
constexpr size_t ifname_field = sizeof qt_message::ifname;
constexpr size_t text_field = sizeof qt_message::text;

// sun_path holds 107 characters and the terminator; socketName can hold
// 254, so the length is checked before the copy.
constexpr size_t sun_path_max = sizeof(sockaddr_un::sun_path) - 1;
static_assert(sun_path_max == 107);

// The state the exported names mirror.
char own_socket_name[sizeof socketName];
char own_interface_name[sizeof interfaceName];
char own_line[sizeof mesg];
// The gate: notices go out only while it is 0 or more (retval mirrors it).
int gate = -1;

int set_gate(int value)
{
	gate = value;
	retval = value;
	return value;
}

// One queued notice: the formatted line (without the block's zero fill) and
// what the channel's syslog lines say of it.
struct Notice {
	int32_t level;
	int32_t status;
	uint16_t length;      // bytes of the line
	uint16_t text_start;  // where the text begins in the line
	uint8_t ifname_length;
};

// The longest line: fifteen characters of name (sixteen from a host's
// unterminated record), two numbers, three separators, the text, a newline.
constexpr size_t line_max = ifname_field + 2 * 11 + 3 + text_field + 1;
static_assert(line_max < QT_BLOCK_SIZE, "a block always ends in at least one zero byte");
static_assert(varnel::logwriter::queue_bytes >= 4 * (sizeof(Notice) + line_max));

// Notices in arrival order, in a ring of bytes: each is its Notice and then
// its line, either of which may wrap around the end.
class Queue {
public:
	bool push(const Notice &notice, const char *line)
	{
		if (sizeof notice + notice.length > capacity - used_)
			return false;
		put(&notice, sizeof notice);
		put(line, notice.length);
		++count_;
		return true;
	}
	// The oldest notice, its line copied to the start of `line`.
	bool pop(Notice *notice, char *line)
	{
		if (count_ == 0)
			return false;
		get(notice, sizeof *notice);
		get(line, notice->length);
		--count_;
		return true;
	}
	void clear()
	{
		head_ = used_ = 0;
		count_ = 0;
	}
	unsigned count() const { return count_; }

private:
	static constexpr size_t capacity = varnel::logwriter::queue_bytes;

	void put(const void *data, size_t n)
	{
		const size_t at = (head_ + used_) % capacity;
		const size_t first = std::min(n, capacity - at);
		std::memcpy(bytes_ + at, data, first);
		std::memcpy(bytes_, static_cast<const char *>(data) + first, n - first);
		used_ += n;
	}
	void get(void *data, size_t n)
	{
		const size_t first = std::min(n, capacity - head_);
		std::memcpy(data, bytes_ + head_, first);
		std::memcpy(static_cast<char *>(data) + first, bytes_, n - first);
		head_ = (head_ + n) % capacity;
		used_ -= n;
	}

	char bytes_[capacity];
	size_t head_ = 0;
	size_t used_ = 0;
	unsigned count_ = 0;
};

class Channel {
public:
	// The descriptor initQtLoggerSocket made (sockfd mirrors it), -1 before.
	int fd = -1;
	bool owned = false;
	// The clock of the run in progress, or none: then the host's own call
	// sends and waits in place.
	varnel::Clock *run_clock = nullptr;
	// Set in every child of a fork: its copy of the queue is the parent's.
	bool in_fork_child = false;

	void reset()
	{
		queue_.clear();
		phase_ = Phase::idle;
		dead_ = false;
		dropped_ = 0;
	}

	void add(int level, int status, const char *ifname, size_t ifname_max, const char *text,
		 size_t text_max);
	// Moves as far as the socket allows without waiting.
	void pump();
	// A host's own call: until the queue is through, within the bound.
	void deliver_in_place();
	// The end of a run: what the front end takes within `ms`.
	void flush(varnel::Clock &clock, int ms);
	void check_stall();
	// Notices accepted and not yet (completely) written.
	unsigned undelivered() const
	{
		return queue_.count() + (phase_ == Phase::writing ? 1u : 0u);
	}
	void forget_queue()
	{
		queue_.clear();
		phase_ = Phase::idle;
	}
	bool busy() const { return phase_ != Phase::idle; }
	bool halfway() const { return phase_ == Phase::writing && sent_ > 0; }
	short events() const { return phase_ == Phase::writing ? POLLOUT : POLLIN; }
	int64_t now_ms() const
	{
		return (run_clock ? *run_clock : varnel::system_clock()).now_ms();
	}
	int64_t deadline_ms() const { return since_ms_ + varnel::logwriter::ack_timeout_ms; }
	// The block in flight keeps its place in time across a change of clock.
	void rebase(int64_t old_now_ms, int64_t new_now_ms) { since_ms_ += new_now_ms - old_now_ms; }

private:
	enum class Phase { idle, writing, awaiting_ack };

	void written(bool ok);
	void answered(ssize_t got, const char *ack);
	void caught_up();

	Queue queue_;
	Phase phase_ = Phase::idle;
	Notice current_{};
	char block_[QT_BLOCK_SIZE] = {};
	size_t sent_ = 0;
	int64_t since_ms_ = 0;     // when the block in flight was due to go
	uint64_t blocks_begun_ = 0;
	unsigned dropped_ = 0;     // notices the full queue turned away
	bool dead_ = false;        // shut down after a stall
};

Channel channel;

void say(const char *line)
{
	if (varnel::log_quiet())
		return;
	std::fputs(line, stdout);
	std::fflush(stdout);
}

void Channel::add(int level, int status, const char *ifname, size_t ifname_max, const char *text,
		  size_t text_max)
{
	if (in_fork_child) {
		// A child the library started has the run's queue copied: those
		// notices are the run's to send. The child's own line goes out
		// here and now, unless the run is halfway through a block, which
		// a block of ours would cut in two.
		if (halfway())
			return;
		forget_queue();
		run_clock = nullptr;
		in_fork_child = false;
	}
	if (dead_)
		return;

	// Precisions keep the format inside the fields even when a host hands
	// in a record without its terminators.
	char line[line_max + 1];
	Notice notice{};
	notice.level = level;
	notice.status = status;
	notice.ifname_length = static_cast<uint8_t>(::strnlen(ifname, ifname_max));
	int head = std::snprintf(line, sizeof line, "%.*s;%d;%d;", int(notice.ifname_length), ifname,
				 level, status);
	if (head <= 0) {
		system_log(LOG_INFO, "[pelmo] ERROR filling message buffer");
		return;
	}
	const size_t text_length = ::strnlen(text, text_max);
	std::memcpy(line + head, text, text_length);
	line[head + text_length] = '\n';
	notice.text_start = static_cast<uint16_t>(head);
	notice.length = static_cast<uint16_t>(head + text_length + 1);
	if (!queue_.push(notice, line)) {
		++dropped_;
		return;
	}
	if (run_clock) {
		// Nothing in flight: the block can go at once; its answer comes
		// through the run's poll.
		if (phase_ == Phase::idle)
			pump();
		return;
	}
	deliver_in_place();
}

void Channel::pump()
{
	for (;;) {
		if (phase_ == Phase::idle) {
			if (!queue_.pop(&current_, block_)) {
				caught_up();
				return;
			}
			std::memset(block_ + current_.length, 0, sizeof block_ - current_.length);
			phase_ = Phase::writing;
			sent_ = 0;
			since_ms_ = now_ms();
			++blocks_begun_;
		}
		if (phase_ == Phase::writing) {
			ssize_t n = ::send(fd, block_ + sent_, sizeof block_ - sent_,
					   MSG_NOSIGNAL | MSG_DONTWAIT);
			if (n < 0 && errno == EINTR)
				continue;
			if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
				return; // until the socket is writable
			if (n > 0) {
				sent_ += static_cast<size_t>(n);
				if (sent_ < sizeof block_)
					continue;
			}
			written(n > 0);
			phase_ = Phase::awaiting_ack;
			// The answer comes later, through the poll. After a failed
			// send the read comes at once: it is what tells a closed
			// front end from a broken send.
			if (n > 0)
				return;
		}
		char ack[ack_max + 1] = {};
		ssize_t got = ::recv(fd, ack, ack_max, MSG_DONTWAIT);
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return; // until the answer is there
		answered(got, ack);
		phase_ = Phase::idle;
	}
}

void Channel::written(bool ok)
{
	const int text_length = current_.length - current_.text_start - 1;
	const char *text = block_ + current_.text_start;
	if (!varnel::log_quiet())
		system_log(LOG_INFO, "[pelmo] INFO writing to socket: [%d:%d] %.*s (%.*s)", current_.level,
			   current_.status, text_length, text, int(current_.ifname_length), block_);
	if (!ok)
		system_log(LOG_ERR, "[pelmo] ERROR writing to socket: [%d:%d] %.*s (%.*s)", current_.level,
			   current_.status, text_length, text, int(current_.ifname_length), block_);
}

void Channel::answered(ssize_t got, const char *ack)
{
	if (got > 0) {
		if (varnel::log_quiet())
			return;
		system_log(LOG_ERR, "[pelmo] recv ack echo> %s", ack);
		std::printf("received: %s\n", ack);
		std::fflush(stdout);
	} else if (got < 0) {
		system_log(LOG_ERR, "[pelmo] ERROR receiving from socket");
	} else {
		system_log(LOG_ERR, "[pelmo] ERROR Server closed");
	}
}

void Channel::caught_up()
{
	if (dropped_ == 0)
		return;
	system_log(LOG_ERR, "[pelmo] ERROR the front end fell behind; %u notices dropped", dropped_);
	dropped_ = 0;
}

void Channel::check_stall()
{
	if (phase_ == Phase::idle || now_ms() < deadline_ms())
		return;
	// The run may have been busy elsewhere (an ARP probe, a program) while
	// the front end caught up: take what the socket holds first.
	const uint64_t block = blocks_begun_;
	pump();
	if (phase_ == Phase::idle || blocks_begun_ != block)
		return;
	system_log(LOG_ERR,
		   "[pelmo] ERROR no acknowledgement within %d ms; closing the channel, %u notices dropped",
		   varnel::logwriter::ack_timeout_ms, dropped_ + undelivered());
	// The state of a channel the front end has closed: it reads end of
	// stream, and later notices are dropped without a socket call.
	::shutdown(fd, SHUT_RDWR);
	forget_queue();
	dropped_ = 0;
	dead_ = true;
}

void Channel::deliver_in_place()
{
	pump();
	while (phase_ != Phase::idle) {
		const int64_t left_ms = deadline_ms() - now_ms();
		if (left_ms <= 0) {
			check_stall();
			// A block that finished just now lets the next one start.
			if (dead_ || phase_ == Phase::idle)
				return;
			continue;
		}
		pollfd entry{fd, events(), 0};
		int ready = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left_ms, INT_MAX)));
		if (ready < 0 && errno == EINTR) {
			// A signal ends the wait, as it always has: the host acts on
			// it. An answer that comes later is read as the next
			// block's.
			if (phase_ == Phase::awaiting_ack) {
				system_log(LOG_ERR, "[pelmo] ERROR receiving from socket");
				phase_ = Phase::idle;
			}
			return;
		}
		if (ready != 0)
			pump(); // a failed poll shows in the send or the read
	}
}

void Channel::flush(varnel::Clock &clock, int ms)
{
	if (dead_ || in_fork_child)
		return;
	const int64_t end_ms = clock.now_ms() + ms;
	while (phase_ != Phase::idle) {
		const int64_t left_ms = std::min(end_ms, deadline_ms()) - clock.now_ms();
		if (left_ms <= 0)
			break;
		pollfd entry{fd, events(), 0};
		int ready = clock.poll(&entry, 1, static_cast<int>(left_ms));
		if (ready < 0 && errno == EINTR)
			break; // the host wants out
		if (ready != 0)
			pump();
	}
	check_stall();
}

void on_fork_child()
{
	channel.in_fork_child = true;
}

// Once per process, before the channel can hold anything a child of a
// fork could copy. A plain flag rather than a function-local static: a
// guarded static would link the runtime's exception support into the
// library (the guard's failure path throws), nearly doubling its size.
bool watching_forks = false;

void watch_forks()
{
	if (!watching_forks)
		watching_forks = ::pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
}

} // namespace

namespace varnel::logwriter {

RunChannel::RunChannel(Clock &clock) : outer_(channel.run_clock)
{
	watch_forks();
	if (channel.busy())
		channel.rebase(channel.now_ms(), clock.now_ms());
	channel.run_clock = &clock;
}

RunChannel::~RunChannel()
{
	Clock &clock = *channel.run_clock;
	// The outermost channel of a run has the last word.
	if (!outer_)
		channel.flush(clock, end_of_run_ms);
	Clock &next = outer_ ? *outer_ : system_clock();
	if (channel.busy())
		channel.rebase(clock.now_ms(), next.now_ms());
	channel.run_clock = outer_;
}

int prepare_poll(struct pollfd &entry, int timeout_ms)
{
	entry.revents = 0;
	if (!channel.busy()) {
		entry.fd = -1;
		entry.events = 0;
		return timeout_ms;
	}
	entry.fd = channel.fd;
	entry.events = channel.events();
	const int64_t left_ms = std::clamp<int64_t>(channel.deadline_ms() - channel.now_ms(), 0, INT_MAX);
	return timeout_ms < 0 ? static_cast<int>(left_ms)
			      : static_cast<int>(std::min<int64_t>(timeout_ms, left_ms));
}

int64_t ms_until_stall()
{
	if (!channel.busy())
		return -1;
	return std::max<int64_t>(channel.deadline_ms() - channel.now_ms(), 0);
}

bool after_poll(struct pollfd &entry, int ready)
{
	const int saved = errno;
	const bool ours = ready > 0 && entry.fd >= 0 && entry.revents != 0;
	if (ours)
		channel.pump();
	channel.check_stall();
	entry.revents = 0;
	errno = saved;
	return ours;
}

void after_background_fork(bool child)
{
	if (child)
		channel.in_fork_child = false;
	else
		channel.forget_queue();
}

} // namespace varnel::logwriter

extern "C" {

VARNEL_API int setSocketName(const char *path)
{
	int length = static_cast<int>(strlcpy(own_socket_name, path ? path : "", sizeof own_socket_name));
	std::memcpy(socketName, own_socket_name, sizeof socketName);
	return length;
}

VARNEL_API int setInterfaceName(const char *name)
{
	int length =
		static_cast<int>(strlcpy(own_interface_name, name ? name : "", sizeof own_interface_name));
	std::memcpy(interfaceName, own_interface_name, sizeof interfaceName);
	return length;
}

VARNEL_API int initQtLoggerSocket(void)
{
	say("start init \n");

	// A path that does not fit the address record cannot be reached; cutting
	// it would connect to a different socket, so the gate stays closed.
	if (::strnlen(own_socket_name, sizeof own_socket_name) > sun_path_max) {
		say("ERROR socket name too long \n");
		system_log(LOG_ERR, "[pelmo] ERROR socket name longer than %zu characters", sun_path_max);
		set_gate(-1);
		say("init Qt Logger Socket done \n");
		return gate;
	}

	// A new connection starts with nothing queued.
	watch_forks();
	channel.reset();
	channel.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockfd = channel.fd;
	if (channel.fd < 0) {
		say("ERROR opening socket \n");
		channel.owned = false;
		return set_gate(channel.fd);
	}
	channel.owned = true;

	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, own_socket_name, std::strlen(own_socket_name) + 1);
	set_gate(::connect(channel.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address));
	if (gate < 0)
		say("ERROR connecting \n");
	say("init Qt Logger Socket done \n");
	return gate;
}

VARNEL_API int closeQtLoggerSocket(void)
{
	set_gate(-1);
	if (!channel.owned) {
		errno = EBADF;
		return -1;
	}
	if (unsigned lost = channel.undelivered())
		system_log(LOG_ERR, "[pelmo] ERROR closing the channel, %u notices not sent", lost);
	channel.reset();
	channel.owned = false;
	int result = ::close(channel.fd);
	// The number may be handed out again; a second close must not hit it.
	channel.fd = -1;
	sockfd = -1;
	return result;
}

VARNEL_API void sendToQt(qt_message *msg)
{
	if (!msg)
		return;
	channel.add(msg->level, msg->status, msg->ifname, ifname_field, msg->text, text_field);
}

VARNEL_API void logToQt(int level, int status, const char *text)
{
	if (gate < 0)
		return;
	// The fields of a qt_message: fifteen characters of name, 1023 of text.
	channel.add(level, status, own_interface_name, ifname_field - 1, text ? text : "",
		    text_field - 1);
}

VARNEL_API void logSendToQt(unsigned int type)
{
	if (type < 1 || type > DHCP_INFORM)
		return;
	logToQt(LOG_INFO, static_cast<int>(type), send_texts[type]);
}

VARNEL_API void logLoggerToQt(int level, const char *format, va_list args)
{
	// Keep room for the newline and the terminator. A longer line is cut
	// where a character or an escape begins, never inside one; the three
	// bytes past the cut are what show whether it would split one.
	constexpr size_t text_max = sizeof own_line - 2;
	char formatted[text_max + 4];
	int n = std::vsnprintf(formatted, sizeof formatted, format, args);
	size_t len = n < 0 ? 0 : varnel::whole_prefix({formatted, std::strlen(formatted)}, text_max);
	std::memcpy(own_line, formatted, len);
	own_line[len] = '\n';
	own_line[len + 1] = '\0';
	std::memcpy(mesg, own_line, len + 2);
	logToQt(level, QT_STATUS_LOG, own_line);
}

} // extern "C"

// The run entry and its loop. Each pass blocks in poll (or acts at once on an
// expired timer or a queued signal) and hands exactly one event to one
// handler: a signal first, then the timer, then a readable socket. Every way
// out of the loop, and a failed setup, passes through the same end of run.
#include "client/client.hpp"
#include "client/jitter.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

namespace varnel::client {

namespace {

constexpr int protocol_ip = 0x0800;
// Silence this long (seconds, give or take the resend jitter) before the
// last message goes out again.
constexpr int resend_slice_s = 3;
// The endless wait grows its step by 3 s up to this.
constexpr int endless_step_max_s = 60;

bool infinite_bound(const client_state *state)
{
	return state->lease->leasetime == 0xffffffffu && state->state == STATE_BOUND;
}

int endless_wait(struct pollfd *fds, client_state *state, const client_options *options)
{
	logger(LOG_DEBUG, "waiting for infinity");
	int step_s = 0;
	int ret = 0;
	while (ret == 0) {
		if (state->interface->fd == -1) {
			// Nothing to resend without a socket: wait for a signal.
			ret = ::poll(fds, 1, -1);
			return ret;
		}
		if (step_s <= endless_step_max_s - 1)
			step_s += resend_slice_s;
		ret = ::poll(fds, 2, jittered_ms(step_s * 1000));
		if (ret == -1 && errno == EINTR) {
			ret = 0;
			continue;
		}
		if (ret == 0)
			_send_message(state, state->last_type, options);
	}
	return ret;
}

int timed_wait(struct pollfd *fds, client_state *state, const client_options *options)
{
	if (state->interface->fd >= 0 && monotonic_ms() >= state->resend_due_ms)
		_send_message(state, state->last_type, options);
	logger(LOG_DEBUG, "waiting for %ld seconds", static_cast<long>(state->timeout));

	int ret = 0;
	while (state->timeout > 0 && ret == 0) {
		bool have_socket = state->interface->fd >= 0;
		// With a socket the slice ends when the resend is due (or the
		// timer runs out, whichever comes first).
		int slice_s = have_socket ? std::min(state->timeout, resend_slice_s + 1) : state->timeout;
		int slice_ms = slice_s * 1000;
		if (have_socket)
			slice_ms = static_cast<int>(
				std::clamp<int64_t>(state->resend_due_ms - monotonic_ms(), 0, slice_ms));
		state->poll_start = uptime();
		ret = ::poll(fds, have_socket ? 2 : 1, slice_ms);
		state->timeout += state->poll_start - uptime();
		// A signal cut the slice short: no resend; the pipe wakes the
		// next poll at once and the loop takes the signal.
		if (ret == -1 && errno == EINTR) {
			ret = 0;
			continue;
		}
		if (ret == 0 && state->socket_open != SOCKET_CLOSED && state->interface->fd >= 0 &&
		    state->timeout > 0 && monotonic_ms() >= state->resend_due_ms)
			_send_message(state, state->last_type, options);
	}
	return ret;
}

// Brings the signal entry's returned events up to date without blocking.
void refresh_signal_entry(struct pollfd *entry)
{
	int saved = errno;
	entry->revents = 0;
	if (entry->fd >= 0 && ::poll(entry, 1, 0) <= 0)
		entry->revents = 0;
	errno = saved;
}

// Signals read from the pipe and not yet acted on, oldest first. The pipe
// carries every signal in the order the handler saw them, while its queue
// holds only the first five; a read of the pipe that takes several signals'
// bytes must not drop all but the first, or a SIGTERM behind a burst of
// SIGALRMs would be lost. So the loop reads the pipe itself, keeps every
// value here, and takes one queue entry per signal it acts on to keep the
// queue (which the ARP probe looks at) in step.
constexpr size_t backlog_capacity = 256;
int backlog[backlog_capacity];
size_t backlog_head = 0;
size_t backlog_count = 0;

void backlog_push(int sig)
{
	if (backlog_count == backlog_capacity)
		return; // a storm this size repeats itself; the oldest are kept
	backlog[(backlog_head + backlog_count) % backlog_capacity] = sig;
	++backlog_count;
}

int backlog_pop()
{
	int sig = backlog[backlog_head];
	backlog_head = (backlog_head + 1) % backlog_capacity;
	--backlog_count;
	return sig;
}

} // namespace

void reset_signal_backlog()
{
	backlog_head = 0;
	backlog_count = 0;
}

bool signal_pending()
{
	return backlog_count > 0 || signal_exists(nullptr) == 0;
}

int next_signal(struct pollfd *entry)
{
	refresh_signal_entry(entry);
	if (entry->revents & POLLIN) {
		// Writes of four bytes to a pipe are atomic, so a read of a
		// multiple of four never splits a signal.
		int32_t values[64];
		ssize_t got = ::read(entry->fd, values, sizeof values);
		for (ssize_t i = 0; i < got / static_cast<ssize_t>(sizeof(int32_t)); ++i)
			backlog_push(values[i]);
		entry->revents = 0;
	}
	if (backlog_count > 0) {
		int sig = backlog_pop();
		signal_read(nullptr); // its queue copy, and any overrun report
		return sig;
	}
	// Only the queue has it (its pipe write failed).
	return signal_read(nullptr);
}

uint32_t new_xid()
{
	uint32_t xid;
	do
		xid = static_cast<uint32_t>(::random());
	while (xid == 0);
	return xid;
}

AddressText address_text(uint32_t address)
{
	AddressText out{};
	::inet_ntop(AF_INET, &address, out.text, sizeof out.text);
	return out;
}

void clear_lease(dhcp_lease *lease)
{
	free_dhcp(lease);
	std::memset(lease, 0, sizeof *lease);
}

int wait_for_packet(struct pollfd *fds, client_state *state, const client_options *options)
{
	// A signal already read from the pipe (together with an earlier one)
	// must not wait behind a poll: act on it now.
	if (signal_pending()) {
		fds[1].revents = 0;
		return 1;
	}

	if (state->timeout <= 0 &&
	    (options->timeout != 0 || (state->state == STATE_INIT && state->xid == 0))) {
		fds[0].revents = 0;
		return 0;
	}

	fds[1].fd = state->interface->fd;
	fds[1].revents = 0;

	if ((options->timeout == 0 && state->xid != 0) || infinite_bound(state))
		return endless_wait(fds, state, options);
	return timed_wait(fds, state, options);
}

int do_socket(client_state *state, int mode)
{
	interface_info *iface = state->interface;
	if (iface->fd >= 0)
		::close(iface->fd);
	if (mode == SOCKET_CLOSED && iface->listen_fd >= 0) {
		::close(iface->listen_fd);
		iface->listen_fd = -1;
	}
	iface->fd = -1;
	if (mode == SOCKET_OPEN && open_socket(iface, protocol_ip) == -1)
		return 0;
	state->socket_open = mode;
	return 1;
}

bool _send_message(client_state *state, int type, const client_options *options)
{
	state->last_type = type;
	state->last_sent = uptime();
	state->resend_due_ms = monotonic_ms() + jittered_ms(resend_slice_s * 1000);
	logSendToQt(static_cast<unsigned int>(type));
	return send_message(state->interface, state->lease, state->xid, static_cast<char>(type),
			    options) != -1;
}

void drop_config(client_state *state, const client_options *options)
{
	// Test mode only looks: the offer was printed once and the host was
	// never changed, so there is nothing to take away (and taking it away
	// would print the lease a second time and run the hook script).
	if (!state->persistent && !options->test) {
		interface_info *iface = state->interface;
		if (options->inform && !state->inform_added_address) {
			// The address was on the interface before the run: the
			// host's, not ours to delete.
			iface->previous_address = 0;
			iface->previous_netmask = 0;
		}
		configure(options, iface, state->lease, false);
	}
	clear_lease(state->lease);
}

} // namespace varnel::client

using namespace varnel::client;

extern "C" VARNEL_API int dhcp_run(const client_options *options, int *pidfd)
{
	if (!options)
		return -1;
	interface_info *iface = read_interface(options->interface);
	if (!iface)
		return -1;

	auto *state = static_cast<client_state *>(xzalloc(sizeof(client_state)));
	state->lease = static_cast<dhcp_lease *>(xzalloc(sizeof(dhcp_lease)));
	state->pidfd = pidfd;
	state->interface = iface;

	int result = 0;
	struct pollfd fds[2];
	for (auto &entry : fds) {
		entry.fd = -1;
		entry.events = POLLIN;
		entry.revents = 0;
	}

	if (!client_setup(state, options) || signal_init() == -1 || signal_setup() == -1)
		result = -1;
	else
		fds[0].fd = signal_fd();
	reset_signal_backlog();

	while (result == 0) {
		int ret = wait_for_packet(fds, state, options);
		int wait_errno = errno;
		int sig = next_signal(&fds[0]);
		if (sig != -1) {
			// A reply that came with the signal stays in the socket.
			result = handle_signal(sig, state, options) ? 0 : -1;
		} else if (ret == 0) {
			result = handle_timeout(state, options);
		} else if (ret > 0 && state->socket_open != SOCKET_CLOSED &&
			   (fds[1].revents & POLLIN)) {
			result = handle_packet(state, options);
		} else if (ret == -1 && wait_errno == EINTR) {
			result = 0;
		} else {
			logger(LOG_ERR, "poll: %s", std::strerror(wait_errno));
			result = -1;
		}
	}

	do_socket(state, SOCKET_CLOSED);
	drop_config(state, options);
	free_route(iface->previous_routes);
	std::free(iface->clientid);
	std::free(iface);

	if (state->forked)
		result = 0;
	if (state->daemonised)
		::unlink(options->pidfile);

	free_dhcp(state->lease);
	std::free(state->lease);
	std::free(state->buffer);
	std::free(state);
	return result;
}

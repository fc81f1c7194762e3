// SPDX-License-Identifier: MIT
// The run entry and its loop. Each pass blocks in poll (or acts at once on an
// expired timer or a queued signal) and hands exactly one event to one
// handler: a signal first, then the timer, then a readable socket. Every way
// out of the loop, and a failed setup, passes through the same end of run.
#include "client/client.hpp"
#include "client/jitter.hpp"
#include "interface/interface.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

namespace varnel::client {

namespace {

// Silence this long (seconds, give or take the resend noise) before the
// last message goes out again.
constexpr int resend_slice_s = 3;
// The endless wait grows its step by 3 s up to this.
constexpr int endless_step_max_s = 60;
// Without a socket the wait polls the signal pipe in slices of at most a
// day: a timer of years in milliseconds does not fit poll's int.
constexpr int32_t longest_slice_s = 24 * 60 * 60;

// Puts a message on the wire and fixes when it goes out again on silence:
// step_s seconds later, give or take a second. The GUI's notice is the
// caller's.
void transmit(Run &run, int type, int32_t step_s)
{
	run.last_type = type;
	run.resend_step_s = step_s;
	run.resend_due_ms = run.clock.now_ms() + jittered_ms(step_s * 1000);
	// Its result is the transport's: a failure is logged there and the
	// wait resends when the next resend falls due.
	if (send_check_message(run, type))
		return;
	send_message(&run.iface(), &run.lease(), run.xid, static_cast<char>(type), &run.options);
}

// The last message again. The GUI hears of every resend through its
// "send ..." notice; the console gets a line of its own, so an operator
// watching it sees the client is still asking and what for. The endless
// wait's step grows by 3 s per resend up to a minute; a timed wait keeps 3 s.
void resend(Run &run, bool endless)
{
	const char *name = dhcp_message(run.last_type);
	console_line(LOG_INFO, "resending %s", name ? name : "message");
	logSendToQt(static_cast<unsigned int>(run.last_type));
	transmit(run, run.last_type,
		 endless ? std::min(run.resend_step_s + resend_slice_s, endless_step_max_s)
			 : resend_slice_s);
}

// A poll result as the loop sees it; EINTR is the one failure that is no
// failure. `error` keeps errno for the log line of a real one.
Woken woken(int ready, int *error)
{
	if (ready > 0)
		return Woken::ready;
	if (ready == 0)
		return Woken::timer;
	const int failure = errno;
	if (error)
		*error = failure;
	return failure == EINTR ? Woken::interrupted : Woken::failed;
}

// Milliseconds until the resend is due, 0 when it is, at most cap_ms.
int until_resend_ms(Run &run, int64_t cap_ms)
{
	return static_cast<int>(std::clamp<int64_t>(run.resend_due_ms - run.clock.now_ms(), 0, cap_ms));
}

int endless_wait(Run &run)
{
	logger(LOG_DEBUG, "waiting for infinity");
	constexpr int64_t longest_poll_ms = 3'600'000;
	int ret = 0;
	while (ret == 0) {
		if (!run.listening()) {
			// Nothing to resend without a socket: wait for a signal
			// (or the link).
			return run.clock.poll(run.fds.data(), run.poll_entries(), -1);
		}
		ret = run.clock.poll(run.fds.data(), run.poll_entries(),
				     until_resend_ms(run, longest_poll_ms));
		if (ret == -1 && errno == EINTR) {
			ret = 0;
			continue;
		}
		if (ret == 0 && run.clock.now_ms() >= run.resend_due_ms)
			resend(run, true);
	}
	return ret;
}

void arm_wake_timer(Run &run)
{
	if (run.wake_timer.valid())
		run.wake_timer.arm_in_ms(int64_t{run.timeout} * 1000);
}

int timed_wait(Run &run)
{
	// A foreign frame ended the last wait after the resend fell due.
	if (run.listening() && run.clock.now_ms() >= run.resend_due_ms)
		resend(run, false);
	logger(LOG_DEBUG, "waiting for %ld seconds", static_cast<long>(run.timeout));

	// The timer counts on the boot-time clock, and its descriptor wakes
	// the poll once the deadline has passed: a deadline that passed while
	// the machine was suspended is acted on as soon as it resumes.
	arm_wake_timer(run);
	int ret = 0;
	while (run.timeout > 0 && ret == 0) {
		const bool have_socket = run.listening();
		// With a socket the slice ends when the resend is due, or when
		// the timer runs out if that comes first.
		const int64_t timer_ms = int64_t{run.timeout} * 1000;
		const int slice_ms = have_socket
			? until_resend_ms(run, timer_ms)
			: static_cast<int>(std::min<int64_t>(timer_ms, int64_t{longest_slice_s} * 1000));
		const int64_t start_s = run.boot_s();
		ret = run.clock.poll(run.fds.data(), run.poll_entries(), slice_ms);
		run.timeout = static_cast<int32_t>(run.timeout + start_s - run.boot_s());
		if (ret > 0 && (run.fds[timer_entry].revents & POLLIN)) {
			// The deadline has passed, perhaps while the machine
			// slept: the timer has run out, whatever whole seconds the
			// count above made of it.
			run.fds[timer_entry].revents = 0;
			run.wake_timer.fired();
			--ret;
			run.timeout = std::min(run.timeout, 0);
		}
		// A signal cut the slice short: no resend; the pipe wakes the
		// next poll at once and the loop takes the signal.
		if (ret == -1 && errno == EINTR) {
			ret = 0;
			continue;
		}
		if (ret == 0 && run.socket_open() != SOCKET_CLOSED && run.listening() && run.timeout > 0 &&
		    run.clock.now_ms() >= run.resend_due_ms)
			resend(run, false);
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

bool infinite_bound(Run &run)
{
	return run.lease().leasetime == 0xffffffffu && run.state == STATE_BOUND;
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

Woken wait_for_packet(Run &run, int *error)
{
	PollSet &fds = run.fds;
	// A signal already read from the pipe (together with an earlier one)
	// must not wait behind a poll: act on it now.
	if (signal_pending()) {
		fds[packet_entry].revents = 0;
		return Woken::ready;
	}

	// The carrier check has its own time limits, whatever the option says.
	const bool checking = run.link.phase != LinkCheck::Phase::none;
	if (run.timeout <= 0 &&
	    (run.options.timeout != 0 || (run.state == STATE_INIT && run.xid == 0) || checking)) {
		fds[signal_entry].revents = 0;
		return Woken::timer;
	}

	fds[packet_entry].fd = run.iface().fd;
	for (size_t entry = signal_entry + 1; entry < fds.size(); ++entry)
		fds[entry].revents = 0;
	if ((run.options.timeout == 0 && run.xid != 0 && !checking) || infinite_bound(run)) {
		// The timer is armed only for a timed wait (which sets it anew),
		// so an endless one is never woken by it.
		if (run.wake_timer.valid())
			run.wake_timer.disarm();
		return woken(endless_wait(run), error);
	}
	return woken(timed_wait(run), error);
}

Next open_for_exchange(Run &run)
{
	switch (run.open_dhcp_socket()) {
	case SocketResult::ready:
	case SocketResult::failed:
		// Sends fail with the transport's message and the exchange runs
		// into its timer: the interface may come back.
		return Next::go_on;
	case SocketResult::not_permitted:
		// No wait can grant a privilege.
		logger(LOG_ERR, "cannot open a packet socket: the client needs CAP_NET_RAW "
				"(and CAP_NET_ADMIN to configure the interface)");
		return Next::stop;
	}
	return Next::stop;
}

void send_frame(Run &run, int type)
{
	// A new message: its first resend comes 3 s +- 1 s later.
	transmit(run, type, resend_slice_s);
}

void send_dhcp_message(Run &run, int type)
{
	logSendToQt(static_cast<unsigned int>(type));
	send_frame(run, type);
}

void drop_config(Run &run)
{
	const client_options &options = run.options;
	// An offer no server acknowledged is no lease: removing the
	// configuration must not store it for a later recall to apply.
	if (run.offered_only()) {
		clear_lease(&run.lease());
		run.forget_offer();
	}
	// Test mode only looks: the offer was printed once and the host was
	// never changed, so there is nothing to take away (and taking it away
	// would print the lease a second time and run the hook script).
	if (!run.persistent && !options.test) {
		interface_info &iface = run.iface();
		if (options.inform && !run.inform_added_address) {
			// The address was on the interface before the run: the
			// host's, not ours to delete.
			iface.previous_address = 0;
			iface.previous_netmask = 0;
		}
		configure(&options, &iface, &run.lease(), false);
	}
	clear_lease(&run.lease());
}

Run::Run(const client_options &run_options, InterfacePtr iface, int *pid_fd, Clock &run_clock)
	: options(run_options), clock(run_clock), pidfd(pid_fd), iface_(std::move(iface)),
	  lease_(new_lease())
{
	for (auto &entry : fds)
		entry = {-1, POLLIN, 0};
	iface_->fd = -1;
	iface_->listen_fd = -1;
}

unsigned char *Run::receive_buffer()
{
	if (!buffer_)
		buffer_.reset(static_cast<unsigned char *>(xmalloc(iface_->buffer_length)));
	return buffer_.get();
}

namespace {

// One pass: exactly one event to one handler, a signal first.
Next dispatch(Run &run)
{
	int wait_errno = 0;
	const Woken wake = wait_for_packet(run, &wait_errno);
	const int sig = next_signal(&run.fds[signal_entry]);
	if (sig != -1) {
		// A reply that came with the signal stays in the socket. A held
		// lease is what the signal acts on.
		end_link_check(run);
		return handle_signal(sig, run);
	}
	switch (wake) {
	case Woken::timer:
		return handle_timeout(run);
	case Woken::ready:
		if (run.fds[link_entry].revents)
			return handle_link(run);
		if (run.socket_open() != SOCKET_CLOSED && (run.fds[packet_entry].revents & POLLIN))
			return handle_packet(run);
		break;
	case Woken::interrupted:
		return Next::go_on;
	case Woken::failed:
		break;
	}
	// Also a wait that saw only an error condition on the socket.
	logger(LOG_ERR, "poll: %s", std::strerror(wait_errno));
	return Next::stop;
}

} // namespace

} // namespace varnel::client

using namespace varnel::client;

extern "C" VARNEL_API int dhcp_run(const client_options *options, int *pidfd)
{
	if (!options)
		return -1;
	// The interface's index is looked up once for the whole run.
	varnel::interface::IndexMemory index_memory;
	InterfacePtr iface(read_interface(options->interface));
	if (!iface)
		return -1;

	Run run(*options, std::move(iface), pidfd);
	Next next = Next::go_on;
	if (!client_setup(run) || signal_init() == -1 || signal_setup() == -1)
		next = Next::stop;
	else
		run.fds[signal_entry].fd = signal_fd();
	reset_signal_backlog();
	if (next == Next::go_on) {
		start_link_watch(run);
		// Only the real clock needs a descriptor to wake the poll at a
		// deadline; a test's clock moves by itself.
		if (run.wake_timer.open())
			run.fds[timer_entry].fd = run.wake_timer.fd();
	}

	while (next == Next::go_on)
		next = dispatch(run);

	// The sockets are parked, not closed: their close waits for the
	// kernel, and comes when the run goes, after the configuration.
	end_link_check(run);
	run.close_dhcp_socket();
	drop_config(run);

	if (run.daemonised)
		::unlink(options->pidfile);
	return run.forked ? 0 : -1;
}

// SPDX-License-Identifier: MIT
// The run entry and its loop. Each pass resends what is due, blocks in one
// poll until the earliest deadline (or acts at once on an expired timer or a
// queued signal) and hands exactly one event to one handler: a signal first,
// then the timer, then the link, then a readable socket. Every way out of
// the loop, and a failed setup, passes through the same end of run.
#include "client/client.hpp"
#include "client/guest.hpp"
#include "configure/configure.hpp"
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
#include <utility>

namespace varnel::client {

namespace {

// A poll's timeout holds a day at most: a deadline years away in
// milliseconds does not fit poll's int, and a day of silence costs nothing.
constexpr int64_t longest_poll_ms = 24 * 60 * 60 * 1000;

// A poll result as the loop sees it; EINTR is the one failure that is no
// failure. `error` keeps errno for the log line of a real one.
Woken woken(int ready, int *error)
{
	if (ready > 0)
		return Woken::ready;
	if (ready == 0)
		return Woken::idle;
	const int failure = errno;
	if (error)
		*error = failure;
	return failure == EINTR ? Woken::interrupted : Woken::failed;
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

Woken wait_for_packet(Run &run, int *error)
{
	PollSet &fds = run.fds;
	for (auto &entry : fds)
		entry.revents = 0;
	// A signal already read from the pipe (together with an earlier one)
	// must not wait behind a poll: act on it now.
	const bool still_waiting = std::exchange(run.wait_went_idle, false);
	if (signal_pending())
		return Woken::ready;
	if (run.boot_ms() >= run.deadlines().timer_ms)
		return Woken::timer;
	if (run.request().type != 0 && run.listening() && run.boot_ms() >= run.request().resend_ms)
		resend(run);

	run.transport().settle();
	fds[packet_entry].fd = run.transport().fd();
	// One line per wait for an event: the polls that only end in a
	// resend (or a slice of a long wait) do not repeat it.
	const int64_t timer_ms = run.deadlines().timer_ms;
	if (!still_waiting) {
		if (timer_ms >= never_ms)
			logger(LOG_DEBUG, "waiting for infinity");
		else
			logger(LOG_DEBUG, "waiting for %lld seconds",
			       static_cast<long long>(seconds_until(run, timer_ms)));
	}
	const int64_t due_ms = next_deadline_ms(run);
	int timeout_ms = -1;
	if (due_ms < never_ms)
		timeout_ms = static_cast<int>(std::clamp<int64_t>(due_ms - run.boot_ms(), 0, longest_poll_ms));
	// The deadline counts on the boot-time clock, and the timer's
	// descriptor wakes the poll once it has passed, also while the machine
	// was suspended.
	if (run.wake_timer.valid()) {
		if (due_ms < never_ms)
			run.wake_timer.arm_at_ms(due_ms);
		else
			run.wake_timer.disarm();
	}
	// The GUI channel is served on the way; its readiness is no event of
	// the machine's.
	timeout_ms = varnel::logwriter::prepare_poll(fds[gui_entry], timeout_ms);
	int ready = run.clock.poll(fds.data(), run.poll_entries(), timeout_ms);
	if (varnel::logwriter::after_poll(fds[gui_entry], ready))
		--ready;
	if (ready > 0 && (fds[timer_entry].revents & POLLIN)) {
		fds[timer_entry].revents = 0;
		run.wake_timer.fired();
		--ready;
	}
	Woken seen = woken(ready, error);
	if (seen == Woken::idle && run.boot_ms() >= run.deadlines().timer_ms)
		seen = Woken::timer;
	run.wait_went_idle = seen == Woken::idle;
	return seen;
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
		run.apply(&options, &iface, &run.lease(), false);
	}
	clear_lease(&run.lease());
}

Run::Run(const client_options &run_options, InterfacePtr iface, int *pid_fd, Clock &run_clock,
	 TransportPtr transport)
	: options(run_options), clock(run_clock), pidfd(pid_fd), iface_(std::move(iface)),
	  transport_(std::move(transport))
{
	for (auto &entry : fds)
		entry = {-1, POLLIN, 0};
	iface_->fd = -1;
	iface_->listen_fd = -1;
	if (!transport_)
		transport_ = packet_transport(*iface_, clock);
}

// One pass: exactly one event to one handler, a signal first.
Next run_pass(Run &run)
{
	int wait_errno = 0;
	const Woken wake = wait_for_packet(run, &wait_errno);
	const int sig = next_signal(&run.fds[signal_entry]);
	if (sig != -1) {
		// A reply that came with the signal stays in the socket. A held
		// lease is what the signal acts on.
		if (run.checking())
			end_link_check(run);
		note_end(end_for_signal(sig));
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
	case Woken::idle:
	case Woken::interrupted:
		return Next::go_on;
	case Woken::failed:
		break;
	}
	// Also a wait that saw only an error condition on the socket.
	logger(LOG_ERR, "poll: %s", std::strerror(wait_errno));
	return Next::stop;
}

} // namespace varnel::client

using namespace varnel::client;

extern "C" VARNEL_API int dhcp_run(const client_options *options, int *pidfd)
{
	// However the run ends, the host gets its signal state back and can
	// ask how it ended (declared first, so settled last).
	HostSignals host_signals;
	RunEnding ending;
	if (!options)
		return -1;
	// The interface's index is looked up once for the whole run,
	// resolvconf once per exchange.
	varnel::interface::IndexMemory index_memory;
	varnel::configure::ResolvconfMemory resolvconf_memory;
	varnel::interface::NetlinkSpare netlink_spare;
	// From the interface's first line on, notices leave from the run's poll.
	varnel::logwriter::RunChannel notices(varnel::system_clock());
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

	while (next == Next::go_on) {
		note_end(DHCP_END_FAILED);
		next = run_pass(run);
	}

	// The sockets are parked, not closed: their close waits for the
	// kernel, and comes when the run goes, after the configuration.
	if (run.checking())
		end_link_check(run);
	run.close_dhcp_socket();
	drop_config(run);

	if (run.daemonised)
		::unlink(options->pidfile);
	if (run.forked)
		note_end(DHCP_END_BACKGROUND);
	return run.forked ? 0 : -1;
}

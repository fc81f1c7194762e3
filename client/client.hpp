// SPDX-License-Identifier: MIT
// Internal interface of the client engine. One dhcp_run is one Run: it owns
// the interface record, the current lease, the packet sockets and the
// receive buffer, and it hands the waits their clock. The handlers take the
// Run and say what the loop does next with a typed result. The machine itself
// (timer expiry and signals) lives in state_machine.cpp, replies in
// reply.cpp, the loop in run.cpp, the sockets in sockets.cpp, setup, recall
// and the background fork in setup.cpp.
#pragma once

#include "arp/arp.hpp"
#include "common/boot_clock.hpp"
#include "common/clock.hpp"
#include "common/common.hpp"
#include "common/unique_fd.hpp"
#include "interface/link_watch.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <poll.h>
#include <sys/types.h>
#include <utility>

#include <varnel.h>

namespace varnel::client {

// Protocol states. 5 and 7 are never entered; every switch over a state
// names all six values and has no default, so a new state cannot be missed.
enum ClientState : int32_t {
	STATE_INIT = 0,
	STATE_REQUESTING = 1,
	STATE_BOUND = 2,
	STATE_RENEWING = 3,
	STATE_REBINDING = 4,
	STATE_RENEW_REQUESTED = 6,
};

enum SocketMode : int32_t {
	SOCKET_CLOSED = 0,
	SOCKET_OPEN = 1,
};

// What the loop does after a handler.
enum class [[nodiscard]] Next { go_on, stop };

// Opening (or re-arming) a packet socket. not_permitted is the one failure
// that can never heal by waiting: the process lacks the privilege.
enum class [[nodiscard]] SocketResult { ready, failed, not_permitted };

// Recalling the stored lease.
enum class [[nodiscard]] Recall { usable, unusable, interrupted };

// What one wait of the loop saw: a descriptor (or a queued signal) is ready,
// the timer ran out, a signal cut the wait short, or poll failed.
enum class [[nodiscard]] Woken { ready, timer, interrupted, failed };

struct LeaseDeleter {
	void operator()(dhcp_lease *lease) const
	{
		free_dhcp(lease);
		std::free(lease);
	}
};
using LeasePtr = std::unique_ptr<dhcp_lease, LeaseDeleter>;
// A zeroed lease record in malloc memory, as free_dhcp's callers expect.
LeasePtr new_lease();

// The interface record and what it owns for the run: the client identifier
// and the routes configure installed.
struct InterfaceDeleter {
	void operator()(interface_info *iface) const
	{
		free_route(iface->previous_routes);
		std::free(iface->clientid);
		std::free(iface);
	}
};
using InterfacePtr = std::unique_ptr<interface_info, InterfaceDeleter>;

struct FreeDeleter {
	void operator()(unsigned char *p) const { std::free(p); }
};

// The loop's poll set: the signal pipe, the link's notifications, the timer
// on the boot-time clock and, last, the packet socket. A wait with no socket
// open polls the first rest_entries alone, so a client at rest sleeps on
// three descriptors; an entry without a descriptor (-1) is skipped by poll.
// A new source of events gets its own entry before the packet socket.
inline constexpr size_t signal_entry = 0;
inline constexpr size_t link_entry = 1;
inline constexpr size_t timer_entry = 2;
inline constexpr size_t packet_entry = 3;
inline constexpr size_t rest_entries = 3;
using PollSet = std::array<struct pollfd, 4>;

// The check of a held lease after the carrier came back (link.cpp): the
// request that names the address, then a discovery while the configuration
// stays. While it runs, the held lease and its timer wait here.
struct LinkCheck {
	enum class Phase { none, verifying, discovering };
	interface::Carrier carrier = interface::Carrier::unknown;
	Phase phase = Phase::none;
	uint32_t address = 0; // the address being checked
	LeasePtr held;
	ClientState held_state = STATE_BOUND;
	uint32_t held_xid = 0;
	int64_t held_deadline_ms = 0; // boot clock
	bool held_socket = false;
};

class Run {
public:
	Run(const client_options &options, InterfacePtr iface, int *pidfd,
	    Clock &clock = system_clock());
	Run(const Run &) = delete;
	Run &operator=(const Run &) = delete;

	const client_options &options;
	Clock &clock;
	PollSet fds;

	// The protocol's fields. timeout counts whole seconds of the run's
	// clock.
	int *pidfd;
	bool forked = false;     // foreground process after the background fork
	ClientState state = STATE_INIT;
	uint32_t xid = 0;        // 0: no exchange in progress
	int32_t last_type = DHCP_DISCOVER; // resent on silence
	int32_t timeout = 0;     // seconds left on the single timer
	// When the last message goes out again if nothing answers, in ms of
	// the run's clock, and the step it was drawn around (3 s, growing in
	// the endless wait). Drawn at every send with a second of noise either
	// way, and kept when a foreign frame wakes the wait: a fleet started
	// together must not resend on a shared tick.
	int64_t resend_due_ms = 0;
	int32_t resend_step_s = 0;
	bool daemonised = false; // this run is the background instance
	bool persistent = false; // leave the configuration in place at the end
	// Inform mode: true when the client itself put the address on the
	// interface. An address the host had before the run is the host's and
	// is never removed when the run ends.
	bool inform_added_address = false;
	// Inform mode: the address the client informs for, fixed at setup. The
	// reply carries no address of its own, and when the address was already
	// on the interface it is not in previous_address either.
	uint32_t inform_address = 0;

	interface_info &iface() { return *iface_; }
	dhcp_lease &lease() { return *lease_; }
	const dhcp_lease &lease() const { return *lease_; }
	// A reply the state acts on replaces the lease record whole. A record
	// that only an offer filled is no lease yet: nothing of it is stored.
	void take_lease(LeasePtr lease, bool offered = false)
	{
		lease_ = std::move(lease);
		offered_only_ = offered;
	}
	LeasePtr exchange_lease(LeasePtr lease)
	{
		offered_only_ = false;
		return std::exchange(lease_, std::move(lease));
	}
	bool offered_only() const { return offered_only_; }
	void forget_offer() { offered_only_ = false; }
	// The receive buffer, allocated on the first reply, kept for the run.
	unsigned char *receive_buffer();
	int32_t uptime_s() { return static_cast<int32_t>(clock.now_ms() / 1000); }
	// Seconds of the boot-time clock: the timer counts down on it.
	int64_t boot_s() { return clock.boot_ms() / 1000; }

	// The link's notifications and the carrier check (link.cpp).
	interface::LinkWatch link_watch;
	LinkCheck link;
	// Wakes the poll when the timer's deadline passes, also one that passed
	// while the machine was suspended.
	BootTimer wake_timer;
	// When the current lease was bound, on the boot clock, so its age says
	// what is due after a suspend; unknown (-1) for a lease bound some other
	// way, which then keeps the plain timer chain.
	int64_t bound_at_ms = -1;
	// Age of the current lease in seconds, or -1 when unknown.
	int64_t lease_age_s();
	// The lease was just bound with its timer at T1 minus `elapsed_s`.
	void lease_bound(int64_t elapsed_s = 0) { bound_at_ms = clock.boot_ms() - elapsed_s * 1000; }

	// The packet sockets (sockets.cpp). The DHCP socket is open while an
	// exchange is in progress; between exchanges it is parked.
	SocketMode socket_open() const { return socket_open_; }
	bool listening() const { return iface_->fd >= 0; }
	// The entries of the poll set a wait polls: the socket's only while
	// it is open.
	nfds_t poll_entries() const { return listening() ? fds.size() : rest_entries; }
	SocketResult open_dhcp_socket();
	void close_dhcp_socket();
	// The ARP check of an address on the run's own ARP socket.
	arp::ClaimResult claim(uint32_t address);

private:
	enum class Purpose { dhcp, arp };
	struct PacketSocket {
		UniqueFd fd;
		unsigned ifindex = 0; // the index it is bound to
	};
	SocketResult arm(Purpose purpose);
	void park();
	// The one place the interface record's socket fields are written.
	void publish(int fd, int protocol);

	InterfacePtr iface_;
	LeasePtr lease_;
	bool offered_only_ = false;
	SocketMode socket_open_ = SOCKET_CLOSED;
	PacketSocket dhcp_;
	PacketSocket arp_;
	UniqueFd listen_;
	std::unique_ptr<unsigned char, FreeDeleter> buffer_;
};

// run.cpp
// One wait of the loop: blocks in the clock's poll, resends on silence, and
// counts the timer down. A failed poll leaves its errno in *poll_errno.
Woken wait_for_packet(Run &run, int *poll_errno = nullptr);
// Sends a message and tells the GUI first. A failed send is logged by the
// transport; the exchange recovers by the resend when it falls due (3 s
// +- 1 s later, drawn from random()), or by its timer, so nothing here acts
// on it.
void send_dhcp_message(Run &run, int type);
// The message alone, for a caller that tells the GUI afterwards.
void send_frame(Run &run, int type);
void drop_config(Run &run);
// The next signal to act on, or -1: reads the signal pipe (without
// blocking) and keeps every signal it carries, so a burst of more signals
// than the handler's queue holds loses none. wait_for_packet returns at once
// while one is pending.
int next_signal(struct pollfd *entry);
bool signal_pending();
void reset_signal_backlog();
// A transaction id for a new exchange; never 0, which means "none".
// Bound to an infinite lease: no timer is left to fire.
bool infinite_bound(Run &run);
uint32_t new_xid();
// Dotted-quad text of an address, in its own buffer (two can be used in one
// log line, unlike inet_ntoa's shared one).
struct AddressText {
	char text[16];
	const char *c_str() const { return text; }
};
AddressText address_text(uint32_t address);
// Frees what the lease owns and zeroes it: the "no lease" record.
void clear_lease(dhcp_lease *lease);
// Opens the DHCP socket for a new exchange; only a missing privilege ends
// the run, any other failure is left to the exchange's timer.
Next open_for_exchange(Run &run);

// link.cpp
// Subscribes to the interface's link notifications; without them the run
// goes on without carrier awareness.
void start_link_watch(Run &run);
// The link entry of the poll set is readable: what it says goes to
// on_link_news, which acts on a change of carrier.
Next handle_link(Run &run);
Next on_link_news(Run &run, const interface::LinkNews &news);
// The check's own timer events, before the machine's: true when it took
// the expiry (with *next the loop's result).
bool link_timeout(Run &run, Next *next);
// A reply the state accepted, seen by the check before it is acted on:
// true when the check took it.
bool link_reply(Run &run, int type, Next *next);
// Sends the check's request in the form of a client that may have moved;
// false when the message is not the check's.
bool send_check_message(Run &run, int type);
// A signal or the end of the run comes first: the held lease goes back.
void end_link_check(Run &run);

// state_machine.cpp
Next handle_timeout(Run &run);
Next handle_signal(int sig, Run &run);

// reply.cpp
Next handle_packet(Run &run);
// A parsed reply of our exchange: replaces the lease record and is acted on
// only when the state acts on its type (an offer while selecting; an
// acknowledgement while requesting, renewing or rebinding; a negative one),
// and, while requesting an offer or renewing, only when the server the
// request named sent it. Anything else is logged and leaves the record as it
// was.
Next handle_reply(Run &run, int type, LeasePtr reply);
// Fixes renewal and rebind times of an acknowledged (non-infinite) lease,
// logging what it assumed or forced, and returns the timer (T1).
int32_t fix_lease_times(dhcp_lease *lease);
// leasetime x factor, in 64 bits, cut toward zero.
uint32_t lease_fraction(uint32_t leasetime, double factor);
// Whatever a server sends, or a stored lease holds, renewal must not come
// round faster than every few seconds: a (finite) lease shorter than
// min_lease_s counts as min_lease_s, T1 and T2 are never shorter than half
// and seven eighths of that. Logs each value it raises.
inline constexpr uint32_t min_lease_s = 20;
inline constexpr uint32_t min_renewal_s = min_lease_s / 2;        // 10
inline constexpr uint32_t min_rebind_s = min_lease_s * 7 / 8;     // 17
void hold_lease_floors(dhcp_lease *lease);
// Why no server may hand out the lease's address, or nullptr when it may.
const char *unusable_address(const dhcp_lease &lease);

// The timer is signed 32-bit and lease times are unsigned: every timer
// value is worked out in 64 bits and clamped to 0 ... INT32_MAX here.
int32_t timer_s(int64_t seconds);

// setup.cpp
[[nodiscard]] bool client_setup(Run &run);
Recall get_old_lease(Run &run);
pid_t daemonise(int *pidfd);
// Forks once a lease is in place when the options ask for it: go_on when no
// fork was needed and in the child, stop in the foreground process.
Next background_if_asked(Run &run);
// Applies the run's lease and then forks when asked. The host waits for
// the configuration alone: the hook script and the disk flush of the
// information file come after the fork, in the process that carries on.
// stop when the configuration failed before the fork, or in the foreground
// process after it.
Next configure_and_background(Run &run);

} // namespace varnel::client

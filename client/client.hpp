// SPDX-License-Identifier: MIT
// Internal interface of the client engine. One dhcp_run is one Run: it owns
// the interface record, the machine (state, lease, message in flight,
// deadlines), the transport and the receive buffer, and it hands the waits
// their clock. The handlers take the Run and say what the loop does next
// with a typed result. The transition point is machine.cpp, what the timer
// and the signals do is state_machine.cpp, replies reply.cpp, the carrier
// check link.cpp, the loop run.cpp, the kernel's transport sockets.cpp,
// setup, recall and the background fork setup.cpp.
#pragma once

#include "arp/arp.hpp"
#include "common/boot_clock.hpp"
#include "common/clock.hpp"
#include "common/common.hpp"
#include "common/unique_fd.hpp"
#include "interface/link_watch.hpp"
#include "logwriter/logwriter.hpp"

#include <algorithm>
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
// names all eight values and has no default, so a new state cannot be
// missed. INIT_REBOOT and REBOOTING check a held lease after the carrier
// came back: INIT_REBOOT is due at once and sends the request that names
// the address, REBOOTING waits for its answer.
enum ClientState : int32_t {
	STATE_INIT = 0,
	STATE_REQUESTING = 1,
	STATE_BOUND = 2,
	STATE_RENEWING = 3,
	STATE_REBINDING = 4,
	STATE_RENEW_REQUESTED = 6,
	STATE_INIT_REBOOT = 8,
	STATE_REBOOTING = 9,
};
const char *state_name(ClientState state);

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
// the state's timer is due, the poll ended with nothing for the loop (a
// resend went out, or a slice of a long wait passed), a signal cut the wait
// short, or poll failed.
enum class [[nodiscard]] Woken { ready, timer, idle, interrupted, failed };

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
// on the boot-time clock, the GUI's notice channel while it has a block to
// write or an answer to wait for and, last, the packet socket. A wait with no
// socket open polls the first rest_entries alone (and the channel's when it
// is busy), so a client at rest sleeps on three descriptors; an entry
// without a descriptor (-1) is skipped by poll. A new source of events gets
// its own entry before the packet socket, and its deadline joins the others
// in next_deadline_ms (machine.cpp).
inline constexpr size_t signal_entry = 0;
inline constexpr size_t link_entry = 1;
inline constexpr size_t timer_entry = 2;
inline constexpr size_t gui_entry = 3;
inline constexpr size_t packet_entry = 4;
inline constexpr size_t rest_entries = 3;
using PollSet = std::array<struct pollfd, 5>;

// A deadline that never comes: an infinite lease, an exchange without a
// time limit, no message in flight. Far enough from the ends of int64_t
// that sums with it cannot wrap.
inline constexpr int64_t never_ms = INT64_MAX / 4;

// The message in flight, as built: resending puts these bytes on the wire
// again, with only the elapsed-seconds field brought up to date.
struct Outgoing {
	int type = 0;       // 0: nothing in flight
	uint32_t xid = 0;
	uint32_t from = 0;  // IP source, network order
	uint32_t to = 0;    // IP destination; 0 is the limited broadcast
	size_t length = 0;
	dhcpmessage message{};
	// When it goes out again if nothing answers (boot clock), and the
	// step that was drawn around (3 s, growing in the endless wait).
	int64_t resend_ms = never_ms;
	int32_t step_s = 0;
	// A renewal goes to its server alone; everything else is broadcast.
	bool unicast() const { return type == DHCP_REQUEST && to != 0 && from != 0; }
};

// Absolute deadlines on the boot-time clock, so a machine that sleeps
// through one acts on it as soon as it wakes. The lease's three are fixed
// when it is bound (lease_deadlines); `timer_ms` is the state's own: the
// end of the exchange, or the lease deadline the state waits for.
struct Deadlines {
	int64_t renew_ms = never_ms;
	int64_t rebind_ms = never_ms;
	int64_t lease_end_ms = never_ms;
	int64_t timer_ms = 0;
};

// The protocol's part of a run as one value: the state, the exchange's
// transaction id, the lease record, the message in flight and the
// deadlines. The carrier check keeps the machine it interrupted as a whole
// and puts it back the same way.
struct Machine {
	ClientState state = STATE_INIT;
	uint32_t xid = 0;  // 0: no exchange in progress
	LeasePtr lease = new_lease();
	// A record that only an offer filled is no lease yet: nothing of it is
	// stored.
	bool offered_only = false;
	Outgoing request;
	Deadlines deadlines;
	// Where the elapsed-seconds field of the exchange's messages counts
	// from, on the run's monotonic clock.
	int64_t exchange_start_ms = 0;
};

// A change of state, carried out by transition() (machine.cpp), the one
// place where the state, the xid, the message in flight and the deadlines
// are written.
enum class Xid { keep, draw, clear };
enum class Due { at, renewal, rebinding, lease_end };
struct Step {
	ClientState to;
	Xid xid = Xid::keep;
	// The state's timer: at `at_ms` (boot clock), or one of the lease's.
	Due due = Due::at;
	int64_t at_ms = 0;
	// A message to build from the lease record and send; 0 leaves nothing
	// in flight (and the DHCP socket parked).
	int send = 0;
	// Fixes the lease's deadlines, counted from this point (boot clock).
	bool bind = false;
	int64_t bound_at_ms = 0;
	// The GUI hears of the message before it goes out; a caller that
	// tells the GUI itself, afterwards, clears this.
	bool tell_gui = true;
};

// The DHCP transport a run uses: the packet socket and its filters on the
// kernel (sockets.cpp), or an in-memory pair in the engine's tests. The
// socket is open while an exchange is in progress and parked between; a
// parked transport has no descriptor for the poll set.
class Transport {
public:
	virtual ~Transport() = default;
	virtual SocketResult open() = 0;
	virtual void park() = 0;
	// Finishes what park() left for the loop's next wait (silencing the
	// socket the run stopped listening on).
	virtual void settle() {}
	virtual int fd() const = 0;
	// Puts one built message on the wire; failures are logged here and
	// the exchange recovers by its resends or its timer.
	virtual void send(const Outgoing &request, int64_t elapsed_s) = 0;
	// Reads one message into `message` (zeroed by the caller); false when
	// nothing usable came (logged at debug level where it is dropped).
	virtual bool receive(dhcpmessage &message) = 0;
	// The ARP check of an address; afterwards the DHCP socket is parked.
	virtual arp::ClaimResult claim(uint32_t address) = 0;
};

// A transport is freed by the library's own code, which is built without
// run-time type information: a delete compiled into a caller with it would
// check a type the library never described.
struct TransportDeleter {
	void operator()(Transport *transport) const;
};
using TransportPtr = std::unique_ptr<Transport, TransportDeleter>;

// The kernel's transport for an interface record (sockets.cpp).
TransportPtr packet_transport(interface_info &iface, Clock &clock);

// Applies or removes a lease on the host: configure() on a real run, a
// recorder in the engine's tests.
using ConfigureFn = int (*)(const client_options *, interface_info *, const dhcp_lease *, bool);

class Run {
public:
	Run(const client_options &options, InterfacePtr iface, int *pidfd,
	    Clock &clock = system_clock(), TransportPtr transport = nullptr);
	Run(const Run &) = delete;
	Run &operator=(const Run &) = delete;

	const client_options &options;
	Clock &clock;
	// The run's notices leave from its own poll (wait_for_packet).
	logwriter::RunChannel notices{clock};
	PollSet fds;

	int *pidfd;
	bool forked = false;     // foreground process after the background fork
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
	ConfigureFn apply = configure;

	// The machine, read-only outside machine.cpp: transition() changes it.
	const Machine &machine() const { return machine_; }
	ClientState state() const { return machine_.state; }
	uint32_t xid() const { return machine_.xid; }
	const Outgoing &request() const { return machine_.request; }
	const Deadlines &deadlines() const { return machine_.deadlines; }

	interface_info &iface() { return *iface_; }
	dhcp_lease &lease() { return *machine_.lease; }
	const dhcp_lease &lease() const { return *machine_.lease; }
	// A reply the state acts on replaces the lease record whole.
	void take_lease(LeasePtr lease, bool offered = false)
	{
		machine_.lease = std::move(lease);
		machine_.offered_only = offered;
	}
	bool offered_only() const { return machine_.offered_only; }
	void forget_offer() { machine_.offered_only = false; }
	int32_t uptime_s() { return static_cast<int32_t>(clock.now_ms() / 1000); }
	int64_t boot_ms() { return clock.boot_ms(); }
	// Milliseconds of the boot clock until the state's timer (0 once due).
	int64_t timer_left_ms() { return std::max<int64_t>(machine_.deadlines.timer_ms - boot_ms(), 0); }

	// The link's notifications and the carrier check (link.cpp). While a
	// check runs, the machine it interrupted waits here, whole.
	interface::LinkWatch link_watch;
	interface::Carrier carrier = interface::Carrier::unknown;
	std::unique_ptr<Machine> held;
	uint32_t checked_address = 0; // the address the check asks for
	bool checking() const { return held != nullptr; }
	// Wakes the poll when the next deadline passes, also one that passed
	// while the machine was suspended.
	BootTimer wake_timer;
	// The last wait only ran into a resend or a slice of a long wait: the
	// next one goes on waiting for the same event and logs no new line.
	bool wait_went_idle = false;

	// The DHCP transport.
	SocketMode socket_open() const { return socket_open_; }
	bool listening() const { return transport_->fd() >= 0; }
	// The entries of the poll set a wait polls: the socket's only while
	// it is open.
	nfds_t poll_entries() const
	{
		return listening() ? fds.size() : fds[gui_entry].fd >= 0 ? gui_entry + 1 : rest_entries;
	}
	SocketResult open_dhcp_socket();
	void close_dhcp_socket();
	Transport &transport() { return *transport_; }
	// The ARP check of an address on the run's own ARP socket.
	arp::ClaimResult claim(uint32_t address);

private:
	friend Next transition(Run &run, const Step &step);
	friend void resume(Run &run, std::unique_ptr<Machine> held);
	friend void resend(Run &run);
	friend std::unique_ptr<Machine> hold_machine(Run &run);

	InterfacePtr iface_;
	Machine machine_;
	SocketMode socket_open_ = SOCKET_CLOSED;
	TransportPtr transport_;
};

// machine.cpp
// The one transition point: sets the state, the xid, the message in flight
// (built from the lease record and sent, with the socket opened for it, or
// none with the socket parked) and the deadlines, and logs the change at
// debug level. stop only when no packet socket can be had at all.
Next transition(Run &run, const Step &step);
// Back to a machine the carrier check held, exactly as it was.
void resume(Run &run, std::unique_ptr<Machine> held);
// The machine as it stands, handed to the carrier check to hold.
std::unique_ptr<Machine> hold_machine(Run &run);
// The message in flight again, as built.
void resend(Run &run);
// The lease's renewal, rebinding and end, counted from `start_ms`, with the
// fleet's noise (T1 and T2 up to a twentieth early, never late), ordered
// renewal <= rebinding <= end whatever the record holds. An infinite lease
// never renews; a link-local one renews and never ends.
Deadlines lease_deadlines(const dhcp_lease &lease, int64_t start_ms);
// The earliest deadline the loop must wake for: the state's timer, the
// resend, every other event source's.
int64_t next_deadline_ms(Run &run);
// Seconds from now to a deadline, rounded up, for a log line.
int64_t seconds_until(Run &run, int64_t deadline_ms);
// A point `seconds` from now on the boot clock.
int64_t in_s(Run &run, int64_t seconds);
// The noise of a fleet that starts together, drawn from random() (like
// transaction ids, so a host that seeds it gets a different schedule on
// every device): base_ms plus a uniform value in -1000..+1000 ms, never
// below 0, for resends; and a timer of interval_s made up to a twentieth
// shorter, never longer, for T1 and T2. The lease record keeps the
// server's times.
int jittered_ms(int base_ms);
uint32_t fuzzed_early_s(uint32_t interval_s);

// run.cpp
// One wait of the loop: resends what is due, then one poll until the next
// deadline. A failed poll leaves its errno in *poll_errno.
Woken wait_for_packet(Run &run, int *poll_errno = nullptr);
// One pass of the loop: one wait, then exactly one event to one handler.
Next run_pass(Run &run);
void drop_config(Run &run);
// The next signal to act on, or -1: reads the signal pipe (without
// blocking) and keeps every signal it carries, so a burst of more signals
// than the handler's queue holds loses none. wait_for_packet returns at once
// while one is pending.
int next_signal(struct pollfd *entry);
bool signal_pending();
void reset_signal_backlog();
// A transaction id for a new exchange; never 0, which means "none".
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

// link.cpp
// Subscribes to the interface's link notifications; without them the run
// goes on without carrier awareness.
void start_link_watch(Run &run);
// The link entry of the poll set is readable: what it says goes to
// on_link_news, which acts on a change of carrier.
Next handle_link(Run &run);
Next on_link_news(Run &run, const interface::LinkNews &news);
// The timer of a state the check is in (REBOOTING, or the discovery
// after it): true when the check took the expiry (with *next the loop's
// result).
bool link_timeout(Run &run, Next *next);
// A reply the state accepted, seen by the check before it is acted on:
// true when the check took it.
bool link_reply(Run &run, int type, Next *next);
// A signal or the end of the run comes first: the held machine goes back.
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
// logging what it assumed or forced, and returns T1.
int32_t fix_lease_times(dhcp_lease *lease);
// The same rules, quietly, for a stored lease: T1 <= T2 <= lease, the
// defaults for a missing T1 or T2, and the floors.
void order_stored_times(dhcp_lease *lease);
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

// Lease times are unsigned: a value worked out in 64 bits, clamped to
// 0 ... INT32_MAX.
int32_t timer_s(int64_t seconds);

// setup.cpp
[[nodiscard]] bool client_setup(Run &run);
Recall get_old_lease(Run &run);
// Where a recalled lease started on the boot clock: its stored start moved
// over from the wall clock, or now when the file names none.
int64_t stored_start_ms(Run &run, const dhcp_lease &lease);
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

// Internal interface of the client engine: the state of one run, the
// protocol states and the handlers the run loop dispatches to. The machine
// itself (timer expiry and signals) lives in state_machine.cpp, replies in
// reply.cpp, the loop and its shared helpers in run.cpp, setup, recall and
// the background fork in setup.cpp.
#pragma once

#include "common/common.hpp"

#include <cstdint>
#include <sys/types.h>

#include <varnel.h>

struct pollfd;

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

// The state of one dhcp_run, allocated zeroed at its start.
struct client_state {
	int *pidfd;          // the host's pid-file descriptor variable
	bool forked;         // foreground process after the background fork
	ClientState state;
	uint32_t xid;        // 0: no exchange in progress
	dhcp_lease *lease;   // current lease record, owned by the run
	int32_t socket_open; // SocketMode last set by do_socket
	interface_info *interface;
	int32_t poll_start;  // uptime when the current poll slice began
	int32_t last_sent;   // uptime of the last send
	int32_t last_type;   // type of the last message sent, resent on silence
	int32_t timeout;     // seconds left on the single timer
	bool daemonised;     // this run is the background instance
	bool persistent;     // leave the configuration in place at the end
	unsigned char *buffer; // receive buffer, allocated on the first reply
	int32_t buffer_len;
	int32_t buffer_pos;
	// Inform mode: true when the client itself put the address on the
	// interface. An address the host had before the run is the host's and
	// is never removed when the run ends.
	bool inform_added_address;
	// Inform mode: the address the client informs for, fixed at setup. The
	// reply carries no address of its own, and when the address was already
	// on the interface it is not in previous_address either.
	uint32_t inform_address;
	// Monotonic ms from which a silent exchange resends its last message:
	// drawn at every send, and kept when a foreign frame wakes the wait.
	int64_t resend_due_ms;
};

// run.cpp
int wait_for_packet(struct pollfd *fds, client_state *state, const client_options *options);
int do_socket(client_state *state, int mode);
bool _send_message(client_state *state, int type, const client_options *options);
void drop_config(client_state *state, const client_options *options);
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

// state_machine.cpp
int handle_timeout(client_state *state, const client_options *options);
bool handle_signal(int sig, client_state *state, const client_options *options);

// reply.cpp
int handle_packet(client_state *state, const client_options *options);
int handle_dhcp(client_state *state, int type, const client_options *options);
// Fixes renewal and rebind times of an acknowledged (non-infinite) lease,
// logging what it assumed or forced, and returns the timer (T1).
int32_t fix_lease_times(dhcp_lease *lease);
// leasetime x factor, in 64 bits, cut toward zero.
uint32_t lease_fraction(uint32_t leasetime, double factor);

// setup.cpp
bool client_setup(client_state *state, const client_options *options);
bool get_old_lease(client_state *state, const client_options *options);
pid_t daemonise(int *pidfd);
// Forks once a lease is in place when the options ask for it: 0 to go on
// (no fork needed, or the child), -1 to end the loop (the foreground).
int background_if_asked(client_state *state, const client_options *options);

} // namespace varnel::client

// SPDX-License-Identifier: MIT
// The protocol state machine: what the state's timer and each signal do in
// every state. Replies are in reply.cpp, the carrier check's states in
// link.cpp, the transition point in machine.cpp. Each state gives its timer
// its meaning:
//   INIT        xid 0: start an exchange; xid set: the exchange failed
//   REQUESTING  no answer to a request or inform: back to INIT, xid kept;
//               after a rebind, the lease's end
//   BOUND       T1 reached: renew (or rebind, or the lease is over, when
//               the machine slept through T2 or the end)
//   RENEWING    only inside one call: send the renewal request
//   REBINDING   T2 reached without an answer: rebind to any server
//   RENEW_REQUESTED  SIGALRM asked for a renewal: renew like BOUND
//   INIT_REBOOT, REBOOTING  the carrier check (link.cpp)
#include "client/client.hpp"
#include "client/guest.hpp"

#include <csignal>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace varnel::client {

namespace {

// What a failed exchange leads to: the handler's result, or (discover) a new
// discovery at once, which a background instance starts instead of giving
// up. carry_on is a step's "nothing decided yet".
enum class [[nodiscard]] Fallback { go_on, stop, discover, carry_on };

Step now_in(ClientState to, Xid xid, Run &run)
{
	return Step{.to = to, .xid = xid, .at_ms = run.boot_ms()};
}

// Picks a link-local address into the lease; carry_on once it has one.
Fallback take_link_local(Run &run)
{
	dhcp_lease &lease = run.lease();
	logger(LOG_INFO, "probing for an IPV4LL address");
	clear_lease(&lease);
	auto claim = [&run](uint32_t address) { return run.claim(address); };
	switch (ipv4ll::choose_address(lease, claim)) {
	case ipv4ll::Choice::chosen:
		return Fallback::carry_on;
	case ipv4ll::Choice::interrupted:
		// The loop acts on the signal next pass and this exchange counts
		// as failed again afterwards.
		clear_lease(&lease);
		return Fallback::go_on;
	case ipv4ll::Choice::failed:
		if (!run.daemonised)
			return Fallback::stop;
		(void)transition(run, now_in(STATE_INIT, Xid::clear, run));
		return Fallback::go_on;
	}
	return Fallback::stop;
}

// Applies a recalled or link-local lease and binds it.
Fallback bind_fallback(Run &run)
{
	const dhcp_lease &lease = run.lease();
	const bool link_local = is_link_local(lease.address);
	if (!run.daemonised && link_local)
		logger(LOG_WARNING, "using IPV4LL address %s", address_text(lease.address).c_str());
	// A stored lease counts from its stored start: it ends when it would
	// have ended, however often it is recalled.
	(void)transition(run, Step{.to = STATE_BOUND,
				   .xid = Xid::clear,
				   .due = Due::renewal,
				   .bind = true,
				   .bound_at_ms = link_local ? run.boot_ms() : stored_start_ms(run, lease)});
	// The background child goes on like a client that never forked.
	if (configure_and_background(run) == Next::stop)
		return Fallback::stop;
	return Fallback::go_on;
}

// The exchange ran out of time without a lease (INIT with an xid). Falls back
// to a stored or link-local lease when the options allow, else gives up.
Fallback exchange_failed(Run &run)
{
	const client_options &options = run.options;
	interface_info &iface = run.iface();
	dhcp_lease &lease = run.lease();
	const uint32_t previous = iface.previous_address;

	if (previous != 0 && !is_link_local(previous) && !options.inform) {
		logger(LOG_ERR, "lost lease");
		note_end(DHCP_END_LEASE_LOST);
		if (!options.persistent)
			drop_config(run);
	} else {
		if (!is_link_local(previous))
			logger(LOG_ERR, "timed out");
		note_end(DHCP_END_TIMEOUT);
	}

	// The exchange is over: nothing in flight, the socket parked.
	(void)transition(run, now_in(STATE_INIT, Xid::keep, run));
	clear_lease(&lease);
	run.forget_offer();

	if (!options.test && (options.ipv4ll || options.last_lease)) {
		switch (get_old_lease(run)) {
		case Recall::usable:
			break;
		case Recall::interrupted:
			// A signal cut the recall's ARP probe short: take it first.
			return Fallback::go_on;
		case Recall::unusable:
			if (options.last_lease)
				return Fallback::stop;
			clear_lease(&lease);
			break;
		}
	}

	if (!options.test && options.ipv4ll &&
	    (lease.address == 0 || (!is_link_local(lease.address) && !options.last_lease))) {
		const Fallback chosen = take_link_local(run);
		if (chosen != Fallback::carry_on)
			return chosen;
	}

	if (lease.address != 0)
		return bind_fallback(run);
	if (!run.daemonised)
		return Fallback::stop;
	return Fallback::discover;
}

Next start_exchange(Run &run)
{
	const client_options &options = run.options;
	const dhcp_lease &lease = run.lease();
	Step step{.to = STATE_REQUESTING, .xid = Xid::draw, .at_ms = in_s(run, options.timeout)};
	if (lease.address == 0) {
		if (!is_link_local(run.iface().previous_address))
			logger(LOG_INFO, "broadcasting for a lease");
		step.to = STATE_INIT;
		step.send = DHCP_DISCOVER;
	} else if (options.inform) {
		logger(LOG_INFO, "broadcasting inform for %s", address_text(lease.address).c_str());
		step.send = DHCP_INFORM;
	} else {
		logger(LOG_INFO, "broadcasting for a lease of %s", address_text(lease.address).c_str());
		step.send = DHCP_REQUEST;
	}
	return transition(run, step);
}

// The lease ended (perhaps while the machine slept): the next pass reports
// the lost lease, as at the end of an unanswered rebind.
Next lease_ran_out(Run &run)
{
	return transition(run, now_in(STATE_INIT, run.xid() == 0 ? Xid::draw : Xid::keep, run));
}

// T1: ask the lease's server; its answer is awaited until T2.
Next send_renewal(Run &run)
{
	logger(LOG_INFO, "renewing lease of %s", address_text(run.lease().address).c_str());
	return transition(run, Step{.to = STATE_REBINDING, .xid = Xid::draw, .due = Due::rebinding,
				    .send = DHCP_REQUEST});
}

// T2: ask any server, until the lease ends.
Next send_rebind(Run &run)
{
	dhcp_lease &lease = run.lease();
	logger(LOG_ERR, "lost lease, attemping to rebind");
	lease.address = 0;
	lease.serveraddress = 0;
	// The rebind request keeps the renewal's transaction id.
	return transition(run, Step{.to = STATE_REQUESTING,
				    .xid = run.xid() == 0 ? Xid::draw : Xid::keep,
				    .due = Due::lease_end,
				    .send = DHCP_REQUEST});
}

// The renewal is due: renew, or, when the machine slept through T2 or the
// lease's end, rebind or report the lease lost.
Next renew_or_later(Run &run)
{
	const Deadlines &d = run.deadlines();
	const int64_t now_ms = run.boot_ms();
	if (now_ms >= d.lease_end_ms)
		return lease_ran_out(run);
	if (now_ms >= d.rebind_ms) {
		// Straight to the rebind, under a transaction of its own.
		(void)transition(run, now_in(STATE_RENEWING, Xid::draw, run));
		return send_rebind(run);
	}
	return send_renewal(run);
}

void release_lease(Run &run)
{
	dhcp_lease &lease = run.lease();

	logger(LOG_INFO, "received SIGHUP, releasing lease");
	if (!is_link_local(lease.address)) {
		// The release goes out on the run's own socket; without one
		// there is nothing to send it on.
		(void)transition(run, Step{.to = run.state(),
					   .xid = Xid::draw,
					   .at_ms = run.deadlines().timer_ms,
					   .send = DHCP_RELEASE});
		run.close_dhcp_socket();
	}
	::unlink(run.iface().infofile);
	// The released lease must not come back: the end of run's removal
	// writes the information file when it is missing, which would store
	// the lease we just gave up. A lease marked as read from the file is
	// never written again.
	lease.frominfo = true;
}

} // namespace

Next handle_timeout(Run &run)
{
	Next check_next = Next::go_on;
	if (run.checking() && link_timeout(run, &check_next))
		return check_next;
	if (run.state() == STATE_INIT && run.xid() != 0) {
		switch (exchange_failed(run)) {
		case Fallback::go_on:
			return Next::go_on;
		case Fallback::stop:
			return Next::stop;
		case Fallback::discover:
		case Fallback::carry_on:
			break;
		}
	}

	switch (run.state()) {
	case STATE_INIT:
		return start_exchange(run);
	case STATE_REQUESTING:
		// No answer (or, after a rebind, the lease's end): the next pass
		// finds the exchange failed.
		return transition(run, now_in(STATE_INIT, Xid::keep, run));
	case STATE_BOUND:
	case STATE_RENEW_REQUESTED:
		if (is_link_local(run.lease().address)) {
			// The link-local address stays on the interface while we
			// look for a server again.
			run.lease().address = 0;
			return transition(run, now_in(STATE_INIT, Xid::clear, run));
		}
		return renew_or_later(run);
	case STATE_RENEWING:
		return send_renewal(run);
	case STATE_REBINDING:
		if (run.boot_ms() >= run.deadlines().lease_end_ms)
			return lease_ran_out(run);
		return send_rebind(run);
	case STATE_INIT_REBOOT:
	case STATE_REBOOTING:
		// The carrier check's own, taken above.
		return Next::go_on;
	}
	return Next::go_on;
}

Next handle_signal(int sig, Run &run)
{
	switch (sig) {
	case SIGHUP:
		switch (run.state()) {
		case STATE_BOUND:
		case STATE_RENEWING:
		case STATE_REBINDING:
			release_lease(run);
			return Next::stop;
		case STATE_INIT:
		case STATE_REQUESTING:
		case STATE_RENEW_REQUESTED:
		case STATE_INIT_REBOOT:
		case STATE_REBOOTING:
			logger(LOG_ERR, "received SIGHUP, but we no have lease to release");
			return Next::stop;
		}
		return Next::stop;
	case SIGINT:
		logger(LOG_INFO, "received SIGINT, stopping");
		return Next::stop;
	case SIGTERM:
		logger(LOG_INFO, "received SIGTERM, stopping");
		return Next::stop;
	case SIGALRM: {
		logger(LOG_INFO, "received SIGALRM, renewing lease");
		ClientState to = run.state();
		switch (run.state()) {
		case STATE_REQUESTING:
		case STATE_RENEW_REQUESTED:
		case STATE_INIT_REBOOT:
		case STATE_REBOOTING:
			to = STATE_INIT;
			break;
		case STATE_BOUND:
		case STATE_RENEWING:
		case STATE_REBINDING:
			to = STATE_RENEW_REQUESTED;
			break;
		case STATE_INIT:
			break;
		}
		return transition(run, now_in(to, Xid::clear, run)) == Next::stop ? Next::stop : Next::go_on;
	}
	default:
		logger(LOG_ERR, "received signal %d, but don't know what to do with it", sig);
		return Next::stop;
	}
}

} // namespace varnel::client

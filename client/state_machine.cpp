// SPDX-License-Identifier: MIT
// The protocol state machine: what the single timer's expiry and each signal
// do in every state. Replies are in reply.cpp. One timer serves the whole
// machine; each state gives it its meaning:
//   INIT        xid 0: start an exchange; xid set: the exchange failed
//   REQUESTING  no answer to a request or inform: back to INIT, xid kept
//   BOUND       T1 reached: renew
//   RENEWING    only inside one call: send the renewal request
//   REBINDING   T2 reached without an answer: rebind to any server
//   RENEW_REQUESTED  SIGALRM asked for a renewal: renew like BOUND
#include "client/client.hpp"
#include "client/jitter.hpp"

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

// Picks a link-local address into the lease; carry_on once it has one.
Fallback take_link_local(Run &run)
{
	dhcp_lease &lease = run.lease();
	logger(LOG_INFO, "probing for an IPV4LL address");
	clear_lease(&lease);
	auto claim = [&run](uint32_t address) { return run.claim(address); };
	switch (ipv4ll::choose_address(lease, claim)) {
	case ipv4ll::Choice::chosen:
		run.timeout = timer_s(lease.renewaltime);
		return Fallback::carry_on;
	case ipv4ll::Choice::interrupted:
		// The loop acts on the signal next pass and this exchange counts
		// as failed again afterwards.
		clear_lease(&lease);
		return Fallback::go_on;
	case ipv4ll::Choice::failed:
		if (!run.daemonised)
			return Fallback::stop;
		run.xid = 0;
		return Fallback::go_on;
	}
	return Fallback::stop;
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
		if (!options.persistent)
			drop_config(run);
	} else if (!is_link_local(previous)) {
		logger(LOG_ERR, "timed out");
	}

	run.close_dhcp_socket();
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

	if (lease.address != 0) {
		if (!run.daemonised && is_link_local(lease.address))
			logger(LOG_WARNING, "using IPV4LL address %s", address_text(lease.address).c_str());
		run.state = STATE_BOUND;
		// A fallback's age is not known on this machine's clock.
		run.bound_at_ms = -1;
		// The background child goes on like a client that never forked:
		// it too needs the renewal timer and no exchange in progress.
		if (configure_and_background(run) == Next::stop)
			return Fallback::stop;
		run.timeout = timer_s(lease.renewaltime);
		run.xid = 0;
		return Fallback::go_on;
	}

	if (!run.daemonised)
		return Fallback::stop;
	return Fallback::discover;
}

Next start_exchange(Run &run)
{
	const client_options &options = run.options;
	interface_info &iface = run.iface();
	const dhcp_lease &lease = run.lease();

	run.xid = new_xid();
	if (open_for_exchange(run) == Next::stop)
		return Next::stop;
	run.timeout = options.timeout;
	iface.start_uptime = run.uptime_s();

	if (lease.address == 0) {
		if (!is_link_local(iface.previous_address))
			logger(LOG_INFO, "broadcasting for a lease");
		send_dhcp_message(run, DHCP_DISCOVER);
	} else if (options.inform) {
		logger(LOG_INFO, "broadcasting inform for %s", address_text(lease.address).c_str());
		send_dhcp_message(run, DHCP_INFORM);
		run.state = STATE_REQUESTING;
	} else {
		logger(LOG_INFO, "broadcasting for a lease of %s", address_text(lease.address).c_str());
		send_dhcp_message(run, DHCP_REQUEST);
		run.state = STATE_REQUESTING;
	}
	return Next::go_on;
}

// Whether the current lease is at least `point_s` old on the boot clock. A
// lease of unknown age (or an infinite one) never is: its timers run as set.
bool lease_past(Run &run, uint32_t point_s)
{
	const int64_t age_s = run.lease_age_s();
	return age_s >= 0 && run.lease().leasetime != 0xffffffffu && age_s >= int64_t{point_s};
}

// The usual span of the next step, shortened to what is left until
// `point_s` of the lease's life when the machine slept through part of it.
int32_t span_until(Run &run, int64_t span_s, uint32_t point_s)
{
	const int64_t age_s = run.lease_age_s();
	if (age_s < 0 || int64_t{point_s} - age_s >= span_s)
		return timer_s(span_s);
	return timer_s(int64_t{point_s} - age_s);
}

// The lease ended while the machine slept: the next pass reports the lost
// lease, as at the end of an unanswered rebind.
Next lease_ran_out(Run &run)
{
	run.state = STATE_INIT;
	if (run.xid == 0)
		run.xid = new_xid();
	run.timeout = 0;
	run.close_dhcp_socket();
	return Next::go_on;
}

Next send_renewal(Run &run)
{
	const dhcp_lease &lease = run.lease();
	run.iface().start_uptime = run.uptime_s();
	logger(LOG_INFO, "renewing lease of %s", address_text(lease.address).c_str());
	if (open_for_exchange(run) == Next::stop)
		return Next::stop;
	send_dhcp_message(run, DHCP_REQUEST);
	// Up to a twentieth of T2 - T1 early: with the renewal itself up to
	// T1/20 early, the rebind comes at most T2/20 before T2, never after
	// it, and never before the renewal.
	// A recalled lease may hold T2 before T1: that span runs out at once.
	const int64_t span_s = int64_t{lease.rebindtime} - lease.renewaltime;
	run.timeout = span_until(run, span_s > 0 ? fuzzed_early_s(static_cast<uint32_t>(span_s)) : 0,
				 lease.rebindtime);
	run.state = STATE_REBINDING;
	return Next::go_on;
}

Next send_rebind(Run &run)
{
	dhcp_lease &lease = run.lease();
	logger(LOG_ERR, "lost lease, attemping to rebind");
	lease.address = 0;
	if (open_for_exchange(run) == Next::stop)
		return Next::stop;
	// The rebind request keeps the renewal's transaction id.
	if (run.xid == 0)
		run.xid = new_xid();
	// Any server may answer a rebind.
	lease.serveraddress = 0;
	send_dhcp_message(run, DHCP_REQUEST);
	run.timeout = span_until(run, int64_t{lease.leasetime} - lease.rebindtime, lease.leasetime);
	run.state = STATE_REQUESTING;
	return Next::go_on;
}

void release_lease(Run &run)
{
	dhcp_lease &lease = run.lease();

	logger(LOG_INFO, "received SIGHUP, releasing lease");
	if (!is_link_local(lease.address)) {
		run.xid = new_xid();
		// The release goes out on the run's own socket; without one
		// there is nothing to send it on.
		if (run.open_dhcp_socket() == SocketResult::ready)
			send_dhcp_message(run, DHCP_RELEASE);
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
	if (link_timeout(run, &check_next))
		return check_next;
	if (run.state == STATE_INIT && run.xid != 0) {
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

	switch (run.state) {
	case STATE_INIT:
		return start_exchange(run);
	case STATE_REQUESTING:
		run.state = STATE_INIT;
		run.close_dhcp_socket();
		run.timeout = 0;
		return Next::go_on;
	case STATE_BOUND:
	case STATE_RENEW_REQUESTED:
		if (is_link_local(run.lease().address)) {
			// The link-local address stays on the interface while we
			// look for a server again.
			run.lease().address = 0;
			run.state = STATE_INIT;
			run.xid = 0;
			return Next::go_on;
		}
		// After a suspend the lease may be past T2 or over already.
		if (lease_past(run, run.lease().leasetime))
			return lease_ran_out(run);
		run.state = STATE_RENEWING;
		run.xid = new_xid();
		if (lease_past(run, run.lease().rebindtime))
			return send_rebind(run);
		return send_renewal(run);
	case STATE_RENEWING:
		return send_renewal(run);
	case STATE_REBINDING:
		if (lease_past(run, run.lease().leasetime))
			return lease_ran_out(run);
		return send_rebind(run);
	}
	return Next::go_on;
}

Next handle_signal(int sig, Run &run)
{
	switch (sig) {
	case SIGHUP:
		switch (run.state) {
		case STATE_BOUND:
		case STATE_RENEWING:
		case STATE_REBINDING:
			release_lease(run);
			return Next::stop;
		case STATE_INIT:
		case STATE_REQUESTING:
		case STATE_RENEW_REQUESTED:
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
	case SIGALRM:
		logger(LOG_INFO, "received SIGALRM, renewing lease");
		switch (run.state) {
		case STATE_REQUESTING:
		case STATE_RENEW_REQUESTED:
			run.state = STATE_INIT;
			break;
		case STATE_BOUND:
		case STATE_RENEWING:
		case STATE_REBINDING:
			run.state = STATE_RENEW_REQUESTED;
			break;
		case STATE_INIT:
			break;
		}
		run.timeout = 0;
		run.xid = 0;
		return Next::go_on;
	default:
		logger(LOG_ERR, "received signal %d, but don't know what to do with it", sig);
		return Next::stop;
	}
}

} // namespace varnel::client

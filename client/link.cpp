// SPDX-License-Identifier: MIT
// The lease follows the link. A cable pulled out keeps everything: a short
// unplug must not drop a lease. A cable plugged back in may be another
// network, so a held lease is checked at once the way a client that may have
// moved asks (INIT_REBOOT, then REBOOTING): a broadcast request naming the
// address, no server, no ciaddr, resent on the usual schedule for a few
// seconds.
//   ACK      the lease is renewed, nothing is removed
//   NAK      not this network's address: the configuration goes, discovery
//            starts at once
//   silence  a server that is down, or a new network's server that ignores
//            addresses it does not know: a discovery while the configuration
//            stays; an offer leads to a normal exchange, and no lease from it
//            puts the held machine back exactly as it was
//
// The machine the check interrupted (its state, lease, message in flight
// and deadlines) waits whole in Run::held until the check ends one way or
// the other.
#include "client/client.hpp"

#include "interface/interface.hpp"

#include <algorithm>
#include <cstdint>
#include <net/if.h>
#include <syslog.h>
#include <utility>

namespace varnel::client {

namespace {

using interface::Carrier;

// How long the check's request is resent before silence counts as "nobody
// here knows the lease": the first send and one resend after 3 s.
constexpr int check_window_s = 4;
// The discovery after an unanswered check, when the options set no limit
// on an exchange: it must end for the held lease's timers to go on.
constexpr int unlimited_discovery_s = 60;

// A lease is held (and configured) in these states; while rebinding the
// lease record has lost its address, the interface still has it.
bool holds_lease(Run &run)
{
	const client_options &options = run.options;
	const uint32_t address = run.iface().previous_address;
	if (options.inform || options.test || address == 0 || is_link_local(address))
		return false;
	switch (run.state()) {
	case STATE_BOUND:
	case STATE_RENEWING:
	case STATE_REBINDING:
	case STATE_RENEW_REQUESTED:
		return true;
	case STATE_REQUESTING:
		return run.lease().address == 0 && run.xid() != 0;
	case STATE_INIT:
	case STATE_INIT_REBOOT:
	case STATE_REBOOTING:
		return false;
	}
	return false;
}

// INIT_REBOOT: the held machine goes aside, and the record the check's
// request is built from carries only the held address and its netmask.
Next start_check(Run &run)
{
	run.checked_address = run.iface().previous_address;
	run.held = hold_machine(run);
	LeasePtr request = new_lease();
	request->address = run.checked_address;
	request->netmask = run.held->lease->netmask;
	request->broadcast = run.held->lease->broadcast;
	run.take_lease(std::move(request));
	return transition(run, Step{.to = STATE_INIT_REBOOT, .xid = Xid::draw, .at_ms = run.boot_ms()});
}

// The held machine back, as it was: its timers count on from where they
// stood, and a message it had in flight goes out again when its resend falls
// due.
void restore_held(Run &run)
{
	resume(run, std::move(run.held));
}

Next send_check(Run &run)
{
	logger(LOG_INFO, "broadcasting for a lease of %s", address_text(run.checked_address).c_str());
	return transition(run, Step{.to = STATE_REBOOTING, .at_ms = in_s(run, check_window_s),
				    .send = DHCP_REQUEST});
}

// No answer to the check: look for a server, with the exchange's budget but
// never past the held machine's own next step.
Next discover_instead(Run &run)
{
	const int64_t held_timer_ms = run.held->deadlines.timer_ms;
	if (held_timer_ms <= run.boot_ms()) {
		restore_held(run);
		return Next::go_on;
	}
	clear_lease(&run.lease());
	const int64_t budget_s = run.options.timeout > 0 ? run.options.timeout : unlimited_discovery_s;
	logger(LOG_INFO, "broadcasting for a lease");
	return transition(run, Step{.to = STATE_INIT,
				    .xid = Xid::draw,
				    .at_ms = std::min(in_s(run, budget_s), held_timer_ms),
				    .send = DHCP_DISCOVER});
}

// The server says the address is not valid here: it goes now.
Next refused(Run &run)
{
	const dhcp_lease &reply = run.lease();
	logger(LOG_INFO, "received NAK: %s", reply.message ? reply.message : "");
	logToQt(LOG_INFO, DHCP_NAK, "");
	// The held lease is the configuration to remove.
	restore_held(run);
	run.close_dhcp_socket();
	drop_config(run);
	return transition(run, Step{.to = STATE_INIT, .xid = Xid::clear, .at_ms = run.boot_ms()});
}

} // namespace

void start_link_watch(Run &run)
{
	run.carrier = Carrier::unknown;
	// An alias (eth0:1) has the carrier of its interface.
	const interface::BaseName base(run.iface().name);
	const int index = static_cast<int>(interface::interface_index(base.text));
	if (index > 0 && run.link_watch.open(index))
		run.fds[link_entry].fd = run.link_watch.fd();
}

Next handle_link(Run &run)
{
	const interface::LinkNews news = run.link_watch.read();
	// A socket that failed for good is closed, so it cannot wake us again.
	if (!run.link_watch.valid())
		run.fds[link_entry].fd = -1;
	return on_link_news(run, news);
}

Next on_link_news(Run &run, const interface::LinkNews &news)
{
	if (news.deleted) {
		// A vanished interface ends the run the way it always has; there
		// is nothing left to watch.
		if (run.carrier == Carrier::up)
			logger(LOG_INFO, "carrier lost");
		run.carrier = Carrier::down;
		run.link_watch.close();
		run.fds[link_entry].fd = -1;
		return Next::go_on;
	}
	if (news.carrier == Carrier::unknown || news.carrier == run.carrier)
		return Next::go_on;
	const Carrier before = std::exchange(run.carrier, news.carrier);
	if (before == Carrier::unknown)
		return Next::go_on; // the state at the start, not a change
	if (news.carrier == Carrier::down) {
		logger(LOG_INFO, "carrier lost");
		return Next::go_on;
	}
	logger(LOG_INFO, "carrier regained");
	if (run.checking())
		restore_held(run);
	if (!holds_lease(run))
		return Next::go_on;
	return start_check(run);
}

bool link_timeout(Run &run, Next *next)
{
	if (!run.checking())
		return false;
	switch (run.state()) {
	case STATE_INIT_REBOOT:
		*next = send_check(run);
		return true;
	case STATE_REBOOTING:
		*next = discover_instead(run);
		return true;
	case STATE_INIT:
	case STATE_REQUESTING:
		// The discovery, or the request after its offer, went
		// unanswered. A discovery that a NAK restarted (xid 0) runs
		// as any other.
		if (run.xid() == 0)
			return false;
		restore_held(run);
		logger(LOG_INFO, "no offer, keeping the lease of %s",
		       address_text(run.checked_address).c_str());
		*next = Next::go_on;
		return true;
	case STATE_BOUND:
	case STATE_RENEWING:
	case STATE_REBINDING:
	case STATE_RENEW_REQUESTED:
		return false;
	}
	return false;
}

bool link_reply(Run &run, int type, Next *next)
{
	if (!run.checking())
		return false;
	if (run.state() == STATE_REBOOTING && type == DHCP_NAK) {
		*next = refused(run);
		return true;
	}
	// An acknowledgement, of the check or of a new exchange, replaces the
	// held lease as any new lease does.
	if (type == DHCP_ACK)
		run.held.reset();
	return false;
}

void end_link_check(Run &run)
{
	if (run.checking())
		restore_held(run);
}

} // namespace varnel::client

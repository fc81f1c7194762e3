// SPDX-License-Identifier: MIT
// The lease follows the link. A cable pulled out keeps everything: a short
// unplug must not drop a lease. A cable plugged back in may be another
// network, so a held lease is checked at once the way a client that may have
// moved asks: a broadcast request naming the address, no server, no ciaddr,
// resent on the usual schedule for a few seconds.
//   ACK      the lease is renewed, nothing is removed
//   NAK      not this network's address: the configuration goes, discovery
//            starts at once
//   silence  a server that is down, or a new network's server that ignores
//            addresses it does not know: a discovery while the configuration
//            stays; an offer leads to a normal exchange, and no lease from it
//            puts the held lease back with its timers as they were
//
// A reply the state accepts replaces the run's lease record, so the held
// lease waits in the LinkCheck until the check ends one way or the other.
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
using Phase = LinkCheck::Phase;

// How long the check's request is resent before silence counts as "nobody
// here knows the lease": the first send and one resend after 3 s.
constexpr int check_window_s = 4;
// The discovery after an unanswered check, when the options set no limit
// on an exchange: it must end for the held lease's timers to go on.
constexpr int unlimited_discovery_s = 60;

// The deadline of a timer that never fires: an infinite lease waits for
// signals alone, and so does an exchange without a time limit.
constexpr int64_t never_ms = INT64_MAX / 2;

int32_t seconds_until(Run &run, int64_t deadline_ms)
{
	const int64_t left_ms = deadline_ms - run.clock.boot_ms();
	if (left_ms <= 0)
		return 0;
	return static_cast<int32_t>(std::min<int64_t>((left_ms + 999) / 1000, INT32_MAX));
}

bool timer_never_fires(Run &run)
{
	return infinite_bound(run) || (run.options.timeout == 0 && run.xid != 0);
}

// A lease is held (and configured) in these states; while rebinding the
// lease record has lost its address, the interface still has it.
bool holds_lease(Run &run)
{
	const client_options &options = run.options;
	const uint32_t address = run.iface().previous_address;
	if (options.inform || options.test || address == 0 || is_link_local(address))
		return false;
	switch (run.state) {
	case STATE_BOUND:
	case STATE_RENEWING:
	case STATE_REBINDING:
	case STATE_RENEW_REQUESTED:
		return true;
	case STATE_REQUESTING:
		return run.lease().address == 0 && run.xid != 0;
	case STATE_INIT:
		return false;
	}
	return false;
}

// The check's request carries only the held address and its netmask.
LeasePtr request_for(Run &run)
{
	LeasePtr request = new_lease();
	request->address = run.link.address;
	request->netmask = run.link.held->netmask;
	request->broadcast = run.link.held->broadcast;
	return request;
}

Next start_check(Run &run)
{
	LinkCheck &link = run.link;
	const interface_info &iface = run.iface();
	link.phase = Phase::verifying;
	link.address = iface.previous_address;
	link.held_state = run.state;
	link.held_xid = run.xid;
	link.held_deadline_ms = timer_never_fires(run) ? never_ms
						       : run.clock.boot_ms() + int64_t{run.timeout} * 1000;
	link.held_socket = run.socket_open() == SOCKET_OPEN;

	link.held = run.exchange_lease(new_lease());
	run.take_lease(request_for(run));

	run.xid = new_xid();
	if (open_for_exchange(run) == Next::stop)
		return Next::stop;
	run.state = STATE_REQUESTING;
	run.timeout = check_window_s;
	run.iface().start_uptime = run.uptime_s();
	logger(LOG_INFO, "broadcasting for a lease of %s", address_text(link.address).c_str());
	send_dhcp_message(run, DHCP_REQUEST);
	return Next::go_on;
}

// The held lease comes back as it was; its timer counts on from where it
// stood when the check began.
void put_back_held(Run &run)
{
	LinkCheck &link = run.link;
	run.take_lease(std::move(link.held));
	link.phase = Phase::none;
	run.state = link.held_state;
	run.xid = link.held_xid;
	run.timeout = seconds_until(run, link.held_deadline_ms);
}

// The held lease back, and its packet socket as it was: open again when the
// check interrupted an exchange.
Next restore_held(Run &run)
{
	put_back_held(run);
	if (!run.link.held_socket) {
		run.close_dhcp_socket();
		return Next::go_on;
	}
	return open_for_exchange(run);
}

// No answer to the check: look for a server, with the exchange's budget but
// never past the held lease's own next step.
Next discover_instead(Run &run)
{
	LinkCheck &link = run.link;
	const int32_t left_s = seconds_until(run, link.held_deadline_ms);
	if (left_s <= 0)
		return restore_held(run);
	link.phase = Phase::discovering;
	clear_lease(&run.lease());
	run.state = STATE_INIT;
	run.xid = new_xid();
	if (open_for_exchange(run) == Next::stop)
		return Next::stop;
	const int32_t budget_s = run.options.timeout > 0 ? run.options.timeout : unlimited_discovery_s;
	run.timeout = std::min(budget_s, left_s);
	run.iface().start_uptime = run.uptime_s();
	logger(LOG_INFO, "broadcasting for a lease");
	send_dhcp_message(run, DHCP_DISCOVER);
	return Next::go_on;
}

// The server says the address is not valid here: it goes now.
Next refused(Run &run)
{
	LinkCheck &link = run.link;
	const dhcp_lease &reply = run.lease();
	logger(LOG_INFO, "received NAK: %s", reply.message ? reply.message : "");
	logToQt(LOG_INFO, DHCP_NAK, "");
	run.take_lease(std::move(link.held));
	link.phase = Phase::none;
	run.close_dhcp_socket();
	drop_config(run);
	run.state = STATE_INIT;
	run.xid = 0;
	run.timeout = 0;
	return Next::go_on;
}

} // namespace

int64_t Run::lease_age_s()
{
	return bound_at_ms < 0 ? -1 : (clock.boot_ms() - bound_at_ms) / 1000;
}

void start_link_watch(Run &run)
{
	run.link.carrier = Carrier::unknown;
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
	LinkCheck &link = run.link;
	if (news.deleted) {
		// A vanished interface ends the run the way it always has; there
		// is nothing left to watch.
		if (link.carrier == Carrier::up)
			logger(LOG_INFO, "carrier lost");
		link.carrier = Carrier::down;
		run.link_watch.close();
		run.fds[link_entry].fd = -1;
		return Next::go_on;
	}
	if (news.carrier == Carrier::unknown || news.carrier == link.carrier)
		return Next::go_on;
	const Carrier before = std::exchange(link.carrier, news.carrier);
	if (before == Carrier::unknown)
		return Next::go_on; // the state at the start, not a change
	if (news.carrier == Carrier::down) {
		logger(LOG_INFO, "carrier lost");
		return Next::go_on;
	}
	logger(LOG_INFO, "carrier regained");
	if (link.phase != Phase::none && restore_held(run) == Next::stop)
		return Next::stop;
	if (!holds_lease(run))
		return Next::go_on;
	return start_check(run);
}

bool link_timeout(Run &run, Next *next)
{
	switch (run.link.phase) {
	case Phase::none:
		return false;
	case Phase::verifying:
		if (run.state != STATE_REQUESTING)
			return false;
		*next = discover_instead(run);
		return true;
	case Phase::discovering:
		// An offer whose request went unanswered comes back here too,
		// through INIT with the exchange's xid.
		if (run.state != STATE_INIT || run.xid == 0)
			return false;
		*next = restore_held(run);
		logger(LOG_INFO, "no offer, keeping the lease of %s",
		       address_text(run.link.address).c_str());
		return true;
	}
	return false;
}

bool link_reply(Run &run, int type, Next *next)
{
	LinkCheck &link = run.link;
	switch (link.phase) {
	case Phase::none:
		return false;
	case Phase::verifying:
		if (type == DHCP_NAK) {
			*next = refused(run);
			return true;
		}
		break;
	case Phase::discovering:
		break;
	}
	// An acknowledgement, of the check or of a new exchange, replaces the
	// held lease as any new lease does.
	if (type == DHCP_ACK) {
		link.held.reset();
		link.phase = Phase::none;
	}
	return false;
}

bool send_check_message(Run &run, int type)
{
	if (run.link.phase == Phase::none || type != DHCP_REQUEST)
		return false;
	// A client that may have moved asks as one with no address yet: no
	// ciaddr, the address in option 50 (with the server that offered it,
	// once there is an offer), broadcast. The old address is still on the
	// interface but no longer one to speak from.
	interface_info view = run.iface();
	view.previous_address = 0;
	view.previous_netmask = 0;
	send_message(&view, &run.lease(), run.xid, static_cast<char>(type), &run.options);
	return true;
}

void end_link_check(Run &run)
{
	if (run.link.phase == Phase::none)
		return;
	put_back_held(run);
	if (!run.link.held_socket)
		run.close_dhcp_socket();
}

} // namespace varnel::client

// SPDX-License-Identifier: MIT
// Replies: read one frame, keep it only when it answers our exchange, parse
// it into a fresh lease record, and replace the current one only when the
// state acts on the reply's type. Discoveries, rebinds and the carrier
// check go to the link broadcast address, so every host on the link can
// know our xid: a reply is trusted no further than its type, the state and
// (while renewing) its server allow, and an address no server may hand out
// is never taken. An acknowledgement fixes the lease times here, from which
// machine.cpp draws the deadlines.
#include "client/client.hpp"
#include "client/guest.hpp"
#include "dhcp/dhcp.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <syslog.h>
#include <utility>

namespace varnel::client {

namespace {

constexpr uint32_t infinite_lease = 0xffffffffu;
constexpr uint32_t default_lease_s = 3600;
constexpr uint32_t default_inform_repeat_s = 3600;
constexpr int nak_pause_s = 1;
constexpr int decline_pause_s = 10;

// A status notice to the GUI for a reply event.
void notify(int status)
{
	logToQt(LOG_INFO, status, "");
}

Next on_nak(Run &run)
{
	dhcp_lease &lease = run.lease();
	logger(LOG_INFO, "received NAK: %s", lease.message ? lease.message : "");
	notify(DHCP_NAK);
	(void)transition(run, Step{.to = STATE_INIT, .xid = Xid::clear, .at_ms = run.boot_ms()});
	clear_lease(&lease);
	logger(LOG_DEBUG, "sleeping for %ld seconds", static_cast<long>(nak_pause_s));
	// A signal cuts the pause short and the loop takes it.
	run.clock.pause_s(nak_pause_s);
	return Next::go_on;
}

// The offer's log line and notice, in the front end's order.
void announce_offer(const dhcp_lease &lease)
{
	if (lease.servername[0] != '\0')
		logger(LOG_INFO, "offered %s from %s `%s'", address_text(lease.address).c_str(),
		       address_text(lease.serveraddress).c_str(), lease.servername);
	else
		logger(LOG_INFO, "offered %s from %s", address_text(lease.address).c_str(),
		       address_text(lease.serveraddress).c_str());
	notify(DHCP_OFFER);
}

Next on_offer(Run &run)
{
	const dhcp_lease &lease = run.lease();
	if (run.options.test) {
		// Test mode prints the offer (to standard output) and stops.
		announce_offer(lease);
		write_info(&run.iface(), &lease, &run.options, false);
		note_end(DHCP_END_TEST_DONE);
		return Next::stop;
	}
	// The request (with what is left of the exchange's time and its xid)
	// goes out before the front end hears of the offer: each notice waits
	// for its acknowledgement, and those round trips must not hold up the
	// request. The notices follow in their usual order.
	const Next next = transition(run, Step{.to = STATE_REQUESTING,
					       .at_ms = run.deadlines().timer_ms,
					       .send = DHCP_REQUEST,
					       .tell_gui = false});
	announce_offer(lease);
	logSendToQt(DHCP_REQUEST);
	return next;
}

// The address was in use (or the check failed): tell the server, forget
// the lease, and start over after a pause.
Next decline(Run &run)
{
	if (transition(run, Step{.to = run.state(), .at_ms = run.boot_ms(), .send = DHCP_DECLINE}) ==
	    Next::stop)
		return Next::stop;
	clear_lease(&run.lease());
	(void)transition(run, Step{.to = STATE_INIT, .xid = Xid::clear, .at_ms = run.boot_ms()});
	logger(LOG_INFO, "sleeping for %d seconds", decline_pause_s);
	run.clock.pause_s(decline_pause_s);
	return Next::go_on;
}

// The conflict check of an acknowledged address: bind it, or the handler is
// done (declined, interrupted by a signal, or the run must stop).
enum class [[nodiscard]] Checked { bind, declined, interrupted, stop };

Checked check_conflict(Run &run)
{
	const interface_info &iface = run.iface();
	const dhcp_lease &lease = run.lease();
	// An inform reply carries no address of its own (yiaddr 0): nothing to
	// probe until the address is ours.
	if (!run.options.arp_check || lease.address == 0 || lease.address == iface.previous_address)
		return Checked::bind;

	notify(QT_STATUS_CONFLICT_CHECK);
	switch (run.claim(lease.address)) {
	case arp::ClaimResult::free:
		return Checked::bind;
	case arp::ClaimResult::interrupted:
		// A signal during the probe says nothing about the address:
		// leave the exchange as it is and let the loop act on the
		// signal, rather than decline a good address to the server.
		return Checked::interrupted;
	case arp::ClaimResult::taken:
	case arp::ClaimResult::failed:
		return decline(run) == Next::go_on ? Checked::declined : Checked::stop;
	}
	return Checked::stop;
}

void approve_inform(Run &run)
{
	const client_options &options = run.options;
	interface_info &iface = run.iface();
	dhcp_lease &lease = run.lease();
	// The server only tells us the configuration; the address is ours. An
	// address the host already had is not in previous_address: keep the
	// one we informed for rather than take the reply as "no address",
	// which would remove the configuration instead of applying it.
	lease.address = options.request_address ? options.request_address : iface.previous_address;
	if (lease.address == 0)
		lease.address = run.inform_address;
	logger(LOG_INFO, "received approval for %s", address_text(lease.address).c_str());
	if (iface.previous_netmask != lease.netmask) {
		add_address(iface.name, lease.address, lease.netmask, lease.broadcast);
		iface.previous_netmask = lease.netmask;
	}
	(void)transition(run, Step{.to = STATE_INIT,
				   .xid = Xid::clear,
				   .at_ms = in_s(run, options.leasetime ? options.leasetime : default_inform_repeat_s)});
}

Next on_ack(Run &run)
{
	dhcp_lease &lease = run.lease();
	notify(DHCP_ACK);

	// Parked, not closed: a close would wait for the kernel here, on the
	// way to the lease.
	run.close_dhcp_socket();
	// An inform reply carries no address; ours is checked at setup.
	if (!run.options.inform) {
		if (const char *why = unusable_address(lease)) {
			logger(LOG_WARNING, "declining %s from %s: %s", address_text(lease.address).c_str(),
			       address_text(lease.serveraddress).c_str(), why);
			return decline(run);
		}
	}
	switch (check_conflict(run)) {
	case Checked::bind:
		break;
	case Checked::declined:
	case Checked::interrupted:
		return Next::go_on;
	case Checked::stop:
		return Next::stop;
	}

	if (run.options.inform) {
		approve_inform(run);
	} else {
		if (lease.leasetime == infinite_lease) {
			lease.renewaltime = infinite_lease;
			lease.rebindtime = infinite_lease;
			logger(LOG_INFO, "leased %s for infinity", address_text(lease.address).c_str());
		} else {
			(void)fix_lease_times(&lease);
		}
		// The record (and the information file) keep the server's
		// times; the deadlines carry the fleet's noise.
		(void)transition(run, Step{.to = STATE_BOUND,
					   .xid = Xid::clear,
					   .due = Due::renewal,
					   .bind = true,
					   .bound_at_ms = run.boot_ms()});
	}

	notify(QT_STATUS_ACCEPTED);
	return configure_and_background(run);
}

void raise_to_floor(uint32_t *seconds, uint32_t floor, const char *what)
{
	if (*seconds >= floor)
		return;
	logger(LOG_WARNING, "%s time of %u seconds is too short, using %u seconds", what, *seconds,
	       floor);
	*seconds = floor;
}

// Acts on a reply the state accepted, now the lease record.
Next act_on(Run &run, int type)
{
	switch (type) {
	case DHCP_NAK:
		return on_nak(run);
	case DHCP_OFFER:
		return on_offer(run);
	case DHCP_ACK:
		return on_ack(run);
	}
	return Next::go_on;
}

// Requesting an offer, or renewing, we asked one server alone; an answer
// from any other is someone else's (or a forger's), and rebinding at T2 is
// the time to hear other servers. A recalled or requested lease, and a
// rebind, name no server: anyone may answer them.
bool from_lease_server(const Run &run, int type, const dhcp_lease &reply)
{
	const uint32_t ours = run.lease().serveraddress;
	if (ours == 0 || reply.serveraddress == ours)
		return true;
	logger(LOG_INFO, "ignoring %s from %s, the lease is from %s", dhcp_message(type),
	       address_text(reply.serveraddress).c_str(), address_text(ours).c_str());
	return false;
}

// Whether the state acts on a reply of this type; logs why not.
bool accepted(const Run &run, int type, const dhcp_lease &reply)
{
	switch (type) {
	case DHCP_OFFER:
		if (run.state() != STATE_INIT) {
			logger(LOG_INFO, "got subsequent offer of %s, ignoring ",
			       address_text(reply.address).c_str());
			return false;
		}
		if (const char *why = unusable_address(reply)) {
			logger(LOG_WARNING, "ignoring offer of %s from %s: %s",
			       address_text(reply.address).c_str(),
			       address_text(reply.serveraddress).c_str(), why);
			return false;
		}
		return true;
	case DHCP_ACK:
	case DHCP_NAK:
		switch (run.state()) {
		case STATE_REQUESTING:
		case STATE_RENEWING:
		case STATE_REBINDING:
		case STATE_REBOOTING:
			return from_lease_server(run, type, reply);
		case STATE_INIT:
		case STATE_BOUND:
		case STATE_RENEW_REQUESTED:
		case STATE_INIT_REBOOT:
			// No request of ours is out (a renewal asked for by
			// SIGALRM has not been sent yet): an acknowledgement now
			// would configure what nobody asked for. A negative one
			// still makes the client start over.
			if (type == DHCP_NAK)
				return true;
			logger(LOG_ERR, "wrong state %d", static_cast<int>(run.state()));
			return false;
		}
		return false;
	default:
		logger(LOG_ERR, "%d not an ACK or OFFER", type);
		return false;
	}
}

} // namespace

int32_t timer_s(int64_t seconds)
{
	return static_cast<int32_t>(std::clamp<int64_t>(seconds, 0, INT32_MAX));
}

const char *unusable_address(const dhcp_lease &lease)
{
	const uint32_t address = ntohl(lease.address);
	if (address == 0)
		return "no address";
	if (const char *why = dhcp::impossible_address(lease))
		return why;
	if (address == 0xffffffffu)
		return "the broadcast address";
	if ((address >> 24) == 127)
		return "a loopback address";
	if ((address >> 28) == 0xe)
		return "a multicast address";
	if ((address >> 28) == 0xf)
		return "a reserved address";
	if (lease.address == lease.serveraddress)
		return "the server's own address";
	// A /31 has no network or broadcast address, and a /32 is the address
	// itself: only a subnet of four and more has the two to refuse.
	const uint32_t host_bits = ~ntohl(lease.netmask);
	if (host_bits >= 3) {
		if ((address & host_bits) == host_bits || lease.address == lease.broadcast)
			return "the subnet's broadcast address";
		if ((address & host_bits) == 0)
			return "the subnet's network address";
	}
	return nullptr;
}

void hold_lease_floors(dhcp_lease *lease)
{
	raise_to_floor(&lease->leasetime, min_lease_s, "lease");
	raise_to_floor(&lease->renewaltime, min_renewal_s, "renewal");
	raise_to_floor(&lease->rebindtime, min_rebind_s, "rebind");
}

uint32_t lease_fraction(uint32_t leasetime, double factor)
{
	return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<double>(uint64_t{leasetime}) * factor));
}

int32_t fix_lease_times(dhcp_lease *lease)
{
	if (lease->leasetime == 0) {
		lease->leasetime = default_lease_s;
		logger(LOG_INFO, "no lease time supplied, assuming %d seconds",
		       static_cast<int>(default_lease_s));
	}
	// The lease itself first, so the rules below work on the time the
	// client will keep.
	raise_to_floor(&lease->leasetime, min_lease_s, "lease");
	logger(LOG_INFO, "leased %s for %u seconds", address_text(lease->address).c_str(),
	       lease->leasetime);

	if (lease->rebindtime >= lease->leasetime) {
		lease->rebindtime = lease_fraction(lease->leasetime, 0.875);
		logger(LOG_ERR, "rebind time greater than lease time, forcing to %u seconds",
		       lease->rebindtime);
	}
	if (lease->renewaltime > lease->rebindtime) {
		lease->renewaltime = lease_fraction(lease->leasetime, 0.5);
		logger(LOG_ERR, "renewal time greater than rebind time, forcing to %u seconds",
		       lease->renewaltime);
	}
	if (lease->renewaltime == 0) {
		lease->renewaltime = lease_fraction(lease->leasetime, 0.5);
		logger(LOG_INFO, "no renewal time supplied, assuming %d seconds",
		       static_cast<int>(lease->renewaltime));
	} else {
		logger(LOG_DEBUG, "renew in %u seconds", lease->renewaltime);
	}
	if (lease->rebindtime == 0) {
		lease->rebindtime = lease_fraction(lease->leasetime, 0.875);
		logger(LOG_INFO, "no rebind time supplied, assuming %d seconds",
		       static_cast<int>(lease->rebindtime));
	} else {
		logger(LOG_DEBUG, "rebind in %u seconds", lease->rebindtime);
	}
	// A server's explicit T1 or T2 of a few seconds would have the client
	// renew (and run the hook) many times a second.
	hold_lease_floors(lease);
	return timer_s(lease->renewaltime);
}

void order_stored_times(dhcp_lease *lease)
{
	if (lease->leasetime == 0)
		lease->leasetime = default_lease_s;
	if (lease->rebindtime >= lease->leasetime)
		lease->rebindtime = lease_fraction(lease->leasetime, 0.875);
	if (lease->renewaltime > lease->rebindtime)
		lease->renewaltime = lease_fraction(lease->leasetime, 0.5);
	if (lease->renewaltime == 0)
		lease->renewaltime = lease_fraction(lease->leasetime, 0.5);
	if (lease->rebindtime == 0)
		lease->rebindtime = lease_fraction(lease->leasetime, 0.875);
	hold_lease_floors(lease);
	// Half the lease can still lie past a short T2.
	lease->renewaltime = std::min(lease->renewaltime, lease->rebindtime);
}

Next handle_reply(Run &run, int type, LeasePtr reply)
{
	if (!accepted(run, type, *reply))
		return Next::go_on;
	run.take_lease(std::move(reply), type == DHCP_OFFER);
	Next check_next = Next::go_on;
	if (run.checking() && link_reply(run, type, &check_next))
		return check_next;
	return act_on(run, type);
}

Next handle_packet(Run &run)
{
	dhcpmessage message;
	std::memset(&message, 0, sizeof message);
	if (!run.transport().receive(message))
		return Next::go_on;
	if (message.xid != run.xid()) {
		logger(LOG_DEBUG, "ignoring packet with xid 0x%x as it's not ours (0x%x)", message.xid,
		       run.xid());
		return Next::go_on;
	}
	logger(LOG_DEBUG, "got a packet with xid 0x%x", message.xid);
	LeasePtr lease = new_lease();
	const int type = parse_dhcpmessage(lease.get(), &message);
	if (type == -1) {
		logger(LOG_ERR, "failed to parse packet");
		return Next::go_on;
	}
	// The lease starts on the run's clock, the one a stored lease is aged
	// on when it is recalled; the parser's start stays only if that clock
	// cannot tell.
	if (const int64_t now_s = run.clock.wall_s(); now_s != -1)
		lease->leasedfrom = static_cast<uint32_t>(now_s);

	return handle_reply(run, type, std::move(lease));
}

} // namespace varnel::client

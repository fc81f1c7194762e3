// Replies: read one frame, keep it only when it answers our exchange, parse
// it into a fresh lease record that replaces the current one, and act on its
// type. An acknowledgement fixes the lease times here, which decide when the
// timers of the state machine fire.
#include "client/client.hpp"
#include "client/jitter.hpp"

#include "socket/socket.hpp"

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
	run.state = STATE_INIT;
	run.timeout = 0;
	run.xid = 0;
	clear_lease(&lease);
	logger(LOG_DEBUG, "sleeping for %ld seconds", static_cast<long>(nak_pause_s));
	// A signal cuts the pause short and the loop takes it.
	run.clock.pause_s(nak_pause_s);
	return Next::go_on;
}

Next on_offer(Run &run)
{
	const dhcp_lease &lease = run.lease();
	if (run.state != STATE_INIT) {
		logger(LOG_INFO, "got subsequent offer of %s, ignoring ",
		       address_text(lease.address).c_str());
		return Next::go_on;
	}
	if (lease.servername[0] != '\0')
		logger(LOG_INFO, "offered %s from %s `%s'", address_text(lease.address).c_str(),
		       address_text(lease.serveraddress).c_str(), lease.servername);
	else
		logger(LOG_INFO, "offered %s from %s", address_text(lease.address).c_str(),
		       address_text(lease.serveraddress).c_str());
	notify(DHCP_OFFER);

	if (run.options.test) {
		// Test mode prints the offer (to standard output) and stops.
		write_info(&run.iface(), &lease, &run.options, false);
		return Next::stop;
	}
	// The request uses what is left of the exchange's time and its xid.
	send_dhcp_message(run, DHCP_REQUEST);
	run.state = STATE_REQUESTING;
	return Next::go_on;
}

// The address was in use (or the check failed): tell the server, forget
// the lease, and start over after a pause.
Next decline(Run &run)
{
	if (open_for_exchange(run) == Next::stop)
		return Next::stop;
	send_dhcp_message(run, DHCP_DECLINE);
	run.close_dhcp_socket();
	clear_lease(&run.lease());
	run.xid = 0;
	run.timeout = 0;
	run.state = STATE_INIT;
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
	run.timeout = static_cast<int32_t>(options.leasetime ? options.leasetime
							     : default_inform_repeat_s);
	run.state = STATE_INIT;
}

Next on_ack(Run &run)
{
	dhcp_lease &lease = run.lease();
	notify(DHCP_ACK);

	switch (run.state) {
	case STATE_REQUESTING:
	case STATE_RENEWING:
	case STATE_REBINDING:
	case STATE_RENEW_REQUESTED:
		break;
	case STATE_INIT:
	case STATE_BOUND:
		logger(LOG_ERR, "wrong state %d", static_cast<int>(run.state));
		break;
	}

	// Parked, not closed: a close would wait for the kernel here, on the
	// way to the lease.
	run.close_dhcp_socket();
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
	} else if (lease.leasetime == infinite_lease) {
		lease.renewaltime = infinite_lease;
		lease.rebindtime = infinite_lease;
		// One second, so the next wait is the endless one.
		run.timeout = 1;
		logger(LOG_INFO, "leased %s for infinity", address_text(lease.address).c_str());
		run.state = STATE_BOUND;
	} else {
		// A fleet leased together must not renew together: the timer
		// fires up to a twentieth before T1, never after; the record
		// (and the information file) keep the server's times.
		run.timeout = static_cast<int32_t>(fuzzed_early_s(static_cast<uint32_t>(fix_lease_times(&lease))));
		run.state = STATE_BOUND;
	}

	run.xid = 0;
	notify(QT_STATUS_ACCEPTED);
	if (configure(&run.options, &run.iface(), &lease, true) == -1 && !run.daemonised)
		return Next::stop;
	return background_if_asked(run);
}

} // namespace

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
	return static_cast<int32_t>(lease->renewaltime);
}

Next handle_dhcp(Run &run, int type)
{
	switch (type) {
	case DHCP_NAK:
		return on_nak(run);
	case DHCP_OFFER:
		return on_offer(run);
	case DHCP_ACK:
		return on_ack(run);
	default:
		logger(LOG_ERR, "%d not an ACK or OFFER", type);
		return Next::go_on;
	}
}

Next handle_packet(Run &run)
{
	interface_info &iface = run.iface();
	unsigned char *buffer = run.receive_buffer();
	int32_t buffer_len = static_cast<int32_t>(iface.buffer_length);
	int32_t buffer_pos = 0;

	dhcpmessage message;
	std::memset(&message, 0, sizeof message);
	if (socket::read_packet(&iface, reinterpret_cast<unsigned char *>(&message), buffer,
				&buffer_len, &buffer_pos, run.clock) == -1)
		return Next::go_on;
	if (message.xid != run.xid) {
		logger(LOG_DEBUG, "ignoring packet with xid 0x%x as it's not ours (0x%x)", message.xid,
		       run.xid);
		return Next::go_on;
	}
	logger(LOG_DEBUG, "got a packet with xid 0x%x", message.xid);
	LeasePtr lease = new_lease();
	const int type = parse_dhcpmessage(lease.get(), &message);
	if (type == -1) {
		logger(LOG_ERR, "failed to parse packet");
		return Next::go_on;
	}

	// Every parsed reply becomes the lease record, whatever its type.
	run.take_lease(std::move(lease));
	return handle_dhcp(run, type);
}

} // namespace varnel::client

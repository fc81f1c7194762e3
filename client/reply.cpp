// Replies: read one frame, keep it only when it answers our exchange, parse
// it into a fresh lease record that replaces the current one, and act on its
// type. An acknowledgement fixes the lease times here, which decide when the
// timers of the state machine fire.
#include "client/client.hpp"
#include "client/jitter.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <syslog.h>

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

// Sleeps; a signal cuts it short and is then taken by the loop.
void pause_s(int seconds)
{
	struct timespec ts = {seconds, 0};
	::nanosleep(&ts, nullptr);
}

int on_nak(client_state *state)
{
	dhcp_lease *lease = state->lease;
	logger(LOG_INFO, "received NAK: %s", lease->message ? lease->message : "");
	notify(DHCP_NAK);
	state->state = STATE_INIT;
	state->timeout = 0;
	state->xid = 0;
	clear_lease(lease);
	logger(LOG_DEBUG, "sleeping for %ld seconds", static_cast<long>(nak_pause_s));
	pause_s(nak_pause_s);
	return 0;
}

int on_offer(client_state *state, const client_options *options)
{
	dhcp_lease *lease = state->lease;
	if (state->state != STATE_INIT) {
		logger(LOG_INFO, "got subsequent offer of %s, ignoring ",
		       address_text(lease->address).c_str());
		return 0;
	}
	if (lease->servername[0] != '\0')
		logger(LOG_INFO, "offered %s from %s `%s'", address_text(lease->address).c_str(),
		       address_text(lease->serveraddress).c_str(), lease->servername);
	else
		logger(LOG_INFO, "offered %s from %s", address_text(lease->address).c_str(),
		       address_text(lease->serveraddress).c_str());
	notify(DHCP_OFFER);

	if (options->test) {
		// Test mode prints the offer (to standard output) and stops.
		write_info(state->interface, lease, options, false);
		errno = 0;
		return -1;
	}
	// The request uses what is left of the exchange's time and its xid.
	_send_message(state, DHCP_REQUEST, options);
	state->state = STATE_REQUESTING;
	return 0;
}

// 1 when the conflict check let the address through, 0 when the handler
// must return 0 now (declined, or interrupted by a signal).
int check_conflict(client_state *state, const client_options *options)
{
	interface_info *iface = state->interface;
	dhcp_lease *lease = state->lease;
	// An inform reply carries no address of its own (yiaddr 0): nothing to
	// probe until the address is ours.
	if (!options->arp_check || lease->address == 0 || lease->address == iface->previous_address)
		return 1;

	errno = 0;
	notify(QT_STATUS_CONFLICT_CHECK);
	int claimed = arp_claim(iface, lease->address);
	// A signal during the probe says nothing about the address: leave the
	// exchange as it is and let the loop act on the signal, rather than
	// decline a good address to the server.
	if (errno == EINTR)
		return 0;
	if (claimed != 0) {
		do_socket(state, SOCKET_OPEN);
		_send_message(state, DHCP_DECLINE, options);
		do_socket(state, SOCKET_CLOSED);
		clear_lease(lease);
		state->xid = 0;
		state->timeout = 0;
		state->state = STATE_INIT;
		logger(LOG_INFO, "sleeping for %d seconds", decline_pause_s);
		pause_s(decline_pause_s);
		return 0;
	}
	return 1;
}

void approve_inform(client_state *state, const client_options *options)
{
	interface_info *iface = state->interface;
	dhcp_lease *lease = state->lease;
	// The server only tells us the configuration; the address is ours. An
	// address the host already had is not in previous_address: keep the
	// one we informed for rather than take the reply as "no address",
	// which would remove the configuration instead of applying it.
	lease->address = options->request_address ? options->request_address
						  : iface->previous_address;
	if (lease->address == 0)
		lease->address = state->inform_address;
	logger(LOG_INFO, "received approval for %s", address_text(lease->address).c_str());
	if (iface->previous_netmask != lease->netmask) {
		add_address(iface->name, lease->address, lease->netmask, lease->broadcast);
		iface->previous_netmask = lease->netmask;
	}
	state->timeout = static_cast<int32_t>(options->leasetime ? options->leasetime
								 : default_inform_repeat_s);
	state->state = STATE_INIT;
}

int on_ack(client_state *state, const client_options *options)
{
	dhcp_lease *lease = state->lease;
	notify(DHCP_ACK);

	switch (state->state) {
	case STATE_REQUESTING:
	case STATE_RENEWING:
	case STATE_REBINDING:
	case STATE_RENEW_REQUESTED:
		break;
	case STATE_INIT:
	case STATE_BOUND:
		logger(LOG_ERR, "wrong state %d", static_cast<int>(state->state));
		break;
	}

	do_socket(state, SOCKET_CLOSED);
	if (check_conflict(state, options) == 0)
		return 0;

	if (options->inform) {
		approve_inform(state, options);
	} else if (lease->leasetime == infinite_lease) {
		lease->renewaltime = infinite_lease;
		lease->rebindtime = infinite_lease;
		// One second, so the next wait is the endless one.
		state->timeout = 1;
		logger(LOG_INFO, "leased %s for infinity", address_text(lease->address).c_str());
		state->state = STATE_BOUND;
	} else {
		// A fleet leased together must not renew together: the timer
		// fires a little before T1; the record keeps the server's times.
		state->timeout = fuzzed_renewal_s(static_cast<uint32_t>(fix_lease_times(lease)));
		state->state = STATE_BOUND;
	}

	state->xid = 0;
	notify(QT_STATUS_ACCEPTED);
	if (configure(options, state->interface, lease, true) == -1 && !state->daemonised)
		return -1;
	return background_if_asked(state, options);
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

int handle_dhcp(client_state *state, int type, const client_options *options)
{
	switch (type) {
	case DHCP_NAK:
		return on_nak(state);
	case DHCP_OFFER:
		return on_offer(state, options);
	case DHCP_ACK:
		return on_ack(state, options);
	default:
		logger(LOG_ERR, "%d not an ACK or OFFER", type);
		return 0;
	}
}

int handle_packet(client_state *state, const client_options *options)
{
	interface_info *iface = state->interface;
	if (!state->buffer)
		state->buffer = static_cast<unsigned char *>(xmalloc(iface->buffer_length));
	state->buffer_len = static_cast<int32_t>(iface->buffer_length);
	state->buffer_pos = 0;

	dhcpmessage message;
	std::memset(&message, 0, sizeof message);
	auto *lease = static_cast<dhcp_lease *>(xzalloc(sizeof(dhcp_lease)));

	if (get_packet(iface, reinterpret_cast<unsigned char *>(&message), state->buffer,
		       &state->buffer_len, &state->buffer_pos) == -1) {
		std::free(lease);
		return 0;
	}
	if (message.xid != state->xid) {
		logger(LOG_DEBUG, "ignoring packet with xid 0x%x as it's not ours (0x%x)", message.xid,
		       state->xid);
		std::free(lease);
		return 0;
	}
	logger(LOG_DEBUG, "got a packet with xid 0x%x", message.xid);
	int type = parse_dhcpmessage(lease, &message);
	if (type == -1) {
		logger(LOG_ERR, "failed to parse packet");
		free_dhcp(lease);
		std::free(lease);
		return 0;
	}

	// Every parsed reply becomes the lease record, whatever its type.
	free_dhcp(state->lease);
	std::free(state->lease);
	state->lease = lease;
	return handle_dhcp(state, type, options);
}

} // namespace varnel::client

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

#include <cerrno>
#include <csignal>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

namespace varnel::client {

namespace {

// The exchange ran out of time without a lease (INIT with an xid). Falls back
// to a stored or link-local lease when the options allow, else gives up.
// Returns 1 to go on with the INIT dispatch (a background instance starts a
// new discovery), 0 or -1 as the handler's result.
int exchange_failed(client_state *state, const client_options *options)
{
	interface_info *iface = state->interface;
	dhcp_lease *lease = state->lease;
	uint32_t previous = iface->previous_address;

	if (previous != 0 && !is_link_local(previous) && !options->inform) {
		logger(LOG_ERR, "lost lease");
		if (!options->persistent)
			drop_config(state, options);
	} else if (!is_link_local(previous)) {
		logger(LOG_ERR, "timed out");
	}

	do_socket(state, SOCKET_CLOSED);
	clear_lease(lease);

	if (!options->test && (options->ipv4ll || options->last_lease)) {
		errno = 0;
		bool recalled = get_old_lease(state, options);
		// A signal cut the recall's ARP probe short: take the signal first.
		if (errno == EINTR)
			return 0;
		if (!recalled) {
			if (options->last_lease)
				return -1;
			clear_lease(lease);
		}
	}

	if (!options->test && options->ipv4ll &&
	    (lease->address == 0 || (!is_link_local(lease->address) && !options->last_lease))) {
		logger(LOG_INFO, "probing for an IPV4LL address");
		clear_lease(lease);
		errno = 0;
		if (ipv4ll_get_address(iface, lease) == -1) {
			// Interrupted by a signal: the loop acts on it next pass and
			// this exchange counts as failed again afterwards.
			if (errno == EINTR) {
				clear_lease(lease);
				return 0;
			}
			if (!state->daemonised)
				return -1;
			state->xid = 0;
			return 0;
		}
		state->timeout = static_cast<int32_t>(lease->renewaltime);
	}

	if (lease->address != 0) {
		if (!state->daemonised && is_link_local(lease->address))
			logger(LOG_WARNING, "using IPV4LL address %s", address_text(lease->address).c_str());
		if (configure(options, iface, lease, true) == -1 && !state->daemonised)
			return -1;
		state->state = STATE_BOUND;
		// The background child goes on like a client that never forked:
		// it too needs the renewal timer and no exchange in progress.
		if (background_if_asked(state, options) == -1)
			return -1;
		state->timeout = static_cast<int32_t>(lease->renewaltime);
		state->xid = 0;
		return 0;
	}

	if (!state->daemonised)
		return -1;
	return 1;
}

void start_exchange(client_state *state, const client_options *options)
{
	interface_info *iface = state->interface;
	dhcp_lease *lease = state->lease;

	state->xid = new_xid();
	do_socket(state, SOCKET_OPEN);
	state->timeout = options->timeout;
	iface->start_uptime = uptime();

	if (lease->address == 0) {
		if (!is_link_local(iface->previous_address))
			logger(LOG_INFO, "broadcasting for a lease");
		_send_message(state, DHCP_DISCOVER, options);
	} else if (options->inform) {
		logger(LOG_INFO, "broadcasting inform for %s", address_text(lease->address).c_str());
		_send_message(state, DHCP_INFORM, options);
		state->state = STATE_REQUESTING;
	} else {
		logger(LOG_INFO, "broadcasting for a lease of %s", address_text(lease->address).c_str());
		_send_message(state, DHCP_REQUEST, options);
		state->state = STATE_REQUESTING;
	}
}

void send_renewal(client_state *state, const client_options *options)
{
	dhcp_lease *lease = state->lease;
	state->interface->start_uptime = uptime();
	logger(LOG_INFO, "renewing lease of %s", address_text(lease->address).c_str());
	do_socket(state, SOCKET_OPEN);
	_send_message(state, DHCP_REQUEST, options);
	state->timeout = static_cast<int32_t>(lease->rebindtime - lease->renewaltime);
	state->state = STATE_REBINDING;
}

void send_rebind(client_state *state, const client_options *options)
{
	dhcp_lease *lease = state->lease;
	logger(LOG_ERR, "lost lease, attemping to rebind");
	lease->address = 0;
	do_socket(state, SOCKET_OPEN);
	// The rebind request keeps the renewal's transaction id.
	if (state->xid == 0)
		state->xid = new_xid();
	// Any server may answer a rebind.
	lease->serveraddress = 0;
	_send_message(state, DHCP_REQUEST, options);
	state->timeout = static_cast<int32_t>(lease->leasetime - lease->rebindtime);
	state->state = STATE_REQUESTING;
}

void release_lease(client_state *state, const client_options *options)
{
	interface_info *iface = state->interface;
	dhcp_lease *lease = state->lease;

	logger(LOG_INFO, "received SIGHUP, releasing lease");
	if (!is_link_local(lease->address)) {
		do_socket(state, SOCKET_OPEN);
		state->xid = new_xid();
		if (open_socket(iface, 0) >= 0)
			_send_message(state, DHCP_RELEASE, options);
		do_socket(state, SOCKET_CLOSED);
	}
	::unlink(iface->infofile);
	// The released lease must not come back: the end of run's removal
	// writes the information file when it is missing, which would store
	// the lease we just gave up. A lease marked as read from the file is
	// never written again.
	lease->frominfo = true;
}

} // namespace

int handle_timeout(client_state *state, const client_options *options)
{
	if (state->state == STATE_INIT && state->xid != 0) {
		int ret = exchange_failed(state, options);
		if (ret != 1)
			return ret;
	}

	switch (state->state) {
	case STATE_INIT:
		start_exchange(state, options);
		break;
	case STATE_REQUESTING:
		state->state = STATE_INIT;
		do_socket(state, SOCKET_CLOSED);
		state->timeout = 0;
		break;
	case STATE_BOUND:
	case STATE_RENEW_REQUESTED:
		if (is_link_local(state->lease->address)) {
			// The link-local address stays on the interface while we
			// look for a server again.
			state->lease->address = 0;
			state->state = STATE_INIT;
			state->xid = 0;
			break;
		}
		state->state = STATE_RENEWING;
		state->xid = new_xid();
		send_renewal(state, options);
		break;
	case STATE_RENEWING:
		send_renewal(state, options);
		break;
	case STATE_REBINDING:
		send_rebind(state, options);
		break;
	}
	return 0;
}

bool handle_signal(int sig, client_state *state, const client_options *options)
{
	switch (sig) {
	case SIGHUP:
		switch (state->state) {
		case STATE_BOUND:
		case STATE_RENEWING:
		case STATE_REBINDING:
			release_lease(state, options);
			return false;
		case STATE_INIT:
		case STATE_REQUESTING:
		case STATE_RENEW_REQUESTED:
			logger(LOG_ERR, "received SIGHUP, but we no have lease to release");
			return false;
		}
		return false;
	case SIGINT:
		logger(LOG_INFO, "received SIGINT, stopping");
		return false;
	case SIGTERM:
		logger(LOG_INFO, "received SIGTERM, stopping");
		return false;
	case SIGALRM:
		logger(LOG_INFO, "received SIGALRM, renewing lease");
		switch (state->state) {
		case STATE_REQUESTING:
		case STATE_RENEW_REQUESTED:
			state->state = STATE_INIT;
			break;
		case STATE_BOUND:
		case STATE_RENEWING:
		case STATE_REBINDING:
			state->state = STATE_RENEW_REQUESTED;
			break;
		case STATE_INIT:
			break;
		}
		state->timeout = 0;
		state->xid = 0;
		return true;
	default:
		logger(LOG_ERR, "received signal %d, but don't know what to do with it", sig);
		return false;
	}
}

} // namespace varnel::client

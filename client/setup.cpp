// What a run does outside the protocol exchanges: choosing the starting
// address and the client identifier before the loop, recalling and ageing
// the stored lease, and forking into the background once a lease is in
// place. The identifier is built once per run and owned by the interface
// record.
#include "client/client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <syslog.h>
#include <sys/time.h>
#include <unistd.h>

namespace varnel::client {

namespace {

constexpr uint8_t clientid_text_type = 0x00;
constexpr uint8_t clientid_duid_type = 0xff;
constexpr size_t iaid_len = 4;

void start_address(client_state *state, const client_options *options)
{
	dhcp_lease *lease = state->lease;
	lease->address = options->request_address;
	lease->netmask = options->request_netmask ? options->request_netmask
						  : get_netmask(lease->address);
	lease->broadcast = lease->address | ~lease->netmask;
}

void prepare_addresses(client_state *state, const client_options *options)
{
	interface_info *iface = state->interface;
	dhcp_lease *lease = state->lease;
	if (options->test || options->daemonised)
		return;
	if (!options->inform) {
		flush_addresses(iface->name);
		return;
	}
	// Inform mode works with an address the host has; add it only when it
	// is missing, and then it is ours to remove at the end.
	if (has_address(iface->name, lease->address) > 0)
		return;
	add_address(iface->name, lease->address, lease->netmask, lease->broadcast);
	iface->previous_address = lease->address;
	iface->previous_netmask = lease->netmask;
	state->inform_added_address = true;
}

// The IAID: a four-character name such as eth0 is used as it stands,
// anything else by its interface index.
void write_iaid(unsigned char *out, const interface_info *iface)
{
	if (std::strlen(iface->name) == iaid_len) {
		std::memcpy(out, iface->name, iaid_len);
		return;
	}
	uint32_t index = htonl(::if_nametoindex(iface->name));
	std::memcpy(out, &index, iaid_len);
}

void build_clientid(interface_info *iface, const client_options *options)
{
	// The host's record is fixed-size; never read past it.
	char text[sizeof options->clientid + 1] = {};
	std::memcpy(text, options->clientid, sizeof options->clientid);

	if (text[0] != '\0') {
		size_t parsed = hwaddr_aton(nullptr, text);
		if (parsed > 0) {
			iface->clientid = static_cast<unsigned char *>(xmalloc(parsed));
			iface->clientid_len = static_cast<uint32_t>(hwaddr_aton(iface->clientid, text));
			return;
		}
		size_t len = std::strlen(text);
		iface->clientid = static_cast<unsigned char *>(xmalloc(len + 1));
		iface->clientid[0] = clientid_text_type;
		std::memcpy(iface->clientid + 1, text, len);
		iface->clientid_len = static_cast<uint32_t>(len + 1);
		return;
	}

	if (options->use_duid) {
		auto *duid = static_cast<unsigned char *>(xmalloc(VARNEL_DUID_LEN));
		size_t duid_len = get_duid(duid, iface);
		if (duid_len > 0) {
			logger(LOG_INFO, "DUID = %s", hwaddr_ntoa(duid, duid_len));
			iface->clientid_len = static_cast<uint32_t>(duid_len + 1 + iaid_len);
			iface->clientid = static_cast<unsigned char *>(xmalloc(iface->clientid_len));
			iface->clientid[0] = clientid_duid_type;
			write_iaid(iface->clientid + 1, iface);
			std::memcpy(iface->clientid + 1 + iaid_len, duid, duid_len);
			std::free(duid);
			return;
		}
		std::free(duid);
	}

	iface->clientid_len = iface->hwlen + 1;
	iface->clientid = static_cast<unsigned char *>(xmalloc(iface->clientid_len));
	iface->clientid[0] = static_cast<unsigned char>(iface->family & 0xff);
	std::memcpy(iface->clientid + 1, iface->hwaddr, iface->hwlen);
}

} // namespace

bool client_setup(client_state *state, const client_options *options)
{
	interface_info *iface = state->interface;
	state->state = STATE_INIT;
	state->last_type = DHCP_DISCOVER;
	state->daemonised = options->daemonised;
	state->persistent = options->persistent;

	if (options->request_address != 0 ||
	    !(options->inform || options->request || options->daemonised)) {
		start_address(state, options);
	} else {
		if (!get_old_lease(state, options))
			return false;
		state->timeout = 0;
		if (!options->daemonised && is_link_local(state->lease->address)) {
			logger(LOG_ERR, "cannot request a link local address");
			return false;
		}
	}

	if (options->inform)
		state->inform_address = state->lease->address;
	prepare_addresses(state, options);
	build_clientid(iface, options);
	return true;
}

bool get_old_lease(client_state *state, const client_options *options)
{
	interface_info *iface = state->interface;
	dhcp_lease *lease = state->lease;

	if (!is_link_local(iface->previous_address))
		logger(LOG_INFO, "trying to use old lease in `%s'", iface->infofile);
	if (read_info(iface, lease) != 1)
		return false;

	// A recalled lease never names a server: its requests carry no server
	// identifier, so whichever server holds the address can answer.
	lease->serveraddress = 0;
	std::memset(lease->servername, 0, sizeof lease->servername);

	if (is_link_local(lease->address)) {
		if (!options->ipv4ll || arp_claim(iface, lease->address) != 0) {
			lease->address = 0;
			lease->netmask = 0;
			lease->broadcast = 0;
			return false;
		}
		// A link-local lease does not expire.
		return true;
	}

	struct timeval now;
	if (::gettimeofday(&now, nullptr) == -1) {
		logger(LOG_ERR, "gettimeofday: %s", std::strerror(errno));
		return false;
	}
	uint32_t elapsed = 0;
	if (lease->leasedfrom != 0) {
		// Unsigned: a start in the future (the clock went back) is a huge
		// age, so such a lease counts as expired.
		elapsed = static_cast<uint32_t>(now.tv_sec) - lease->leasedfrom;
		if (elapsed > lease->leasetime) {
			logger(LOG_ERR, "lease expired %u seconds ago", elapsed - lease->leasetime);
			return false;
		}
	}
	state->timeout = static_cast<int32_t>(lease->renewaltime - elapsed);
	iface->start_uptime = uptime();
	return true;
}

pid_t daemonise(int *pidfd)
{
	sigset_t all, saved;
	sigfillset(&all);
	::sigprocmask(SIG_SETMASK, &all, &saved);

	logger(LOG_DEBUG, "forking to background");
	pid_t pid = ::fork();
	if (pid == -1) {
		logger(LOG_ERR, "fork: %s", std::strerror(errno));
		std::exit(1);
	}
	if (pid == 0) {
		::setsid();
		close_fds();
	} else {
		signal_reset();
		if (pidfd) {
			writepid(*pidfd, pid);
			if (*pidfd >= 0)
				::close(*pidfd);
			*pidfd = -1;
		}
	}
	::sigprocmask(SIG_SETMASK, &saved, nullptr);
	return pid;
}

int background_if_asked(client_state *state, const client_options *options)
{
	if (state->daemonised || !options->background)
		return 0;
	pid_t pid = daemonise(state->pidfd);
	if (pid == 0) {
		state->daemonised = true;
		return 0;
	}
	state->persistent = true;
	state->forked = true;
	return -1;
}

} // namespace varnel::client

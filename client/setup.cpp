// SPDX-License-Identifier: MIT
// What a run does outside the protocol exchanges: choosing the starting
// address and the client identifier before the loop, recalling and ageing
// the stored lease, and forking into the background once a lease is in
// place. The identifier is built once per run and owned by the interface
// record.
#include "client/client.hpp"

#include "configure/configure.hpp"
#include "interface/interface.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <syslog.h>
#include <unistd.h>

namespace varnel::client {

namespace {

constexpr uint8_t clientid_text_type = 0x00;
constexpr uint8_t clientid_duid_type = 0xff;
constexpr size_t iaid_len = 4;

void start_address(Run &run)
{
	const client_options &options = run.options;
	dhcp_lease &lease = run.lease();
	lease.address = options.request_address;
	lease.netmask = options.request_netmask ? options.request_netmask : get_netmask(lease.address);
	lease.broadcast = lease.address | ~lease.netmask;
}

void prepare_addresses(Run &run)
{
	const client_options &options = run.options;
	interface_info &iface = run.iface();
	const dhcp_lease &lease = run.lease();
	if (options.test || options.daemonised)
		return;
	if (!options.inform) {
		flush_addresses(iface.name);
		return;
	}
	// Inform mode works with an address the host has; add it only when it
	// is missing, and then it is ours to remove at the end.
	if (has_address(iface.name, lease.address) > 0)
		return;
	add_address(iface.name, lease.address, lease.netmask, lease.broadcast);
	iface.previous_address = lease.address;
	iface.previous_netmask = lease.netmask;
	run.inform_added_address = true;
}

// The IAID: a four-character name such as eth0 is used as it stands,
// anything else by its interface index.
void write_iaid(unsigned char *out, const interface_info *iface)
{
	if (std::strlen(iface->name) == iaid_len) {
		std::memcpy(out, iface->name, iaid_len);
		return;
	}
	uint32_t index = htonl(interface::interface_index(iface->name));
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
		unsigned char duid[VARNEL_DUID_LEN];
		const size_t duid_len = get_duid(duid, iface);
		if (duid_len > 0) {
			logger(LOG_INFO, "DUID = %s", hwaddr_ntoa(duid, duid_len));
			iface->clientid_len = static_cast<uint32_t>(duid_len + 1 + iaid_len);
			iface->clientid = static_cast<unsigned char *>(xmalloc(iface->clientid_len));
			iface->clientid[0] = clientid_duid_type;
			write_iaid(iface->clientid + 1, iface);
			std::memcpy(iface->clientid + 1 + iaid_len, duid, duid_len);
			return;
		}
	}

	iface->clientid_len = iface->hwlen + 1;
	iface->clientid = static_cast<unsigned char *>(xmalloc(iface->clientid_len));
	iface->clientid[0] = static_cast<unsigned char>(iface->family & 0xff);
	std::memcpy(iface->clientid + 1, iface->hwaddr, iface->hwlen);
}

} // namespace

bool client_setup(Run &run)
{
	const client_options &options = run.options;
	run.daemonised = options.daemonised;
	run.persistent = options.persistent;

	if (options.request_address != 0 || !(options.inform || options.request || options.daemonised)) {
		start_address(run);
	} else {
		// The machine starts in INIT with its timer due: the recalled
		// address is asked for at once.
		if (get_old_lease(run) != Recall::usable)
			return false;
		if (!options.daemonised && is_link_local(run.lease().address)) {
			logger(LOG_ERR, "cannot request a link local address");
			return false;
		}
	}

	if (options.inform)
		run.inform_address = run.lease().address;
	prepare_addresses(run);
	build_clientid(&run.iface(), &options);
	return true;
}

Recall get_old_lease(Run &run)
{
	interface_info &iface = run.iface();
	dhcp_lease &lease = run.lease();

	if (!is_link_local(iface.previous_address))
		logger(LOG_INFO, "trying to use old lease in `%s'", iface.infofile);
	if (read_info(&iface, &lease) != 1)
		return Recall::unusable;

	// A recalled lease never names a server: its requests carry no server
	// identifier, so whichever server holds the address can answer.
	lease.serveraddress = 0;
	std::memset(lease.servername, 0, sizeof lease.servername);

	// A file with no address holds no lease (what the removal of an
	// offer or of an expired lease leaves); one with an address no server
	// may hand out (a file of an older version, or one planted) is not
	// applied.
	if (lease.address != 0) {
		if (const char *why = unusable_address(lease)) {
			logger(LOG_WARNING, "ignoring stored lease of %s: %s",
			       address_text(lease.address).c_str(), why);
			return Recall::unusable;
		}
	}

	if (is_link_local(lease.address)) {
		// A link-local lease does not expire; it only has to be free.
		const arp::ClaimResult claim =
			run.options.ipv4ll ? run.claim(lease.address) : arp::ClaimResult::failed;
		if (claim == arp::ClaimResult::free)
			return Recall::usable;
		lease.address = 0;
		lease.netmask = 0;
		lease.broadcast = 0;
		return claim == arp::ClaimResult::interrupted ? Recall::interrupted : Recall::unusable;
	}

	const int64_t now_s = run.clock.wall_s();
	if (now_s == -1)
		return Recall::unusable;
	if (lease.leasedfrom != 0) {
		// Unsigned: a start in the future (the clock went back) is a huge
		// age, so such a lease counts as expired.
		// A lease at its very end is over too: applied, it would be
		// lost at once and recalled again in the same second.
		const uint32_t elapsed = static_cast<uint32_t>(now_s) - lease.leasedfrom;
		if (elapsed >= lease.leasetime) {
			logger(LOG_ERR, "lease expired %u seconds ago", elapsed - lease.leasetime);
			return Recall::unusable;
		}
	}
	// A stored lease is held to the same rules as an acknowledged one
	// (T1 <= T2 <= lease, and the floors), so a hand-edited file can
	// neither make the client renew in a loop nor keep a lease past its
	// end.
	if (lease.address != 0 && lease.leasetime != 0xffffffffu)
		order_stored_times(&lease);
	return Recall::usable;
}

int64_t stored_start_ms(Run &run, const dhcp_lease &lease)
{
	const int64_t now_ms = run.boot_ms();
	const int64_t wall_s = run.clock.wall_s();
	if (lease.leasedfrom == 0 || wall_s == -1)
		return now_ms;
	const uint32_t elapsed_s = static_cast<uint32_t>(wall_s) - lease.leasedfrom;
	return now_ms - int64_t{elapsed_s} * 1000;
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
	logwriter::after_background_fork(pid == 0);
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

Next configure_and_background(Run &run)
{
	varnel::configure::DeferredWork later;
	if (run.apply(&run.options, &run.iface(), &run.lease(), true) == -1 && !run.daemonised)
		return Next::stop;
	const Next next = background_if_asked(run);
	if (run.forked)
		later.drop(); // the child starts the script and flushes the file
	else
		later.run();
	return next;
}

Next background_if_asked(Run &run)
{
	if (run.daemonised || !run.options.background)
		return Next::go_on;
	const pid_t pid = daemonise(run.pidfd);
	if (pid == 0) {
		run.daemonised = true;
		return Next::go_on;
	}
	run.persistent = true;
	run.forked = true;
	return Next::stop;
}

} // namespace varnel::client

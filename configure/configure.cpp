// SPDX-License-Identifier: MIT
// configure(): where a lease meets the host. One pass, in a fixed order that
// the GUI and the hook script rely on: gateways file, stale routes, MTU,
// address, routes, GUI notice, resolver, host name, information file, hook
// script. What was installed is remembered in the interface record
// (previous_address/netmask/routes/mtu), so that the next call can tell a
// renewal from a new lease and take away only what we put there ourselves.
// The routes to install are worked out first (wanted_routes): a router
// outside the lease's subnet, as every router of a /32 lease is, gets an
// on-link host route before the routes through it, and both are on that
// record, so a renewal finds them all wanted and removes none.
//
// A failed address add (other than "already there") stops the pass and
// returns -1: the lease is not on the host, and the caller must not carry on
// as if it were. The subnet route we move to the configured metric is ours,
// not the kernel's, so it is taken away with the address it belongs to.
#include "configure/configure.hpp"
#include "interface/interface.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "common/lists.hpp"

namespace varnel::configure {

bool in_routes(const route_list *routes, const route_entry *route)
{
	if (!routes)
		return false;
	for (const route_entry *r = routes->head; r; r = r->next)
		if (r->destination == route->destination && r->netmask == route->netmask &&
		    r->gateway == route->gateway)
			return true;
	return false;
}

namespace {

constexpr uint32_t ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | d;
}

// Private networks (host order) from which a link-local neighbour is
// plausibly reachable on the same wire.
struct Range {
	uint32_t network;
	uint32_t netmask;
};
constexpr Range private_ranges[] = {
	{ipv4(10, 0, 0, 0), ipv4(255, 0, 0, 0)},
	{ipv4(172, 16, 0, 0), ipv4(255, 240, 0, 0)},
	{ipv4(192, 168, 0, 0), ipv4(255, 255, 0, 0)},
};
constexpr uint32_t linklocal_network = ipv4(169, 254, 0, 0);
constexpr uint32_t linklocal_netmask = ipv4(255, 255, 0, 0);

bool in_private_range(uint32_t address)
{
	uint32_t host = ntohl(address);
	for (const Range &r : private_ranges)
		if ((host & r.netmask) == r.network)
			return true;
	return false;
}

// A default route is one with netmask 0. 0.0.0.0/1 and 128.0.0.0/1 together
// cover everything too, but they are ordinary routes: installed, recorded
// and removed like any other, whatever apply_gateway says.
bool is_default_route(const route_entry *r)
{
	return r->netmask == 0;
}

// Previously installed routes that this lease no longer asks for (`wanted`)
// go away; on removal all of them do. An installed default route is touched
// only while default routes are ours to manage.
void remove_stale_routes(const client_options *options, const interface_info *iface,
			 const route_list *wanted, bool removing)
{
	if (!iface->previous_routes)
		return;
	for (const route_entry *r = iface->previous_routes->head; r; r = r->next) {
		if (is_default_route(r) && !options->apply_gateway)
			continue;
		if (removing || !in_routes(wanted, r))
			del_route(iface->name, r->destination, r->netmask, r->gateway,
				  options->metric);
	}
}

// The subnet route we moved to the configured metric is not the kernel's:
// it would outlive its address. It goes first, while it is surely there (the
// kernel flushes a link's routes with its last address).
void remove_address(const client_options *options, const interface_info *iface)
{
	if (options->metric > 0 && iface->previous_netmask != 0xffffffffu)
		del_route(iface->name, iface->previous_address & iface->previous_netmask,
			  iface->previous_netmask, 0, options->metric);
	del_address(iface->name, iface->previous_address, iface->previous_netmask);
}

// The hook script starts when the deferred work is run: after the fork to
// the background, when the engine holds it, and never after the disk flush.
void run_script(const char *script, const char *infofile, const char *action)
{
	if (!script || !infofile || !action)
		return;
	if (DeferredWork *later = DeferredWork::active())
		later->keep_script(script, infofile, action);
	else
		exec_script(script, infofile, action);
}

int take_down(const client_options *options, interface_info *iface, const dhcp_lease *lease)
{
	free_route(iface->previous_routes);
	iface->previous_routes = nullptr;

	if (iface->mtu && iface->previous_mtu != iface->mtu) {
		set_mtu(iface, short(iface->mtu));
		iface->previous_mtu = iface->mtu;
	}
	// Only a missing file is written: the lease just dropped stays on
	// record for a later recall.
	if (!lease->frominfo)
		write_info(iface, lease, options, false);

	if (iface->previous_address && !options->keep_address) {
		remove_address(options, iface);
		iface->previous_address = 0;
		iface->previous_netmask = 0;
	}
	restore_resolv(iface);
	run_script(options->script, iface->infofile, "down");
	return 0;
}

void apply_mtu(const client_options *options, interface_info *iface, const dhcp_lease *lease)
{
	if (!options->apply_mtu)
		return;
	uint16_t wanted = lease->mtu ? lease->mtu : iface->mtu;
	// previous_mtu moves only on success, so a failure is retried next time.
	if (wanted != iface->previous_mtu && set_mtu(iface, short(wanted)) == 0)
		iface->previous_mtu = wanted;
}

// The kernel puts the subnet route in at metric 0 with the address; with a
// metric configured it is moved there, so that interfaces with a lower
// metric win.
void move_subnet_route(const client_options *options, const interface_info *iface,
		       const dhcp_lease *lease)
{
	if (iface->previous_address == lease->address || options->metric <= 0 ||
	    lease->netmask == 0xffffffffu)
		return;
	uint32_t destination = lease->address & lease->netmask;
	add_route(iface->name, destination, lease->netmask, 0, options->metric);
	del_route(iface->name, destination, lease->netmask, 0, 0);
}

// Every route of the list in order; a route that is still there from the
// last call fails to go in but stays ours. What went in becomes the record
// of what we installed.
void install_routes(const client_options *options, interface_info *iface, const route_list *wanted)
{
	RouteListPtr installed;
	for (const route_entry *r = wanted->head; r; r = r->next) {
		bool ok = add_route(iface->name, r->destination, r->netmask, r->gateway,
				    options->metric) >= 0;
		if (ok || in_routes(iface->previous_routes, r))
			append_route(installed, r->destination, r->netmask, r->gateway);
	}
	free_route(iface->previous_routes);
	iface->previous_routes = installed.release();
}

} // namespace

bool impossible_router(uint32_t gateway, const dhcp_lease *lease)
{
	if (gateway == 0 || gateway == lease->address)
		return true;
	// A /31 has no network address, and in a /32 it is the address itself.
	return ~ntohl(lease->netmask) >= 3 && gateway == (lease->address & lease->netmask);
}

bool router_off_subnet(const route_entry *route, const dhcp_lease *lease)
{
	// A route on the link has no router to reach; a host route through a
	// router goes through it like any other.
	if (!varnel::interface::via_router(route->gateway, route->destination))
		return false;
	return (route->gateway & lease->netmask) != (lease->address & lease->netmask);
}

route_list *wanted_routes(const client_options *options, const dhcp_lease *lease)
{
	RouteListPtr wanted(new_route_list());
	const auto want = [&wanted](uint32_t destination, uint32_t netmask, uint32_t gateway) {
		const route_entry entry{destination, netmask, gateway, nullptr};
		if (!in_routes(wanted.get(), &entry))
			append_route(wanted, destination, netmask, gateway);
	};
	bool lease_has_linklocal = false;
	for (const route_entry *r = lease->routes ? lease->routes->head : nullptr; r; r = r->next) {
		if (r->destination == htonl(linklocal_network) && r->netmask == htonl(linklocal_netmask))
			lease_has_linklocal = true;
		if (is_default_route(r)) {
			if (!options->apply_gateway)
				continue;
			// A router of 0.0.0.0 would make the whole address space
			// on-link: every host would be looked for with ARP on this
			// wire, where whoever answers gets our traffic. Through our
			// own address, or the subnet's network address, nothing
			// leaves at all.
			if (impossible_router(r->gateway, lease)) {
				char text[INET_ADDRSTRLEN];
				in_addr gateway{r->gateway};
				logger(LOG_WARNING, "ignoring default route via %s",
				       ::inet_ntop(AF_INET, &gateway, text, sizeof text));
				continue;
			}
		}
		// A router outside our subnet (every router of a /32 lease) is
		// reached through a host route on the link, which goes in first:
		// without it the kernel has no way to the router.
		if (router_off_subnet(r, lease))
			want(r->gateway, 0xffffffffu, 0);
		want(r->destination, r->netmask, r->gateway);
	}
	if (options->ipv4ll && !lease_has_linklocal && in_private_range(lease->address))
		want(htonl(linklocal_network), htonl(linklocal_netmask), 0);
	return wanted.release();
}

bool valid_hostname(const char *name)
{
	size_t length = std::strlen(name);
	if (length == 0 || length > 253)
		return false;
	bool only_digits_and_dots = true;
	size_t label = 0;
	char last = '.';
	for (const char *p = name; *p; last = *p++) {
		unsigned char c = static_cast<unsigned char>(*p);
		if (c == '.') {
			// A label neither starts nor ends with '-': a leading one
			// turns the name into an option of whatever it is passed to.
			if (label == 0 || last == '-')
				return false;
			label = 0;
			continue;
		}
		// ASCII only, whatever the host's locale says is a letter.
		bool digit = c >= '0' && c <= '9';
		bool alnum = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
		if (!alnum && !(c == '-' && label > 0))
			return false;
		if (!digit)
			only_digits_and_dots = false;
		if (++label > 63)
			return false;
	}
	if (label == 0 || last == '-')
		return false;
	// An address is no name, nor is anything the C library reads as one
	// (0x7f.1, 017.1): a tool given it would talk to that host.
	in_addr address;
	return !only_digits_and_dots && ::inet_aton(name, &address) == 0;
}

namespace {

void apply_hostname(const client_options *options, const dhcp_lease *lease)
{
	char current[64] = "";
	if (::gethostname(current, sizeof current) != 0)
		current[0] = '\0';
	current[sizeof current - 1] = '\0';
	if (options->hostname_mode == 0 && current[0] && std::strcmp(current, "(none)") != 0 &&
	    std::strcmp(current, "localhost") != 0)
		return;

	char name[64] = "";
	if (lease->hostname)
		strlcpy(name, lease->hostname, sizeof name);
	bool from_dns = false;
	if (!name[0] || options->hostname_mode > 3)
		from_dns = lookuphostname(name, lease, options) != nullptr;
	if (!name[0])
		return;
	// The lease's name is checked whole, not only the part that fits: a cut
	// could turn a refused name into an acceptable one. (The lookup checks
	// its own answer.) The cut itself may leave an empty last label.
	const char *whole = from_dns ? name : lease->hostname;
	if (!valid_hostname(whole) || !valid_hostname(name)) {
		logger(LOG_WARNING, "ignoring invalid host name `%s'", whole);
		return;
	}
	logger(LOG_INFO, "setting hostname to `%s'", name);
	// Without the right to (EPERM) the rest of the lease still goes on.
	if (::sethostname(name, std::strlen(name)) == -1)
		logger(LOG_ERR, "sethostname: %s", std::strerror(errno));
}

int bring_up(const client_options *options, interface_info *iface, const dhcp_lease *lease,
	     const route_list *wanted)
{
	apply_mtu(options, iface, lease);

	if (!(options->inform && has_address(iface->name, lease->address))) {
		if (add_address(iface->name, lease->address, lease->netmask, lease->broadcast) < 0 &&
		    errno != EEXIST)
			return -1;
	}
	if (iface->previous_address && iface->previous_address != lease->address &&
	    !options->keep_address) {
		remove_address(options, iface);
		// A new address in the old one's subnet is a secondary of it, and
		// unless the kernel promotes secondaries it goes with its primary.
		if (!has_address(iface->name, lease->address))
			add_address(iface->name, lease->address, lease->netmask, lease->broadcast);
	}

	move_subnet_route(options, iface, lease);
	install_routes(options, iface, wanted);

	logToQt(6, QT_STATUS_CONFIGURED, "");

	if (options->apply_dns && lease->dnsservers && lease->dnsservers->head)
		make_resolv(iface, lease);
	else
		logger(LOG_DEBUG, "no dns information to write");

	apply_hostname(options, lease);

	if (!lease->frominfo)
		write_info(iface, lease, options, true);

	const char *action = "up";
	if (iface->previous_address != lease->address ||
	    iface->previous_netmask != lease->netmask) {
		iface->previous_address = lease->address;
		iface->previous_netmask = lease->netmask;
		action = "new";
	}
	run_script(options->script, iface->infofile, action);
	return 0;
}

} // namespace
} // namespace varnel::configure

extern "C" VARNEL_API int configure(const client_options *options, interface_info *iface,
				    const dhcp_lease *lease, bool up)
{
	using namespace varnel::configure;
	if (!options || !iface || !lease)
		return -1;
	// A lease without an address can only be taken away.
	bool removing = !up || !lease->address;
	// Every address and route change of this call on one netlink socket.
	varnel::interface::NetlinkSession netlink(iface->name);
	// The hook script and the disk flush of the information file come last,
	// or later still when the caller holds them back.
	DeferredWork later;

	// First, before anything on the host changes: the GUI sees the lease
	// this call was given.
	logGatewayToFile(iface, lease);
	const varnel::RouteListPtr wanted(removing ? nullptr : wanted_routes(options, lease));
	remove_stale_routes(options, iface, wanted.get(), removing);
	return removing ? take_down(options, iface, lease)
			: bring_up(options, iface, lease, wanted.get());
}

// SPDX-License-Identifier: MIT
// What configure() refuses or adds before it touches the host, without a
// kernel: host names, routers no route can go through, and the list of
// routes a lease asks for (with the host routes to routers off the subnet).
// Boundary cases sit on both sides of each rule.
#include "configure/configure.hpp"
#include "tests/configure/helpers.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace conf_test;
using varnel::configure::impossible_router;
using varnel::configure::valid_hostname;
using varnel::configure::wanted_routes;

namespace {

TEST(ValidHostname, TakesOnlyNamesOfLettersDigitsAndInnerDashes)
{
	const std::string label63(63, 'a');
	const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
	const struct {
		int line;
		std::string name;
		bool valid;
	} cases[] = {
		{__LINE__, "a", true},
		{__LINE__, "kiosk-7.lab.example", true},
		{__LINE__, "A-1", true},
		{__LINE__, "a--b", true},
		{__LINE__, "7-eleven", true},
		{__LINE__, "1a.2b", true},
		{__LINE__, "host.123", true},
		{__LINE__, "1.2.3.a", true},
		{__LINE__, label63, true},
		{__LINE__, name253, true},
		{__LINE__, "", false},
		{__LINE__, std::string(64, 'a'), false},
		{__LINE__, name253 + "b", false},
		// A dash starts or ends no label: an option to whoever gets it.
		{__LINE__, "-rf", false},
		{__LINE__, "--help", false},
		{__LINE__, "-", false},
		{__LINE__, "trailing-", false},
		{__LINE__, "x.-y", false},
		{__LINE__, "x-.y", false},
		{__LINE__, "x.y-", false},
		// Empty labels.
		{__LINE__, ".a", false},
		{__LINE__, "a.", false},
		{__LINE__, "a..b", false},
		// Addresses, in every form the C library reads as one.
		{__LINE__, "10.0.0.1", false},
		{__LINE__, "1", false},
		{__LINE__, "1.2", false},
		{__LINE__, "1.2.3.4.5", false},
		{__LINE__, "0x7f.1", false},
		{__LINE__, "0X0A000001", false},
		// Anything but ASCII letters, digits, '-' and '.'.
		{__LINE__, "a_b", false},
		{__LINE__, "a b", false},
		{__LINE__, "a/b", false},
		{__LINE__, "$(id)", false},
		{__LINE__, "evil\nname", false},
		{__LINE__, "caf\xc3\xa9", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(valid_hostname(c.name.c_str()), c.valid) << c.name;
	}
}

TEST(ImpossibleRouter, NoRouterOurAddressOrTheNetworkAddress)
{
	const struct {
		int line;
		const char *address;
		const char *netmask;
		const char *router;
		bool impossible;
	} cases[] = {
		{__LINE__, "192.0.2.150", "255.255.255.0", "192.0.2.1", false},
		{__LINE__, "192.0.2.150", "255.255.255.0", "0.0.0.0", true},
		{__LINE__, "192.0.2.150", "255.255.255.0", "192.0.2.150", true},
		{__LINE__, "192.0.2.150", "255.255.255.0", "192.0.2.0", true},
		{__LINE__, "192.0.2.150", "255.255.255.0", "192.0.2.149", false},
		// Outside the subnet is no reason to refuse.
		{__LINE__, "192.0.2.150", "255.255.255.0", "198.51.100.0", false},
		// A /30 has a network address; a /31 and a /32 have none.
		{__LINE__, "192.0.2.5", "255.255.255.252", "192.0.2.4", true},
		{__LINE__, "192.0.2.5", "255.255.255.252", "192.0.2.6", false},
		{__LINE__, "192.0.2.5", "255.255.255.254", "192.0.2.4", false},
		{__LINE__, "192.0.2.4", "255.255.255.254", "192.0.2.4", true},
		{__LINE__, "192.0.2.150", "255.255.255.255", "192.0.2.150", true},
		{__LINE__, "192.0.2.150", "255.255.255.255", "192.0.2.1", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		dhcp_lease lease{};
		lease.address = ip(c.address);
		lease.netmask = ip(c.netmask);
		EXPECT_EQ(impossible_router(ip(c.router), &lease), c.impossible);
	}
}

TEST(WantedRoutes, HostRouteToARouterOffTheSubnetGoesFirst)
{
	const struct {
		int line;
		const char *address;
		const char *netmask;
		std::initializer_list<RouteSpec> routes;
		bool apply_gateway;
		bool ipv4ll;
		const char *wanted; // route_text of the result
		const char *logged; // the console lines (default threshold)
	} cases[] = {
		// A router on the subnet needs nothing more.
		{__LINE__, "192.0.2.150", "255.255.255.0", {{"0.0.0.0", "0.0.0.0", "192.0.2.1"}}, true, false,
		 "0.0.0.0/0.0.0.0/192.0.2.1", ""},
		// Every router of a /32 lease is off its subnet.
		{__LINE__, "192.0.2.150", "255.255.255.255", {{"0.0.0.0", "0.0.0.0", "192.0.2.1"}}, true, false,
		 "192.0.2.1/255.255.255.255/0.0.0.0 0.0.0.0/0.0.0.0/192.0.2.1", ""},
		{__LINE__, "192.0.2.150", "255.255.255.0", {{"0.0.0.0", "0.0.0.0", "198.51.100.1"}}, true, false,
		 "198.51.100.1/255.255.255.255/0.0.0.0 0.0.0.0/0.0.0.0/198.51.100.1", ""},
		// The other address of a /31 is on it.
		{__LINE__, "192.0.2.4", "255.255.255.254", {{"0.0.0.0", "0.0.0.0", "192.0.2.5"}}, true, false,
		 "0.0.0.0/0.0.0.0/192.0.2.5", ""},
		// Classless routes through one router off the subnet: one host
		// route, before the first of them; the lease's own host route to
		// the router is that one.
		{__LINE__, "192.0.2.150", "255.255.255.255",
		 {{"198.51.100.0", "255.255.255.0", "192.0.2.1"}, {"0.0.0.0", "0.0.0.0", "192.0.2.1"}}, true, false,
		 "192.0.2.1/255.255.255.255/0.0.0.0 198.51.100.0/255.255.255.0/192.0.2.1 0.0.0.0/0.0.0.0/192.0.2.1", ""},
		{__LINE__, "192.0.2.150", "255.255.255.255",
		 {{"192.0.2.1", "255.255.255.255", "0.0.0.0"}, {"0.0.0.0", "0.0.0.0", "192.0.2.1"}}, true, false,
		 "192.0.2.1/255.255.255.255/0.0.0.0 0.0.0.0/0.0.0.0/192.0.2.1", ""},
		// Without apply_gateway the default route and its host route stay
		// out; a classless route still gets its own.
		{__LINE__, "192.0.2.150", "255.255.255.255",
		 {{"0.0.0.0", "0.0.0.0", "192.0.2.1"}, {"198.51.100.0", "255.255.255.0", "192.0.2.9"}}, false, false,
		 "192.0.2.9/255.255.255.255/0.0.0.0 198.51.100.0/255.255.255.0/192.0.2.9", ""},
		// A host route through a router off the subnet needs the router
		// reached first, as any route does; a route to its own router
		// goes in on the link: nothing to reach first.
		{__LINE__, "192.0.2.150", "255.255.255.0",
		 {{"203.0.113.9", "255.255.255.255", "198.51.100.1"}, {"203.0.113.0", "255.255.255.0", "203.0.113.0"}},
		 true, false,
		 "198.51.100.1/255.255.255.255/0.0.0.0 203.0.113.9/255.255.255.255/198.51.100.1 "
		 "203.0.113.0/255.255.255.0/203.0.113.0",
		 ""},
		{__LINE__, "192.0.2.150", "255.255.255.0",
		 {{"203.0.113.9", "255.255.255.255", "192.0.2.1"}, {"203.0.113.8", "255.255.255.255", "203.0.113.8"}},
		 true, false, "203.0.113.9/255.255.255.255/192.0.2.1 203.0.113.8/255.255.255.255/203.0.113.8", ""},
		// Impossible routers are refused and the rest goes in.
		{__LINE__, "192.0.2.150", "255.255.255.0",
		 {{"0.0.0.0", "0.0.0.0", "0.0.0.0"}, {"0.0.0.0", "0.0.0.0", "192.0.2.150"},
		  {"0.0.0.0", "0.0.0.0", "192.0.2.0"}, {"10.1.0.0", "255.255.0.0", "192.0.2.1"},
		  {"0.0.0.0", "0.0.0.0", "192.0.2.1"}},
		 true, false, "10.1.0.0/255.255.0.0/192.0.2.1 0.0.0.0/0.0.0.0/192.0.2.1",
		 "warn, ignoring default route via 0.0.0.0\n"
		 "warn, ignoring default route via 192.0.2.150\n"
		 "warn, ignoring default route via 192.0.2.0\n"},
		// Only default routes are checked, and only while they are ours.
		{__LINE__, "192.0.2.150", "255.255.255.0", {{"0.0.0.0", "0.0.0.0", "192.0.2.150"}}, false, false, "",
		 ""},
		// The same route twice goes in once.
		{__LINE__, "192.0.2.150", "255.255.255.0",
		 {{"10.1.0.0", "255.255.0.0", "192.0.2.1"}, {"10.1.0.0", "255.255.0.0", "192.0.2.1"}}, true, false,
		 "10.1.0.0/255.255.0.0/192.0.2.1", ""},
		// The link-local route of ipv4ll comes last, unless the lease has
		// one.
		{__LINE__, "192.168.1.10", "255.255.255.0", {{"0.0.0.0", "0.0.0.0", "192.168.1.1"}}, true, true,
		 "0.0.0.0/0.0.0.0/192.168.1.1 169.254.0.0/255.255.0.0/0.0.0.0", ""},
		{__LINE__, "192.168.1.10", "255.255.255.0", {{"169.254.0.0", "255.255.0.0", "192.168.1.1"}}, true,
		 true, "169.254.0.0/255.255.0.0/192.168.1.1", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		client_options options{};
		options.apply_gateway = c.apply_gateway;
		options.ipv4ll = c.ipv4ll;
		Lease lease;
		lease->address = ip(c.address);
		lease->netmask = ip(c.netmask);
		lease->routes = routes(c.routes);
		route_list *wanted;
		std::string logged;
		{
			LogCapture log;
			wanted = wanted_routes(&options, lease.get());
			logged = log.stop();
		}
		EXPECT_EQ(route_text(wanted), c.wanted);
		EXPECT_EQ(logged, c.logged);
		free_route(wanted);
	}
}

} // namespace

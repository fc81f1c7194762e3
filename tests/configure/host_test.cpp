// SPDX-License-Identifier: MIT
// configure() against the real kernel: a veth link in the sandbox's own
// network namespace, a recording hook script, and the addresses and routes
// the kernel holds afterwards. Also the gateways file in the sandbox's
// private /var/tmp, including a planted symlink.
#include "configure/configure.hpp"
#include "tests/configure/helpers.hpp"
#include "tests/support/sandbox.hpp"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <syslog.h>
#include <vector>

using namespace conf_test;
using varnel_test::read_file;
using varnel_test::sh;
using varnel_test::sh_out;

namespace {

constexpr const char *link_name = "vc0";

// Routes of the link in the main table, one "dst[ via gw] metric N" each.
std::set<std::string> kernel_routes()
{
	std::set<std::string> out;
	std::istringstream in(sh_out(std::string("ip -4 route show table main dev ") + link_name));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream words(line);
		std::string word, dst, via, metric = "0";
		words >> dst;
		if (dst == "default")
			dst = "0.0.0.0/0";
		while (words >> word) {
			if (word == "via")
				words >> via;
			else if (word == "metric")
				words >> metric;
		}
		out.insert(dst + (via.empty() ? "" : " via " + via) + " metric " + metric);
	}
	return out;
}

std::set<std::string> kernel_addresses()
{
	std::set<std::string> out;
	std::istringstream in(sh_out(std::string("ip -4 -o addr show dev ") + link_name));
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream words(line);
		std::string word;
		while (words >> word)
			if (word == "inet" && words >> word)
				out.insert(word);
	}
	return out;
}

using Set = std::set<std::string>;

struct HostTest : ::testing::Test {
	TempDir dir;
	client_options options{};
	interface_info *iface = nullptr;
	std::string hook_log;
	std::string script;
	std::string last_log; // console lines of the last run()

	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		sh(std::string("ip link del ") + link_name + " 2>/dev/null");
		ASSERT_EQ(sh(std::string("ip link add ") + link_name + " type veth peer name " +
			     link_name + "p && ip link set " + link_name + "p up"),
			  0);
		{
			LogCapture quiet;
			iface = read_interface(link_name);
		}
		ASSERT_NE(iface, nullptr);
		hook_log = dir / "hook.log";
		script = dir / "hook.sh";
		std::ofstream(script) << "#!/bin/sh\necho \"$1 $2\" >> '" << hook_log << "'\n";
		chmod(script.c_str(), 0755);
		options.script = script.data();
		options.apply_gateway = true;
		options.hostname_mode = 0;
		unlink(iface->infofile);
	}

	void TearDown() override
	{
		if (iface) {
			free_route(iface->previous_routes);
			std::free(iface->clientid);
			std::free(iface);
		}
		sh(std::string("ip link del ") + link_name + " 2>/dev/null");
		while (waitpid(-1, nullptr, WNOHANG) > 0)
			;
	}

	// Runs configure quietly and returns the action the hook script was
	// called with ("" when it was not called within a generous time).
	std::string run(const dhcp_lease *lease, bool up, int *result = nullptr,
			int hook_wait_ms = 3000)
	{
		size_t before = hook_lines().size();
		int rc;
		{
			LogCapture log;
			rc = configure(&options, iface, lease, up);
			last_log = log.stop();
		}
		if (result)
			*result = rc;
		if (!eventually([&] { return hook_lines().size() > before; }, hook_wait_ms))
			return "";
		std::string last = hook_lines().back();
		EXPECT_EQ(last.rfind(std::string(iface->infofile) + " ", 0), 0u) << last;
		return last.substr(last.find(' ') + 1);
	}
	std::vector<std::string> hook_lines() const
	{
		std::vector<std::string> lines;
		std::istringstream in(read_file(hook_log));
		std::string line;
		while (std::getline(in, line))
			lines.push_back(line);
		return lines;
	}
	static void fill(Lease &lease, const char *address, const char *netmask,
			 const char *broadcast, route_list *routes = nullptr)
	{
		lease.reset();
		lease->address = ip(address);
		lease->netmask = ip(netmask);
		lease->broadcast = ip(broadcast);
		lease->routes = routes;
	}
};

TEST_F(HostTest, LeaseLifecycleOnTheKernel)
{
	options.metric = 5;
	Lease a;
	fill(a, "192.168.1.10", "255.255.255.0", "192.168.1.255",
	     routes({{"10.1.0.0", "255.255.0.0", "192.168.1.1"},
		     {"0.0.0.0", "0.0.0.0", "192.168.1.1"}}));

	// First lease: address, routes at the metric, subnet route moved off 0.
	EXPECT_EQ(run(a.get(), true), "new");
	EXPECT_EQ(kernel_addresses(), Set{"192.168.1.10/24"});
	EXPECT_EQ(kernel_routes(), (Set{"192.168.1.0/24 metric 5", "10.1.0.0/16 via 192.168.1.1 metric 5",
				       "0.0.0.0/0 via 192.168.1.1 metric 5"}));
	EXPECT_EQ(iface->previous_address, ip("192.168.1.10"));
	EXPECT_EQ(iface->previous_netmask, ip("255.255.255.0"));
	EXPECT_EQ(route_text(iface->previous_routes),
		  "10.1.0.0/255.255.0.0/192.168.1.1 0.0.0.0/0.0.0.0/192.168.1.1");
	EXPECT_NE(read_file(iface->infofile).find("IPADDR='192.168.1.10'\n"), std::string::npos);

	// Renewal: every add fails with EEXIST, which is fine; the routes stay
	// on record although their adds failed.
	int rc = -1;
	EXPECT_EQ(run(a.get(), true, &rc), "up");
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(kernel_addresses(), Set{"192.168.1.10/24"});
	EXPECT_EQ(kernel_routes().size(), 3u);
	EXPECT_EQ(route_text(iface->previous_routes),
		  "10.1.0.0/255.255.0.0/192.168.1.1 0.0.0.0/0.0.0.0/192.168.1.1");

	// Renewal with other routes: the one the lease dropped goes away.
	a->routes = (free_route(a->routes), routes({{"10.2.0.0", "255.255.0.0", "192.168.1.1"},
						    {"0.0.0.0", "0.0.0.0", "192.168.1.1"}}));
	EXPECT_EQ(run(a.get(), true), "up");
	EXPECT_EQ(kernel_routes(), (Set{"192.168.1.0/24 metric 5", "10.2.0.0/16 via 192.168.1.1 metric 5",
				       "0.0.0.0/0 via 192.168.1.1 metric 5"}));

	// A new address: the old one goes, the new subnet route is moved too.
	Lease b;
	fill(b, "192.168.2.20", "255.255.255.0", "192.168.2.255",
	     routes({{"0.0.0.0", "0.0.0.0", "192.168.2.1"}}));
	EXPECT_EQ(run(b.get(), true), "new");
	EXPECT_EQ(kernel_addresses(), Set{"192.168.2.20/24"});
	EXPECT_EQ(kernel_routes(),
		  (Set{"192.168.2.0/24 metric 5", "0.0.0.0/0 via 192.168.2.1 metric 5"}));
	EXPECT_EQ(iface->previous_address, ip("192.168.2.20"));

	// Removal: everything we installed goes, without a failed delete.
	EXPECT_EQ(run(b.get(), false, &rc), "down");
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(last_log.find("err, "), std::string::npos) << last_log;
	EXPECT_EQ(kernel_addresses(), Set{});
	EXPECT_EQ(kernel_routes(), Set{});
	EXPECT_EQ(iface->previous_address, 0u);
	EXPECT_EQ(iface->previous_netmask, 0u);
	EXPECT_EQ(iface->previous_routes, nullptr);
}

// The moved subnet route goes with its address, and a new address in the
// same subnet gets it back at the metric.
TEST_F(HostTest, MovedSubnetRouteFollowsTheAddress)
{
	options.metric = 5;
	// The new address is a secondary of the old one, and without promotion
	// the kernel deletes it together with its primary.
	ASSERT_EQ(sh(std::string("echo 0 > /proc/sys/net/ipv4/conf/") + link_name +
		     "/promote_secondaries"),
		  0);
	Lease a, b;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255");
	fill(b, "10.0.0.6", "255.255.255.0", "10.0.0.255");
	EXPECT_EQ(run(a.get(), true), "new");
	EXPECT_EQ(run(b.get(), true), "new");
	EXPECT_EQ(kernel_addresses(), Set{"10.0.0.6/24"});
	EXPECT_EQ(kernel_routes(), Set{"10.0.0.0/24 metric 5"});
	// A second address on the link keeps the link's routes from being
	// flushed with ours, so what is left shows what removal took away.
	ASSERT_EQ(sh(std::string("ip addr add 172.20.0.1/16 dev ") + link_name), 0);
	EXPECT_EQ(run(b.get(), false), "down");
	EXPECT_EQ(last_log.find("err, "), std::string::npos) << last_log;
	EXPECT_EQ(kernel_addresses(), Set{"172.20.0.1/16"});
	EXPECT_EQ(kernel_routes(), Set{"172.20.0.0/16 metric 0"});
}

TEST_F(HostTest, KeepAddressLeavesAddressesInPlace)
{
	options.keep_address = true;
	Lease a, b;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255",
	     routes({{"10.9.0.0", "255.255.0.0", "10.0.0.1"}}));
	fill(b, "10.0.1.5", "255.255.255.0", "10.0.1.255",
	     routes({{"10.8.0.0", "255.255.0.0", "10.0.1.1"}}));
	EXPECT_EQ(run(a.get(), true), "new");
	EXPECT_EQ(run(b.get(), true), "new");
	EXPECT_EQ(kernel_addresses(), (Set{"10.0.0.5/24", "10.0.1.5/24"}));
	// Routes are removed, the address and its record stay.
	EXPECT_EQ(run(b.get(), false), "down");
	EXPECT_EQ(kernel_addresses(), (Set{"10.0.0.5/24", "10.0.1.5/24"}));
	EXPECT_EQ(kernel_routes(), (Set{"10.0.0.0/24 metric 0", "10.0.1.0/24 metric 0"}));
	EXPECT_EQ(iface->previous_address, ip("10.0.1.5"));
	EXPECT_EQ(iface->previous_routes, nullptr);
}

TEST_F(HostTest, DefaultRoutesOnlyWhileManaged)
{
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255",
	     routes({{"0.0.0.0", "0.0.0.0", "10.0.0.1"}, {"10.7.0.0", "255.255.0.0", "10.0.0.2"}}));
	options.apply_gateway = false;
	EXPECT_EQ(run(a.get(), true), "new");
	EXPECT_EQ(kernel_routes(), (Set{"10.0.0.0/24 metric 0", "10.7.0.0/16 via 10.0.0.2 metric 0"}));
	EXPECT_EQ(route_text(iface->previous_routes), "10.7.0.0/255.255.0.0/10.0.0.2");

	// Installed while managed, then management is switched off: the
	// default route recorded earlier is not touched, even on removal.
	options.apply_gateway = true;
	EXPECT_EQ(run(a.get(), true), "up");
	EXPECT_TRUE(kernel_routes().count("0.0.0.0/0 via 10.0.0.1 metric 0"));
	options.apply_gateway = false;
	Lease without_default;
	fill(without_default, "10.0.0.5", "255.255.255.0", "10.0.0.255",
	     routes({{"10.7.0.0", "255.255.0.0", "10.0.0.2"}}));
	EXPECT_EQ(run(without_default.get(), true), "up");
	EXPECT_TRUE(kernel_routes().count("0.0.0.0/0 via 10.0.0.1 metric 0"));
	// The kernel flushes a link's routes with its last address, so the
	// address stays for this look.
	options.keep_address = true;
	EXPECT_EQ(run(without_default.get(), false), "down");
	EXPECT_EQ(kernel_routes(), (Set{"10.0.0.0/24 metric 0", "0.0.0.0/0 via 10.0.0.1 metric 0"}));
}

TEST_F(HostTest, SubnetRouteMovesOnlyWithAMetricAndANetwork)
{
	struct {
		int line;
		int metric;
		const char *netmask;
		Set routes;
	} cases[] = {
		{__LINE__, 0, "255.255.255.0", {"10.0.0.0/24 metric 0"}},
		{__LINE__, 7, "255.255.255.0", {"10.0.0.0/24 metric 7"}},
		{__LINE__, 7, "255.255.255.255", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		options.metric = c.metric;
		Lease a;
		fill(a, "10.0.0.5", c.netmask, "10.0.0.255");
		EXPECT_EQ(run(a.get(), true), "new");
		EXPECT_EQ(kernel_routes(), c.routes);
		EXPECT_EQ(iface->previous_routes, nullptr);
		EXPECT_EQ(run(a.get(), false), "down");
		EXPECT_EQ(kernel_addresses(), Set{});
	}
}

TEST_F(HostTest, LinkLocalRouteForPrivateAddressesOnly)
{
	struct {
		int line;
		const char *address;
		const char *netmask;
		bool lease_has_route;
		Set wanted;
	} cases[] = {
		{__LINE__, "192.168.1.10", "255.255.255.0", false,
		 {"192.168.1.0/24 metric 3", "169.254.0.0/16 metric 3"}},
		{__LINE__, "10.20.30.40", "255.0.0.0", false,
		 {"10.0.0.0/8 metric 3", "169.254.0.0/16 metric 3"}},
		{__LINE__, "172.31.0.1", "255.255.0.0", false,
		 {"172.31.0.0/16 metric 3", "169.254.0.0/16 metric 3"}},
		{__LINE__, "172.32.0.1", "255.255.0.0", false, {"172.32.0.0/16 metric 3"}},
		// The lease's own link-local route (here via a gateway) is the one.
		{__LINE__, "192.168.1.10", "255.255.255.0", true,
		 {"192.168.1.0/24 metric 3", "169.254.0.0/16 via 192.168.1.1 metric 3"}},
	};
	options.ipv4ll = true;
	options.metric = 3;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		Lease a;
		fill(a, c.address, c.netmask, "0.0.0.0",
		     c.lease_has_route ? routes({{"169.254.0.0", "255.255.0.0", "192.168.1.1"}})
				       : nullptr);
		EXPECT_EQ(run(a.get(), true), "new");
		EXPECT_EQ(kernel_routes(), c.wanted);
		bool recorded = iface->previous_routes != nullptr;
		EXPECT_EQ(recorded, c.wanted.size() == 2);
		if (recorded && !c.lease_has_route) {
			EXPECT_EQ(route_text(iface->previous_routes), "169.254.0.0/255.255.0.0/0.0.0.0");
			// A renewal leaves it in place, and on record.
			EXPECT_EQ(run(a.get(), true), "up");
			EXPECT_EQ(last_log.find("removing route"), std::string::npos) << last_log;
			EXPECT_EQ(kernel_routes(), c.wanted);
			EXPECT_EQ(route_text(iface->previous_routes), "169.254.0.0/255.255.0.0/0.0.0.0");
		}
		EXPECT_EQ(run(a.get(), false), "down");
		EXPECT_EQ(kernel_routes(), Set{});
	}
}

TEST_F(HostTest, InformationFileFollowsFrominfoAndTheRemovalRule)
{
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255");
	a->frominfo = true;
	EXPECT_EQ(run(a.get(), true), "new");
	EXPECT_EQ(run(a.get(), false), "down");
	EXPECT_FALSE(exists(iface->infofile));

	// Removal writes only a missing file; applying always rewrites it.
	a->frominfo = false;
	EXPECT_EQ(run(a.get(), false), "down");
	EXPECT_NE(read_file(iface->infofile).find("IPADDR='10.0.0.5'"), std::string::npos);
	varnel_test::write_file(iface->infofile, "kept\n");
	EXPECT_EQ(run(a.get(), false), "down");
	EXPECT_EQ(read_file(iface->infofile), "kept\n");
	EXPECT_EQ(run(a.get(), true), "new");
	EXPECT_NE(read_file(iface->infofile).find("IPADDR='10.0.0.5'"), std::string::npos);
}

TEST_F(HostTest, LeaseWithoutAddressIsARemoval)
{
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255");
	EXPECT_EQ(run(a.get(), true), "new");
	Lease none;
	EXPECT_EQ(run(none.get(), true), "down");
	EXPECT_EQ(kernel_addresses(), Set{});
	EXPECT_EQ(iface->previous_address, 0u);
}

TEST_F(HostTest, MissingRecordsAreRefused)
{
	unlink((std::string(VARNEL_GATEWAYFILE) + link_name).c_str());
	Lease a;
	EXPECT_EQ(configure(nullptr, iface, a.get(), true), -1);
	EXPECT_EQ(configure(&options, nullptr, a.get(), true), -1);
	EXPECT_EQ(configure(&options, iface, nullptr, true), -1);
	EXPECT_FALSE(exists(std::string(VARNEL_GATEWAYFILE) + link_name));
}

// A failed address add ends the pass with -1: no routes, no information
// file, no script, and the installed state is unchanged.
TEST_F(HostTest, FailedAddressAddStopsAndReportsFailure)
{
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255");
	EXPECT_EQ(run(a.get(), true), "new");
	Lease b;
	fill(b, "10.0.1.5", "255.255.255.0", "10.0.1.255",
	     routes({{"10.9.0.0", "255.255.0.0", "10.0.1.1"}}));
	// The link disappears under the client: the add fails with ENODEV.
	ASSERT_EQ(sh(std::string("ip link del ") + link_name), 0);
	unlink(iface->infofile);
	int rc = 0;
	EXPECT_EQ(run(b.get(), true, &rc, 500), "");
	EXPECT_EQ(rc, -1);
	// The gateways file comes first and already shows the new lease.
	EXPECT_EQ(read_file(std::string(VARNEL_GATEWAYFILE) + link_name).rfind("IPADDR='10.0.1.5'\n", 0),
		  0u);
	EXPECT_FALSE(exists(iface->infofile));
	EXPECT_EQ(iface->previous_address, ip("10.0.0.5"));
	EXPECT_EQ(iface->previous_routes, nullptr);
	EXPECT_EQ(hook_lines().size(), 1u);
}

TEST_F(HostTest, InformModeDoesNotAddAnAddressTheLinkHas)
{
	ASSERT_EQ(sh(std::string("ip addr add 10.0.0.5/24 dev ") + link_name), 0);
	options.inform = true;
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255");
	setloglevel(LOG_INFO);
	LogCapture log;
	EXPECT_EQ(configure(&options, iface, a.get(), true), 0);
	const std::string &text = log.stop();
	setloglevel(LOG_WARNING);
	EXPECT_EQ(text.find("adding IP address"), std::string::npos) << text;
	EXPECT_EQ(kernel_addresses(), Set{"10.0.0.5/24"});
	EXPECT_TRUE(eventually([&] { return hook_lines().size() == 1; }));
	EXPECT_EQ(hook_lines().back(), std::string(iface->infofile) + " new");
}

TEST_F(HostTest, MtuIsAppliedAndPutBack)
{
	ASSERT_EQ(iface->mtu, 1500);
	options.apply_mtu = true;
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255");
	a->mtu = 1400;
	EXPECT_EQ(run(a.get(), true), "new");
	EXPECT_EQ(get_mtu(iface), 1400);
	EXPECT_EQ(iface->previous_mtu, 1400);
	// The kernel refuses an MTU this small: previous_mtu stays where it was.
	a->mtu = 60;
	EXPECT_EQ(run(a.get(), true), "up");
	EXPECT_EQ(get_mtu(iface), 1400);
	EXPECT_EQ(iface->previous_mtu, 1400);
	EXPECT_EQ(run(a.get(), false), "down");
	EXPECT_EQ(get_mtu(iface), 1500);
	EXPECT_EQ(iface->previous_mtu, 1500);
}

TEST_F(HostTest, HostNameFromTheLeaseReplacesOnlyAPlaceholderInMode0)
{
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255");
	a->hostname = xstrdup("leased-name");
	ASSERT_EQ(sethostname("varnel-test", 11), 0);
	EXPECT_EQ(run(a.get(), true), "new");
	char name[65] = {};
	gethostname(name, 64);
	EXPECT_STREQ(name, "varnel-test");

	ASSERT_EQ(sethostname("localhost", 9), 0);
	EXPECT_EQ(run(a.get(), true), "up");
	gethostname(name, 64);
	EXPECT_STREQ(name, "leased-name");

	// A name with a line break from a server is never set.
	options.hostname_mode = 1;
	std::free(a->hostname);
	a->hostname = xstrdup("evil\nname");
	EXPECT_EQ(run(a.get(), true), "up");
	gethostname(name, 64);
	EXPECT_STREQ(name, "leased-name");
	sethostname("varnel-test", 11);
}

// Without the right to set the host name the call's failure is logged, and
// what follows it (the information file, the hook) still happens.
TEST_F(HostTest, RefusedHostNameIsLoggedAndTheLeaseGoesOn)
{
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255");
	a->hostname = xstrdup("leased-name");
	options.hostname_mode = 1;
	ASSERT_EQ(sethostname("before", 6), 0);
	{
		varnel_test::WithoutCapability lowered(CAP_SYS_ADMIN);
		ASSERT_TRUE(lowered.ok());
		EXPECT_EQ(run(a.get(), true), "new");
	}
	EXPECT_EQ(last_log, "err, sethostname: Operation not permitted\n");
	char name[65] = {};
	gethostname(name, 64);
	EXPECT_STREQ(name, "before");
	EXPECT_NE(read_file(iface->infofile).find("IPADDR='10.0.0.5'\n"), std::string::npos);
	EXPECT_EQ(run(a.get(), false), "down");
	sethostname("varnel-test", 11);
}

// Only a valid host name is set, checked whole before it is cut to the 63
// characters the kernel takes.
TEST_F(HostTest, OnlyValidHostNamesAreSet)
{
	const std::string label63(63, 'a');
	const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
	ASSERT_EQ(name253.size(), 253u);
	struct {
		int line;
		std::string name;
		std::string expected; // the host name afterwards
	} cases[] = {
		{__LINE__, "kiosk-7.lab.example", "kiosk-7.lab.example"},
		{__LINE__, "A-1", "A-1"},
		{__LINE__, label63, label63},
		{__LINE__, name253, label63},
		{__LINE__, "$(id>/x);|&<>*'\"", "before"},
		{__LINE__, "a/b", "before"},
		{__LINE__, "caf\xc3\xa9", "before"},
		{__LINE__, "a_b", "before"},
		{__LINE__, "a b", "before"},
		{__LINE__, "evil\nname", "before"},
		{__LINE__, "a..b", "before"},
		{__LINE__, ".a", "before"},
		{__LINE__, "a.", "before"},
		{__LINE__, std::string(64, 'a'), "before"},
		{__LINE__, name253 + "b", "before"},
		// The part that fits is fine, the rest is not.
		{__LINE__, label63 + ";reboot", "before"},
		// The cut would end in a dot: an empty last label.
		{__LINE__, std::string(62, 'a') + ".b", "before"},
	};
	options.hostname_mode = 1;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		ASSERT_EQ(sethostname("before", 6), 0);
		Lease a;
		fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255");
		a->hostname = xstrdup(c.name.c_str());
		EXPECT_FALSE(run(a.get(), true).empty());
		char name[65] = {};
		gethostname(name, 64);
		EXPECT_EQ(std::string(name), c.expected);
		bool refused = last_log.find("warn, ignoring invalid host name `") != std::string::npos;
		EXPECT_EQ(refused, c.expected == "before") << last_log;
		EXPECT_EQ(run(a.get(), false), "down");
	}
	sethostname("varnel-test", 11);
}

// A router of 0.0.0.0 would be an on-link default route, and no packet
// leaves through our own address or the subnet's network address: such
// default routes are refused, and the rest of the lease is applied.
TEST_F(HostTest, DefaultRouteViaNoRouterIsRefused)
{
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255",
	     routes({{"0.0.0.0", "0.0.0.0", "0.0.0.0"}, {"0.0.0.0", "0.0.0.0", "10.0.0.5"},
		     {"0.0.0.0", "0.0.0.0", "10.0.0.0"}, {"10.1.0.0", "255.255.0.0", "10.0.0.1"},
		     {"0.0.0.0", "0.0.0.0", "10.0.0.2"}}));
	EXPECT_EQ(run(a.get(), true), "new");
	for (const char *router : {"0.0.0.0", "10.0.0.5", "10.0.0.0"})
		EXPECT_NE(last_log.find(std::string("warn, ignoring default route via ") + router + "\n"),
			  std::string::npos)
			<< last_log;
	EXPECT_EQ(kernel_addresses(), Set{"10.0.0.5/24"});
	EXPECT_EQ(kernel_routes(), (Set{"10.0.0.0/24 metric 0", "10.1.0.0/16 via 10.0.0.1 metric 0",
				       "0.0.0.0/0 via 10.0.0.2 metric 0"}));
	EXPECT_EQ(route_text(iface->previous_routes),
		  "10.1.0.0/255.255.0.0/10.0.0.1 0.0.0.0/0.0.0.0/10.0.0.2");
	EXPECT_EQ(run(a.get(), false), "down");
}

// A router outside the lease's subnet (every router of a /32 lease) is
// reached through an on-link host route, installed before the routes
// through it, recorded with them, left alone by a renewal and removed with
// the lease.
TEST_F(HostTest, RouterOffTheSubnetIsReachedThroughAHostRoute)
{
	struct {
		int line;
		const char *netmask;
		const char *router;
		bool host_route; // a classless host route only, no default route
		Set kernel;
		const char *recorded;
	} cases[] = {
		{__LINE__, "255.255.255.255", "10.0.0.1", false,
		 {"10.0.0.1 metric 4", "10.9.0.0/16 via 10.0.0.1 metric 4", "0.0.0.0/0 via 10.0.0.1 metric 4"},
		 "10.0.0.1/255.255.255.255/0.0.0.0 10.9.0.0/255.255.0.0/10.0.0.1 0.0.0.0/0.0.0.0/10.0.0.1"},
		{__LINE__, "255.255.255.0", "192.168.50.1", false,
		 {"10.0.0.0/24 metric 4", "192.168.50.1 metric 4", "10.9.0.0/16 via 192.168.50.1 metric 4",
		  "0.0.0.0/0 via 192.168.50.1 metric 4"},
		 "192.168.50.1/255.255.255.255/0.0.0.0 10.9.0.0/255.255.0.0/192.168.50.1 "
		 "0.0.0.0/0.0.0.0/192.168.50.1"},
		// A host route goes through its router as well.
		{__LINE__, "255.255.255.0", "192.168.50.1", true,
		 {"10.0.0.0/24 metric 4", "192.168.50.1 metric 4", "203.0.113.1 via 192.168.50.1 metric 4"},
		 "192.168.50.1/255.255.255.255/0.0.0.0 203.0.113.1/255.255.255.255/192.168.50.1"},
	};
	options.metric = 4;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		Lease a;
		fill(a, "10.0.0.5", c.netmask, "10.0.0.255",
		     c.host_route ? routes({{"203.0.113.1", "255.255.255.255", c.router}})
				  : routes({{"10.9.0.0", "255.255.0.0", c.router},
					    {"0.0.0.0", "0.0.0.0", c.router}}));
		EXPECT_EQ(run(a.get(), true), "new");
		EXPECT_EQ(last_log.find("err, "), std::string::npos) << last_log;
		EXPECT_EQ(kernel_routes(), c.kernel);
		EXPECT_EQ(route_text(iface->previous_routes), c.recorded);
		EXPECT_EQ(sh(std::string("ip -4 route get 203.0.113.1 | grep -q 'via ") + c.router +
			     " dev " + link_name + "'"),
			  0);

		EXPECT_EQ(run(a.get(), true), "up");
		EXPECT_EQ(last_log.find("removing route"), std::string::npos) << last_log;
		EXPECT_EQ(kernel_routes(), c.kernel);
		EXPECT_EQ(route_text(iface->previous_routes), c.recorded);

		// A second address keeps the link's routes from being flushed
		// with ours, so what is left shows what removal took away.
		ASSERT_EQ(sh(std::string("ip addr add 172.20.0.1/16 dev ") + link_name), 0);
		EXPECT_EQ(run(a.get(), false), "down");
		EXPECT_EQ(last_log.find("err, "), std::string::npos) << last_log;
		EXPECT_EQ(kernel_routes(), Set{"172.20.0.0/16 metric 0"});
		ASSERT_EQ(sh(std::string("ip addr flush dev ") + link_name), 0);
	}
}

// 0.0.0.0/1 and 128.0.0.0/1 cover everything but are ordinary routes: they
// are installed without apply_gateway, and a renewal that drops them takes
// both away. 0.0.0.0/8 is no default route either.
TEST_F(HostTest, OnlyNetmaskZeroIsADefaultRoute)
{
	options.apply_gateway = false;
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255",
	     routes({{"0.0.0.0", "128.0.0.0", "10.0.0.1"}, {"128.0.0.0", "128.0.0.0", "10.0.0.1"},
		     {"0.0.0.0", "0.0.0.0", "10.0.0.1"}}));
	EXPECT_EQ(run(a.get(), true), "new");
	EXPECT_EQ(kernel_routes(), (Set{"10.0.0.0/24 metric 0", "0.0.0.0/1 via 10.0.0.1 metric 0",
				       "128.0.0.0/1 via 10.0.0.1 metric 0"}));
	EXPECT_EQ(route_text(iface->previous_routes),
		  "0.0.0.0/128.0.0.0/10.0.0.1 128.0.0.0/128.0.0.0/10.0.0.1");
	const std::string info = read_file(iface->infofile);
	EXPECT_NE(info.find("ROUTES='0.0.0.0,128.0.0.0,10.0.0.1 128.0.0.0,128.0.0.0,10.0.0.1'\n"
			    "GATEWAYS='10.0.0.1'\n"),
		  std::string::npos)
		<< info;

	Lease b;
	fill(b, "10.0.0.5", "255.255.255.0", "10.0.0.255",
	     routes({{"0.0.0.0", "255.0.0.0", "10.0.0.1"}}));
	EXPECT_EQ(run(b.get(), true), "up");
	EXPECT_EQ(kernel_routes(), (Set{"10.0.0.0/24 metric 0", "0.0.0.0/8 via 10.0.0.1 metric 0"}));
	EXPECT_NE(read_file(std::string(VARNEL_GATEWAYFILE) + link_name)
			  .find("ROUTES='0.0.0.0,255.0.0.0,10.0.0.1'\nGATEWAYS=''\n"),
		  std::string::npos);
	EXPECT_EQ(run(b.get(), false), "down");
	EXPECT_EQ(kernel_routes(), Set{});
}

// A directory planted at the gateways file's path blocks it: reported once,
// not on every call, and again once it comes back after the path worked.
TEST_F(HostTest, DirectoryAtTheGatewaysPathIsReportedOnce)
{
	const std::string path = std::string(VARNEL_GATEWAYFILE) + link_name;
	const std::string report = "err, `" + path + "' is a directory; the gateways file cannot be written";
	unlink(path.c_str());
	ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
	Lease a;
	fill(a, "10.0.0.5", "255.255.255.0", "10.0.0.255");
	std::string logs;
	for (int i = 0; i < 3; ++i) {
		EXPECT_FALSE(run(a.get(), true).empty());
		logs += last_log;
	}
	size_t reports = 0;
	for (size_t pos = 0; (pos = logs.find(report, pos)) != std::string::npos; ++pos)
		++reports;
	EXPECT_EQ(reports, 1u) << logs;
	// The client goes on: the lease is applied all the same.
	EXPECT_EQ(kernel_addresses(), Set{"10.0.0.5/24"});

	ASSERT_EQ(rmdir(path.c_str()), 0);
	EXPECT_FALSE(run(a.get(), true).empty());
	EXPECT_EQ(read_file(path).rfind("IPADDR='10.0.0.5'\n", 0), 0u);
	ASSERT_EQ(unlink(path.c_str()), 0);
	ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
	EXPECT_FALSE(run(a.get(), true).empty());
	EXPECT_NE(last_log.find(report), std::string::npos) << last_log;
	rmdir(path.c_str());
	EXPECT_EQ(run(a.get(), false), "down");
}

// The gateways file: what configure leaves there, and the lines for the
// cases where the table says a line is left out or empty.
TEST_F(HostTest, GatewaysFileShowsTheLeaseOfTheLastCall)
{
	const std::string path = std::string(VARNEL_GATEWAYFILE) + link_name;
	iface->clientid = static_cast<unsigned char *>(xmalloc(2));
	std::memcpy(iface->clientid, "\xff\x01", 2);
	iface->clientid_len = 2;
	const std::string chaddr = hwaddr_ntoa(iface->hwaddr, iface->hwlen);
	Lease a;
	fill(a, "192.168.1.10", "255.255.255.0", "192.168.1.255",
	     routes({{"10.1.0.0", "255.255.0.0", "192.168.1.1"},
		     {"0.0.0.0", "0.0.0.0", "192.168.1.1"}}));
	a->hostname = xstrdup("o'neil");
	a->dnssearch = xstrdup("a.example b.example");
	a->dnsservers = addresses({"192.168.1.1", "192.168.1.2"});
	const std::string full = "IPADDR='192.168.1.10'\nNETMASK='255.255.255.0'\n"
				 "NETWORK='192.168.1.0'\nBROADCAST='192.168.1.255'\n"
				 "ROUTES='10.1.0.0,255.255.0.0,192.168.1.1'\n"
				 "GATEWAYS='192.168.1.1'\nHOSTNAME='o'neil'\n"
				 "DNSSEARCH='a.example b.example'\n"
				 "DNSSERVERS='192.168.1.1 192.168.1.2'\nINTERFACE='vc0'\n"
				 "CLIENTID='ff:01'\nDHCPCHADDR='" +
				 chaddr + "'\n";
	EXPECT_EQ(run(a.get(), true), "new");
	EXPECT_EQ(read_file(path), full);
	// The information file has the same lines for the shared keys.
	const std::string info = read_file(iface->infofile);
	for (const char *line : {"ROUTES='10.1.0.0,255.255.0.0,192.168.1.1'\n", "GATEWAYS='192.168.1.1'\n",
				 "DNSSERVERS='192.168.1.1 192.168.1.2'\n", "CLIENTID='ff:01'\n"})
		EXPECT_NE(info.find(line), std::string::npos) << line;
	EXPECT_EQ(run(a.get(), false), "down");
	EXPECT_EQ(read_file(path), full);

	struct {
		int line;
		std::function<void(Lease &)> make;
		std::string text;
	} cases[] = {
		{__LINE__, [](Lease &) {},
		 "HOSTNAME=''\nDNSSEARCH=''\nINTERFACE='vc0'\nDHCPCHADDR='" + chaddr + "'\n"},
		{__LINE__,
		 [](Lease &l) {
			 l->routes = routes({{"0.0.0.0", "0.0.0.0", "10.0.0.1"},
					     {"0.0.0.0", "0.0.0.0", "10.0.0.2"}});
		 },
		 "ROUTES=''\nGATEWAYS='10.0.0.1 10.0.0.2'\nHOSTNAME=''\nDNSSEARCH=''\n"
		 "INTERFACE='vc0'\nDHCPCHADDR='" + chaddr + "'\n"},
		// A line break from a server cannot start a line of its own.
		{__LINE__,
		 [](Lease &l) {
			 l->hostname = xstrdup("a\nIPADDR='6.6.6.6'");
			 l->dnssearch = xstrdup("x\r\x7f");
		 },
		 "HOSTNAME='a?IPADDR='6.6.6.6''\nDNSSEARCH='x?" "?'\nINTERFACE='vc0'\nDHCPCHADDR='" +
			 chaddr + "'\n"},
	};
	std::free(iface->clientid);
	iface->clientid = nullptr;
	iface->clientid_len = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		Lease l;
		c.make(l);
		{
			LogCapture quiet;
			logGatewayToFile(iface, l.get());
		}
		EXPECT_EQ(read_file(path), c.text);
	}
}

TEST(GatewaysFile, PlantedSymlinkIsReplacedNotFollowed)
{
	VARNEL_REQUIRE_SANDBOX();
	auto iface = std::make_unique<interface_info>();
	std::strcpy(iface->name, "vcsym");
	iface->hwlen = 6;
	const std::string path = std::string(VARNEL_GATEWAYFILE) + "vcsym";
	const std::string target = "/run/varnel-precious";
	ASSERT_TRUE(varnel_test::write_file(target, "precious\n"));
	unlink(path.c_str());
	ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
	// A dangling link must not make the client create its target either.
	const std::string dangling = std::string(VARNEL_GATEWAYFILE) + "vcdang";
	unlink(dangling.c_str());
	ASSERT_EQ(symlink("/run/varnel-created", dangling.c_str()), 0);

	Lease lease;
	lease->address = ip("10.0.0.5");
	lease->netmask = ip("255.0.0.0");
	{
		LogCapture quiet;
		logGatewayToFile(iface.get(), lease.get());
		std::strcpy(iface->name, "vcdang");
		logGatewayToFile(iface.get(), lease.get());
	}
	EXPECT_EQ(read_file(target), "precious\n");
	EXPECT_FALSE(exists("/run/varnel-created"));
	for (const std::string &p : {path, dangling}) {
		struct stat st;
		ASSERT_EQ(lstat(p.c_str(), &st), 0);
		EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
		EXPECT_EQ(st.st_mode & 0777, 0666 & ~[] {
			mode_t m = umask(0);
			umask(m);
			return m;
		}());
		EXPECT_EQ(read_file(p).rfind("IPADDR='10.0.0.5'\n", 0), 0u);
	}
	// No temporary file is left behind.
	EXPECT_EQ(sh_out("ls -A /var/tmp | grep -c 'gateways_.*\\.'"), "0\n");
}

} // namespace

// SPDX-License-Identifier: MIT
// The interface module against a real kernel, inside the test sandbox: each
// test gets a fresh veth pair (v0, v1) and checks what the kernel holds
// afterwards with `ip -j`, and what the logger printed at debug level.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/rtnetlink.h>
#include <algorithm>
#include <iterator>
#include <memory>
#include <net/if.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <varnel.h>

#include "interface/interface.hpp"
#include "tests/interface/console.hpp"
#include "tests/support/sandbox.hpp"

using namespace varnel::interface;
using varnel_test::console_of;
using varnel_test::sh;
using varnel_test::sh_out;

namespace {

// Parses dotted-quad text into the network-byte-order word the address and route calls take. A
// malformed literal records a non-fatal failure naming the text, and the zeroed `a` keeps the
// return value defined, so the test runs on.
uint32_t ip(const char *text)
{
	in_addr a{};
	EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
	return a.s_addr;
}

// Blank lines are dropped, so empty command output becomes an empty vector and not a vector with
// one empty string. The `.empty()` checks on addresses and routes depend on that.
std::vector<std::string> lines(const std::string &text)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (!line.empty())
			out.push_back(line);
	return out;
}

// "address/prefix label broadcast" for every IPv4 address of a link.
std::vector<std::string> addresses_of(const std::string &dev)
{
	return lines(sh_out("ip -j -4 addr show dev " + dev +
			    " | jq -r '.[].addr_info[] | \"\\(.local)/\\(.prefixlen) \\(.label) "
			    "\\(.broadcast // \"-\")\"'"));
}

// "destination gateway scope protocol metric" for our routes of a link.
std::vector<std::string> routes_of(const std::string &dev)
{
	// The filter drops the connected-subnet route the kernel adds by itself with an address, so a
	// link that only has an address counts as having no routes. `ip` omits scope, protocol and
	// metric at their default values; the `//` alternatives put them back, which gives every line
	// five columns.
	return lines(sh_out("ip -j -4 route show table main dev " + dev +
			    " | jq -r '.[] | select(.protocol != \"kernel\") | \"\\(.dst) "
			    "\\(.gateway // \"-\") \\(.scope // \"global\") \\(.protocol // \"boot\") "
			    "\\(.metric // 0)\"'"));
}

// The query is pasted after `.[0].`, so it must begin with a field name but may go on as a jq
// pipeline, as link_up does. Trailing newlines are cut so the result compares directly with plain
// text.
std::string link_value(const std::string &dev, const std::string &query)
{
	std::string out = sh_out("ip -j link show dev " + dev + " | jq -r '.[0]." + query + "'");
	while (!out.empty() && out.back() == '\n')
		out.pop_back();
	return out;
}

// Looks at the administrative flag, not at carrier: `index` compares whole array elements, so
// "LOWER_UP" does not count as "UP". Output other than "true", including none for a missing link,
// reads as down.
bool link_up(const std::string &dev)
{
	return link_value(dev, "flags | index(\"UP\") != null") == "true";
}

// Records from read_interface are given back with free, so a plain unique_ptr, which uses delete,
// would not match. Only the memory is released; a descriptor stored in the record stays open.
struct FreeInterface {
	void operator()(interface_info *iface) const { std::free(iface); }
};
using Interface = std::unique_ptr<interface_info, FreeInterface>;

class Kernel : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Has to stay ahead of the first command, since everything after it changes real links.
		VARNEL_REQUIRE_SANDBOX();
		// Level 7 lets debug lines through. Tests that compare the whole output, such as "debug,
		// setting MTU to 1280", would fail at a lower level.
		setloglevel(7);
		ASSERT_EQ(sh("ip link add v0 type veth peer name v1"), 0);
	}
	void TearDown() override
	{
		// TearDown also runs after a fatal failure in SetUp or in the test, so the links may not
		// exist; errors are therefore dropped. Deleting v0 takes its veth peer v1 with it.
		setloglevel(4);
		sh("ip link del v0 2>/dev/null");
		for (const auto &name : extra_links_)
			sh("ip link del " + name + " 2>/dev/null");
	}
	// One end of a veth pair is enough here, because the kernel deletes the peer together with it.
	void also_delete(const std::string &name) { extra_links_.push_back(name); }
	// v0 up with an address, both ends up so routes via the link are
	// accepted with a carrier.
	void link_with_address(const char *cidr)
	{
		// No broadcast is given, so this address lists with "-" in addresses_of. A failed ASSERT
		// leaves only this helper; the calling test carries on with the failure recorded.
		ASSERT_EQ(sh(std::string("ip addr add ") + cidr + " dev v0"), 0);
		ASSERT_EQ(sh("ip link set v0 up && ip link set v1 up"), 0);
	}

private:
	std::vector<std::string> extra_links_;
};

} // namespace

// ------------------------------------------------------------------
// Discovery

TEST_F(Kernel, ReadInterfaceRaisesLowMtuAndBringsTheLinkUp)
{
	// 500 is below the 576 floor, so read_interface has to change the link. The link also starts
	// down, which makes both side effects visible.
	ASSERT_EQ(sh("ip link set v0 mtu 500"), 0);
	ASSERT_FALSE(link_up("v0"));
	Interface iface;
	std::string out = console_of([&] { iface.reset(read_interface("v0")); });
	ASSERT_NE(iface, nullptr) << out;
	EXPECT_STREQ(iface->name, "v0");
	EXPECT_STREQ(iface->infofile, "/var/lib/varnel/varnel-v0.info");
	EXPECT_EQ(iface->family, 1);
	EXPECT_EQ(iface->hwlen, 6u);
	// A veth gets a random hardware address, so the expected value is read from the kernel and
	// then reused in the expected log text.
	const std::string mac = link_value("v0", "address");
	EXPECT_EQ(hwaddr_ntoa(iface->hwaddr, iface->hwlen), mac);
	EXPECT_EQ(iface->mtu, 576);
	// The record holds the raised value, not the 500 the link started with.
	EXPECT_EQ(iface->previous_mtu, 576);
	EXPECT_TRUE(iface->arpable);
	EXPECT_EQ(iface->fd, -1);
	EXPECT_EQ(iface->listen_fd, -1);
	EXPECT_EQ(iface->buffer_length, 0u);
	EXPECT_EQ(iface->previous_routes, nullptr);
	EXPECT_EQ(iface->clientid, nullptr);
	// Comparing the whole output fixes the order, MTU line before hardware address, and rules out
	// any further line.
	EXPECT_EQ(out, "debug, MTU of 500 is too low, setting to 576\n"
		       "info, hardware address = " + mac + "\n");
	EXPECT_EQ(link_value("v0", "mtu"), "576");
	EXPECT_TRUE(link_up("v0"));
	EXPECT_EQ(get_mtu(iface.get()), 576);
}

TEST_F(Kernel, ReadInterfaceKeepsAnAdequateMtu)
{
	ASSERT_EQ(sh("ip link set v0 mtu 1400 && ip link set v0 up"), 0);
	Interface iface;
	std::string out = console_of([&] { iface.reset(read_interface("v0")); });
	ASSERT_NE(iface, nullptr) << out;
	EXPECT_EQ(iface->mtu, 1400);
	EXPECT_EQ(iface->previous_mtu, 1400);
	// Only text about the MTU is ruled out; other output is allowed.
	EXPECT_EQ(out.find("MTU"), std::string::npos) << out;
	EXPECT_EQ(link_value("v0", "mtu"), "1400");
}

TEST_F(Kernel, NoArpInterfaceIsNotArpable)
{
	// `arp off` sets IFF_NOARP on the link, and that flag is what has to show up as `arpable`
	// being false.
	ASSERT_EQ(sh("ip link set v0 arp off"), 0);
	Interface iface(read_interface("v0"));
	ASSERT_NE(iface, nullptr);
	EXPECT_FALSE(iface->arpable);
}

TEST_F(Kernel, UnsupportedHardwareTypesAreRefusedBeforeAnythingChanges)
{
	// A tun device (no link header) stands in for a tunnel; the loopback
	// reports its own type too, so it is refused the same way.
	ASSERT_EQ(sh("ip tuntap add mode tun name t0 && ip link set t0 mtu 500"), 0);
	also_delete("t0");
	for (const char *name : {"t0", "lo"}) {
		SCOPED_TRACE(name);
		// MTU and state are sampled before the call so they can be compared afterwards. With t0 at
		// 500, a type check made after the MTU step would show up as 576.
		const std::string mtu = link_value(name, "mtu");
		const bool up = link_up(name);
		interface_info *iface = nullptr;
		std::string out = console_of([&] { iface = read_interface(name); });
		EXPECT_EQ(iface, nullptr);
		// Does nothing for the expected null; it releases the record if the expectation above
		// failed.
		std::free(iface);
		EXPECT_EQ(out, "err, interface is not Ethernet, FireWire, InfiniBand or Token Ring\n");
		EXPECT_EQ(link_value(name, "mtu"), mtu);
		EXPECT_EQ(link_up(name), up);
	}
}

TEST_F(Kernel, BadNamesGiveNoneAndTouchNothing)
{
	// A 15-character link whose name is the 16-character one cut short: a
	// cut name must not reach it.
	ASSERT_EQ(sh("ip link add abcdefghijklmno type veth peer name p15"), 0);
	also_delete("abcdefghijklmno");
	// The first three names are refused by the name check, with no ioctl error. The last two are
	// well formed and get as far as SIOCGIFHWADDR. Kernel names hold at most 15 characters plus
	// the terminator, so the 16-character one is just too long. The stored `__LINE__` makes a
	// failure point at its row.
	const struct {
		int line;
		const char *name;
		std::string message;
	} cases[] = {
		{__LINE__, "", "err, interface name `' is not valid\n"},
		{__LINE__, "abcdefghijklmnop",
		 "err, interface name `abcdefghijklmnop' is not valid\n"},
		{__LINE__, "v0/../v1", "err, interface name `v0/../v1' is not valid\n"},
		{__LINE__, "nosuch0", "err, ioctl SIOCGIFHWADDR: No such device\n"},
		{__LINE__, "nosuch0:1", "err, ioctl SIOCGIFHWADDR: No such device\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		interface_info *iface = nullptr;
		std::string out = console_of([&] { iface = read_interface(c.name); });
		EXPECT_EQ(iface, nullptr);
		std::free(iface);
		EXPECT_EQ(out, c.message);
	}
	// Both links started down and read_interface brings up a link it accepts, so being down still
	// shows that neither the cut name nor the "v0" in front of the slash was used.
	EXPECT_FALSE(link_up("abcdefghijklmno"));
	EXPECT_FALSE(link_up("v0"));
}

TEST_F(Kernel, AliasNameStaysWholeButFlagsGoToTheDevice)
{
	// The label belongs to an address, not to a link: only v0 exists as a device. MTU 500 forces a
	// write, so the test sees where MTU and flags requests made under "v0:1" end up.
	ASSERT_EQ(sh("ip link set v0 mtu 500 && ip addr add 10.1.0.5/24 dev v0 label v0:1"), 0);
	Interface iface;
	std::string out = console_of([&] { iface.reset(read_interface("v0:1")); });
	ASSERT_NE(iface, nullptr) << out;
	EXPECT_STREQ(iface->name, "v0:1");
	EXPECT_STREQ(iface->infofile, "/var/lib/varnel/varnel-v0:1.info");
	EXPECT_EQ(iface->mtu, 576);
	EXPECT_EQ(link_value("v0", "mtu"), "576");
	EXPECT_TRUE(link_up("v0"));
	// Flags written to the label would have dropped the alias address.
	EXPECT_EQ(addresses_of("v0"), (std::vector<std::string>{"10.1.0.5/24 v0:1 -"}));
}

TEST_F(Kernel, MtuIsReadAndSetByName)
{
	Interface iface(read_interface("v0"));
	ASSERT_NE(iface, nullptr);
	std::string out = console_of([&] { EXPECT_EQ(set_mtu(iface.get(), 1280), 0); });
	EXPECT_EQ(out, "debug, setting MTU to 1280\n");
	EXPECT_EQ(link_value("v0", "mtu"), "1280");
	EXPECT_EQ(get_mtu(iface.get()), 1280);
	// The record is the caller's to update.
	EXPECT_EQ(iface->previous_mtu, 1500);

	// The value is not checked before the ioctl: the debug line comes first, then the kernel
	// refuses -1 with EINVAL and the link keeps 1280.
	out = console_of([&] { EXPECT_EQ(set_mtu(iface.get(), -1), -1); });
	EXPECT_EQ(out, "debug, setting MTU to -1\nerr, ioctl SIOCSIFMTU: Invalid argument\n");
	EXPECT_EQ(link_value("v0", "mtu"), "1280");

	// A zeroed record has fd 0, not -1, so the query must cope with a descriptor that was never
	// set up for it and still report the missing device.
	interface_info gone{};
	std::strcpy(gone.name, "nosuch0");
	out = console_of([&] { EXPECT_EQ(get_mtu(&gone), -1); });
	EXPECT_EQ(out, "err, ioctl SIOCGIFMTU: No such device\n");
}

// get_mtu asks through the open packet socket when there is one; whatever
// else sits in fd (a pipe here), or no socket at all, it still answers.
TEST_F(Kernel, MtuIsReadThroughWhateverFdHolds)
{
	Interface iface(read_interface("v0"));
	ASSERT_NE(iface, nullptr);
	// set_mtu leaves the record's previous_mtu at 1500, so an answer of 1400 below can only have
	// come from the kernel.
	ASSERT_EQ(set_mtu(iface.get(), 1400), 0);
	int pipe_fds[2];
	ASSERT_EQ(::pipe(pipe_fds), 0);
	// Protocol 0 means the packet socket receives no frames; it serves only as a descriptor to ask
	// through.
	const int packet = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	ASSERT_GE(packet, 0);
	for (int fd : {-1, packet, pipe_fds[0]}) {
		SCOPED_TRACE(fd);
		iface->fd = fd;
		std::string out = console_of([&] { EXPECT_EQ(get_mtu(iface.get()), 1400); });
		// Empty output matters for the pipe: an ioctl that fails on the wrong kind of descriptor
		// must not be logged when the answer is found another way.
		EXPECT_EQ(out, "");
	}
	// The record stops naming a descriptor before that descriptor is closed. The deleter closes
	// nothing, so the closing is done here.
	iface->fd = -1;
	::close(packet);
	::close(pipe_fds[0]);
	::close(pipe_fds[1]);
}

// Option 57 takes the MTU the run knows, so a request costs no ioctl; only a
// record that knows none asks the kernel.
TEST_F(Kernel, KnownMtuIsTheRecordsAndAsksOnlyWhenItHasNone)
{
	ASSERT_EQ(sh("ip link set v0 mtu 1400"), 0);
	Interface iface(read_interface("v0"));
	ASSERT_NE(iface, nullptr);
	// Changed behind the record's back: the kernel now says 1300 and the record 1400, so the
	// result tells which one known_mtu consulted.
	ASSERT_EQ(sh("ip link set v0 mtu 1300"), 0);
	EXPECT_EQ(known_mtu(iface.get()), 1400);
	iface->previous_mtu = 1280; // as configure records an MTU it set
	EXPECT_EQ(known_mtu(iface.get()), 1280);

	// previous_mtu is 0 in a zeroed record, which counts as no known MTU. The kernel is then
	// asked, giving 1300, and with a missing device the ioctl's -1 comes through.
	interface_info bare{};
	std::strcpy(bare.name, "v0");
	bare.fd = -1;
	EXPECT_EQ(known_mtu(&bare), 1300);
	std::strcpy(bare.name, "nosuch0");
	std::string out = console_of([&] { EXPECT_EQ(known_mtu(&bare), -1); });
	EXPECT_EQ(out, "err, ioctl SIOCGIFMTU: No such device\n");
}

// ------------------------------------------------------------------
// Addresses through rtnetlink

TEST_F(Kernel, AddingAnExistingAddressGivesEexistAndOnlyTheAddingLine)
{
	std::string out = console_of([&] {
		EXPECT_EQ(add_address("v0", ip("10.2.0.1"), ip("255.255.255.0"), ip("10.2.0.255")), 0);
	});
	EXPECT_EQ(out, "info, adding IP address 10.2.0.1/24\n");
	EXPECT_EQ(addresses_of("v0"), (std::vector<std::string>{"10.2.0.1/24 v0 10.2.0.255"}));

	// errno is copied inside the lambda, straight after the call, because ending the capture may
	// make library calls that change it. The same pattern recurs in later tests.
	int result = 0, error = 0;
	out = console_of([&] {
		result = add_address("v0", ip("10.2.0.1"), ip("255.255.255.0"), ip("10.2.0.255"));
		error = errno;
	});
	EXPECT_EQ(result, -1);
	EXPECT_EQ(error, EEXIST);
	// EEXIST is reported through the result and errno but gets no "err" line, unlike the other
	// kernel refusals tested below.
	EXPECT_EQ(out, "info, adding IP address 10.2.0.1/24\n");
	EXPECT_EQ(addresses_of("v0"), (std::vector<std::string>{"10.2.0.1/24 v0 10.2.0.255"}));
}

TEST_F(Kernel, AddressUnderAnAliasLabelAndItsRemoval)
{
	// The address lands on v0 and keeps "v0:2" as its label: the device part picks the link, the
	// whole name marks the address.
	EXPECT_EQ(add_address("v0:2", ip("10.2.1.1"), ip("255.255.0.0"), ip("10.2.255.255")), 0);
	EXPECT_EQ(addresses_of("v0"), (std::vector<std::string>{"10.2.1.1/16 v0:2 10.2.255.255"}));
	std::string out = console_of([&] {
		EXPECT_EQ(del_address("v0:2", ip("10.2.1.1"), ip("255.255.0.0")), 0);
	});
	EXPECT_EQ(out, "info, removing IP address 10.2.1.1/16\n");
	EXPECT_TRUE(addresses_of("v0").empty());

	// Removing it again is the kernel's refusal, logged and in errno.
	int error = 0;
	out = console_of([&] {
		EXPECT_EQ(del_address("v0:2", ip("10.2.1.1"), ip("255.255.0.0")), -1);
		error = errno;
	});
	EXPECT_EQ(error, EADDRNOTAVAIL);
	EXPECT_EQ(out, "info, removing IP address 10.2.1.1/16\n"
		       "err, netlink: Cannot assign requested address\n");
}

TEST_F(Kernel, UnknownInterfaceFailsBeforeAnyRequest)
{
	// netlink_seq moves on with each request sent, so an unchanged value at the end shows that
	// none of the four failing calls reached the kernel.
	const uint32_t seq_before = netlink_seq();
	int error = 0;
	std::string out = console_of([&] {
		EXPECT_EQ(add_address("nosuch0", ip("10.2.0.1"), ip("255.255.255.0"), 0), -1);
		error = errno;
	});
	EXPECT_EQ(error, ENODEV);
	EXPECT_EQ(out, "info, adding IP address 10.2.0.1/24\n"
		       "err, if_nametoindex: no index for interface `nosuch0'\n");
	// Destination 0 with netmask 0 is logged as the default route. The name is looked up after
	// that line is printed, so both lines appear.
	out = console_of([&] {
		EXPECT_EQ(add_route("nosuch0", 0, 0, ip("10.2.0.254"), 0), -1);
	});
	EXPECT_EQ(out, "info, adding default route via 10.2.0.254 metric 0\n"
		       "err, if_nametoindex: no index for interface `nosuch0'\n");
	// A null name makes both calls return -1 without the if_nametoindex message. add_address has
	// already logged its line by then, while del_route prints nothing, so one line covers both
	// calls.
	out = console_of([&] {
		EXPECT_EQ(add_address(nullptr, ip("10.2.0.1"), ip("255.255.255.0"), 0), -1);
		EXPECT_EQ(del_route(nullptr, 0, 0, 0, 0), -1);
	});
	EXPECT_EQ(out, "info, adding IP address 10.2.0.1/24\n");
	EXPECT_EQ(netlink_seq(), seq_before);
}

// ------------------------------------------------------------------
// Routes through rtnetlink

TEST_F(Kernel, AddingAnExistingRouteGivesEexistAndOnlyTheAddingLine)
{
	// A route without a gateway needs the link up, and the helper sees to that.
	link_with_address("10.3.255.1/16");
	std::string out = console_of([&] {
		EXPECT_EQ(add_route("v0", ip("10.30.0.0"), ip("255.255.0.0"), 0, 7), 0);
	});
	EXPECT_EQ(out, "info, adding route to 10.30.0.0/16 metric 7\n");
	EXPECT_EQ(routes_of("v0"), (std::vector<std::string>{"10.30.0.0/16 - link boot 7"}));

	// The same destination, prefix and metric form the same route, so the second add is refused
	// and the table still holds one entry.
	int result = 0, error = 0;
	out = console_of([&] {
		result = add_route("v0", ip("10.30.0.0"), ip("255.255.0.0"), 0, 7);
		error = errno;
	});
	EXPECT_EQ(result, -1);
	EXPECT_EQ(error, EEXIST);
	EXPECT_EQ(out, "info, adding route to 10.30.0.0/16 metric 7\n");
	EXPECT_EQ(routes_of("v0"), (std::vector<std::string>{"10.30.0.0/16 - link boot 7"}));
}

TEST_F(Kernel, DefaultHostAndSubnetRoutes)
{
	link_with_address("192.168.1.10/24");
	const struct {
		int line;
		const char *dst, *mask, *gw;
		int metric;
		std::string logged, route;
	} cases[] = {
		{__LINE__, "0.0.0.0", "0.0.0.0", "192.168.1.1", 0,
		 "adding default route via 192.168.1.1 metric 0", "default 192.168.1.1 global boot 0"},
		// A host route through a router goes through it; without one it
		// is on the link.
		{__LINE__, "10.4.4.4", "255.255.255.255", "192.168.1.1", 3,
		 "adding route to 10.4.4.4/32 via 192.168.1.1 metric 3",
		 "10.4.4.4 192.168.1.1 global boot 3"},
		{__LINE__, "10.4.4.5", "255.255.255.255", "0.0.0.0", 3,
		 "adding route to 10.4.4.5/32 metric 3", "10.4.4.5 - link boot 3"},
		// A destination that is its own router is on the link.
		{__LINE__, "10.1.0.0", "255.255.0.0", "10.1.0.0", 5, "adding route to 10.1.0.0/16 metric 5",
		 "10.1.0.0/16 - link boot 5"},
		// Gateway 0 is sent as 0.0.0.0 and the kernel keeps no gateway.
		{__LINE__, "192.168.2.0", "255.255.255.0", "0.0.0.0", 0,
		 "adding route to 192.168.2.0/24 metric 0", "192.168.2.0/24 - link boot 0"},
		{__LINE__, "10.8.0.0", "255.248.0.0", "192.168.1.254", 20,
		 "adding route to 10.8.0.0/13 via 192.168.1.254 metric 20",
		 "10.8.0.0/13 192.168.1.254 global boot 20"},
	};
	// The routes pile up, as none is deleted until the second loop, so each one is searched for in
	// the list and not compared with all of it.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		std::string out = console_of([&] {
			EXPECT_EQ(add_route("v0", ip(c.dst), ip(c.mask), ip(c.gw), c.metric), 0);
		});
		EXPECT_EQ(out, "info, " + c.logged + "\n");
		auto routes = routes_of("v0");
		EXPECT_NE(std::find(routes.begin(), routes.end(), c.route), routes.end())
			<< ::testing::PrintToString(routes);
	}
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		std::string out = console_of([&] {
			// The delete repeats the gateway and metric of the add, including a gateway equal to
			// the destination, so both directions must treat that case alike.
			EXPECT_EQ(del_route("v0", ip(c.dst), ip(c.mask), ip(c.gw), c.metric), 0);
		});
		std::string logged = c.logged;
		logged.replace(0, 6, "removing");
		EXPECT_EQ(out, "info, " + logged + "\n");
		auto routes = routes_of("v0");
		EXPECT_EQ(std::find(routes.begin(), routes.end(), c.route), routes.end());
	}
	EXPECT_TRUE(routes_of("v0").empty());
}

// The kernel sends a host route's traffic through its router, and a
// delete naming another router leaves it alone.
TEST_F(Kernel, HostRouteGoesThroughItsRouterAndOnlyItsOwnDeleteTakesIt)
{
	link_with_address("192.168.1.10/24");
	ASSERT_EQ(add_route("v0", ip("10.9.9.9"), ip("255.255.255.255"), ip("192.168.1.1"), 0), 0);
	// `route get` asks for the forwarding decision itself, so this checks more than the stored
	// table entry. The router need not exist, as no packet is sent.
	EXPECT_EQ(sh("ip -4 route get 10.9.9.9 | grep -q 'via 192.168.1.1 dev v0'"), 0)
		<< sh_out("ip -4 route get 10.9.9.9");

	int result = 0, error = 0;
	console_of([&] {
		result = del_route("v0", ip("10.9.9.9"), ip("255.255.255.255"), ip("192.168.1.2"), 0);
		error = errno;
	});
	EXPECT_EQ(result, -1);
	EXPECT_EQ(error, ESRCH);
	EXPECT_EQ(routes_of("v0"), (std::vector<std::string>{"10.9.9.9 192.168.1.1 global boot 0"}));
	EXPECT_EQ(del_route("v0", ip("10.9.9.9"), ip("255.255.255.255"), ip("192.168.1.1"), 0), 0);
	EXPECT_TRUE(routes_of("v0").empty());
}

TEST_F(Kernel, RouteRejectionsCarryTheKernelError)
{
	link_with_address("192.168.1.10/24");
	const struct {
		int line;
		const char *dst, *mask, *gw;
		bool del;
		int error;
		std::string logged;
	} cases[] = {
		{__LINE__, "0.0.0.0", "0.0.0.0", "10.99.0.1", false, ENETUNREACH,
		 "info, adding default route via 10.99.0.1 metric 0\n"
		 "err, netlink: Network is unreachable\n"},
		{__LINE__, "10.50.0.0", "255.255.0.0", "192.168.1.1", true, ESRCH,
		 "info, removing route to 10.50.0.0/16 via 192.168.1.1 metric 0\n"
		 "err, netlink: No such process\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		int error = 0;
		std::string out = console_of([&] {
			int r = c.del ? del_route("v0", ip(c.dst), ip(c.mask), ip(c.gw), 0)
				      : add_route("v0", ip(c.dst), ip(c.mask), ip(c.gw), 0);
			error = errno;
			EXPECT_EQ(r, -1);
		});
		EXPECT_EQ(error, c.error);
		EXPECT_EQ(out, c.logged);
	}
	EXPECT_TRUE(routes_of("v0").empty());
}

TEST_F(Kernel, ChangeRouteReplacesAnExistingRouteOnly)
{
	link_with_address("192.168.1.10/24");
	// Destination, prefix and metric 9 identify the route to replace; only the gateway differs in
	// the change below. With another metric it would be a different route.
	ASSERT_EQ(add_route("v0", ip("10.5.0.0"), ip("255.255.0.0"), ip("192.168.1.1"), 9), 0);
	std::string out = console_of([&] {
		EXPECT_EQ(change_route("v0", ip("10.5.0.0"), ip("255.255.0.0"), ip("192.168.1.2"), 9),
			  0);
	});
	EXPECT_EQ(out, "info, changing route to 10.5.0.0/16 via 192.168.1.2 metric 9\n");
	// Exactly one line, so the old gateway was replaced and not joined by a second route.
	EXPECT_EQ(routes_of("v0"),
		  (std::vector<std::string>{"10.5.0.0/16 192.168.1.2 global boot 9"}));

	// Without NLM_F_CREATE there is nothing to replace.
	int error = 0;
	out = console_of([&] {
		EXPECT_EQ(change_route("v0", ip("10.6.0.0"), ip("255.255.0.0"), ip("192.168.1.2"), 9),
			  -1);
		error = errno;
	});
	EXPECT_EQ(error, ENOENT);
	EXPECT_EQ(out, "info, changing route to 10.6.0.0/16 via 192.168.1.2 metric 9\n"
		       "err, netlink: No such file or directory\n");
}

namespace {

// `result` is set by the test and handed back by the callback; the other fields are filled in by
// the callback. A `calls` count of 0 is how a test shows that the callback never ran.
struct Seen {
	int calls = 0;
	uint32_t seq = 0;
	uint16_t flags = 0;
	int result = 0;
};

// The callback is given the request that was sent, not the kernel's reply. `argument` must point
// to a Seen that outlives the send_netlink call.
int record_request(nlmsghdr *request, void *argument)
{
	auto *seen = static_cast<Seen *>(argument);
	seen->calls++;
	seen->seq = request->nlmsg_seq;
	seen->flags = request->nlmsg_flags;
	return seen->result;
}

} // namespace

TEST_F(Kernel, CallbackRunsAfterTheAcknowledgement)
{
	link_with_address("192.168.1.10/24");
	RouteRequest request;
	build_route_request(request, if_nametoindex("v0"), 0, 0, ip("192.168.1.1"), 0, false, false);
	Seen seen;
	EXPECT_EQ(send_netlink(request.header(), record_request, &seen), 0);
	EXPECT_EQ(seen.calls, 1);
	EXPECT_EQ(seen.seq, netlink_seq());
	// 0x605 is NLM_F_REQUEST 0x1 + NLM_F_ACK 0x4 + NLM_F_EXCL 0x200 + NLM_F_CREATE 0x400.
	// NLM_F_EXCL is what turns a second add into EEXIST.
	EXPECT_EQ(seen.flags, 0x605);
	EXPECT_EQ(request.header()->nlmsg_pid, 0u);
	EXPECT_EQ(routes_of("v0"), (std::vector<std::string>{"default 192.168.1.1 global boot 0"}));

	// A failing callback fails the call; a refused request never calls it.
	build_route_request(request, if_nametoindex("v0"), 0, 0, ip("192.168.1.1"), 0, false, true);
	// The last builder argument, true here, makes the request a delete of the same route.
	seen = Seen{};
	seen.result = -1;
	std::string out = console_of([&] {
		EXPECT_EQ(send_netlink(request.header(), record_request, &seen), -1);
	});
	EXPECT_EQ(out, "err, netlink: callback failed\n");
	EXPECT_EQ(seen.calls, 1);
	// The route is gone although send_netlink returned -1: the callback runs after the kernel has
	// done the work, and its failure undoes nothing.
	EXPECT_TRUE(routes_of("v0").empty());
	seen = Seen{};
	// The same delete once more now finds no route, so the kernel refuses it with ESRCH and the
	// callback is skipped.
	build_route_request(request, if_nametoindex("v0"), 0, 0, ip("192.168.1.1"), 0, false, true);
	console_of([&] { EXPECT_EQ(send_netlink(request.header(), record_request, &seen), -1); });
	EXPECT_EQ(errno, ESRCH);
	EXPECT_EQ(seen.calls, 0);
}

TEST_F(Kernel, LargestRequestIsRefusedWithItsErrorIntact)
{
	// A 284-byte route request padded with unknown attributes: the kernel's
	// refusal would copy it back whole without capped acknowledgements.
	RouteRequest request;
	build_route_request(request, if_nametoindex("v0"), ip("10.70.0.0"), ip("255.255.0.0"),
			    ip("10.99.0.1"), 0, false, false);
	unsigned char filler[8] = {};
	// Each attribute takes 12 bytes, a 4-byte header and 8 of filler, and the loop ends when
	// add_attr_l finds no room left within route_request_size. The capture keeps anything printed
	// by that last, failing call off the console.
	console_of([&] {
		while (add_attr_l(request.header(), route_request_size, RTA_UNSPEC, filler,
				  sizeof filler) == 0) {
		}
	});
	ASSERT_GT(request.header()->nlmsg_len, 256u - 20u);
	int error = 0;
	std::string out = console_of([&] {
		EXPECT_EQ(send_netlink(request.header(), nullptr, nullptr), -1);
		error = errno;
	});
	// Which error the kernel picks is left open. EPROTO is excluded, so the failure must be the
	// kernel's own refusal and not trouble in reading its answer.
	EXPECT_NE(error, 0);
	EXPECT_NE(error, EPROTO) << out;
	EXPECT_EQ(out.find("truncated"), std::string::npos) << out;
	EXPECT_EQ(out.find("malformed"), std::string::npos) << out;
	ASSERT_EQ(lines(out).size(), 1u) << out;
	// `rfind` with position 0 is a starts-with test.
	EXPECT_EQ(out.rfind("err, netlink: ", 0), 0u) << out;
}

TEST_F(Kernel, AnswerIsFoundWhenThePortIdIsNotTheProcessId)
{
	// The process id goes to a process's first netlink socket only. A child
	// that holds it on another socket makes the library's socket get a
	// kernel-chosen id; a reader that assumed the process id would wait for
	// ever, so the child runs under a deadline.
	pid_t child = fork();
	ASSERT_NE(child, -1);
	if (child == 0) {
		int holder = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
		// Binding to the process id explicitly claims that port id for `holder`, so the kernel
		// must give the library's socket another one.
		sockaddr_nl local{};
		local.nl_family = AF_NETLINK;
		local.nl_pid = static_cast<uint32_t>(getpid());
		if (holder < 0 || bind(holder, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
			_exit(2);
		// SIGALRM is not handled, so a reader stuck waiting ends the child by signal after ten
		// seconds, and the parent's WIFEXITED check reports it.
		alarm(10);
		int r = add_address("v0", ip("10.2.2.1"), ip("255.255.255.0"), ip("10.2.2.255"));
		// _exit skips the exit handlers and buffered output inherited from the test runner. Status
		// 1 means add_address failed; 2 means the setup before it did.
		_exit(r == 0 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
	EXPECT_EQ(WEXITSTATUS(status), 0);
	// The child shares the parent's network namespace, so its address can be checked from here.
	EXPECT_EQ(addresses_of("v0"), (std::vector<std::string>{"10.2.2.1/24 v0 10.2.2.255"}));
}

// ------------------------------------------------------------------
// Netlink sessions

namespace {

// The netlink sockets this process holds, by descriptor.
std::vector<int> netlink_fds()
{
	std::vector<int> fds;
	// getsockopt fails on closed descriptors and on files that are not sockets, which skips them.
	// Counting upwards yields a sorted list, as set_difference needs. Descriptors from 1024 up are
	// not looked at.
	for (int fd = 0; fd < 1024; fd++) {
		int domain = 0;
		socklen_t len = sizeof domain;
		if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0 && domain == AF_NETLINK)
			fds.push_back(fd);
	}
	return fds;
}

} // namespace

TEST_F(Kernel, SessionSendsEveryRequestOnOneSocketAndClosesItAtItsEnd)
{
	link_with_address("10.3.0.1/24");
	// Taken as a baseline, so a netlink socket the process already holds does not disturb the
	// counts.
	const std::vector<int> before = netlink_fds();
	const uint32_t seq_before = netlink_seq();
	{
		NetlinkSession session("v0");
		EXPECT_EQ(netlink_fds(), before) << "the socket waits for the first request";
		EXPECT_EQ(add_address("v0", ip("10.3.1.1"), ip("255.255.255.0"), ip("10.3.1.255")), 0);
		const std::vector<int> during = netlink_fds();
		ASSERT_EQ(during.size(), before.size() + 1);
		std::vector<int> added;
		std::set_difference(during.begin(), during.end(), before.begin(), before.end(),
				    std::back_inserter(added));
		ASSERT_EQ(added.size(), 1u);
		const int fd = added.front();
		EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "a hook script must not inherit it";

		EXPECT_EQ(add_route("v0", ip("10.4.0.0"), ip("255.255.0.0"), ip("10.3.0.254"), 7), 0);
		// A refusal leaves the socket fit for the next request.
		int result = 0, error = 0;
		std::string out = console_of([&] {
			result = add_address("v0", ip("10.3.1.1"), ip("255.255.255.0"), ip("10.3.1.255"));
			error = errno;
		});
		EXPECT_EQ(result, -1);
		EXPECT_EQ(error, EEXIST);
		EXPECT_EQ(out, "info, adding IP address 10.3.1.1/24\n");
		// Another interface in the same session looks its own index up.
		ASSERT_EQ(sh("ip link set v1 up"), 0);
		EXPECT_EQ(add_address("v1", ip("10.3.2.1"), ip("255.255.255.0"), ip("10.3.2.255")), 0);
		EXPECT_EQ(del_route("v0", ip("10.4.0.0"), ip("255.255.0.0"), ip("10.3.0.254"), 7), 0);
		EXPECT_EQ(netlink_fds(), during);
		// Five requests went out: add_address on v0, add_route, the refused add_address,
		// add_address on v1 and del_route. A refused request uses up a number too.
		EXPECT_EQ(netlink_seq(), seq_before + 5);
	}
	// Leaving the block destroys the session, and that closes the socket.
	EXPECT_EQ(netlink_fds(), before);
	EXPECT_EQ(addresses_of("v0"), (std::vector<std::string>{"10.3.0.1/24 v0 -",
								 "10.3.1.1/24 v0 10.3.1.255"}));
	EXPECT_EQ(addresses_of("v1"), (std::vector<std::string>{"10.3.2.1/24 v1 10.3.2.255"}));
	EXPECT_TRUE(routes_of("v0").empty());

	// Without a session no socket outlives its request.
	EXPECT_EQ(del_address("v1", ip("10.3.2.1"), ip("255.255.255.0")), 0);
	EXPECT_EQ(netlink_fds(), before);
}

TEST_F(Kernel, SessionKeepsTheIndexUntilTheLinkIsGone)
{
	NetlinkSession session("v0");
	// This first request makes the session look up v0 and keep its index for the requests that
	// follow.
	EXPECT_EQ(add_address("v0", ip("10.5.0.1"), ip("255.255.255.0"), ip("10.5.0.255")), 0);
	// The same name under another index: the kept one is refused once, and
	// the next request looks the name up again.
	ASSERT_EQ(sh("ip link del v0 && ip link add v0 type veth peer name v1"), 0);
	int result = 0, error = 0;
	std::string out = console_of([&] {
		result = add_address("v0", ip("10.5.0.1"), ip("255.255.255.0"), ip("10.5.0.255"));
		error = errno;
	});
	EXPECT_EQ(result, -1);
	EXPECT_EQ(error, ENODEV);
	// The error comes from netlink and not from if_nametoindex, which shows that the stale index
	// was sent and the name not looked up first.
	EXPECT_EQ(out, "info, adding IP address 10.5.0.1/24\nerr, netlink: No such device\n");
	EXPECT_EQ(add_address("v0", ip("10.5.0.1"), ip("255.255.255.0"), ip("10.5.0.255")), 0);
	EXPECT_EQ(addresses_of("v0"), (std::vector<std::string>{"10.5.0.1/24 v0 10.5.0.255"}));
}

TEST_F(Kernel, InnerSessionUsesTheOuterSocket)
{
	const std::vector<int> before = netlink_fds();
	// A session may start without an interface name; it still shares one socket among its
	// requests.
	NetlinkSession outer(nullptr);
	EXPECT_EQ(add_address("v0", ip("10.6.0.1"), ip("255.255.255.0"), ip("10.6.0.255")), 0);
	const std::vector<int> during = netlink_fds();
	ASSERT_EQ(during.size(), before.size() + 1);
	{
		NetlinkSession inner("v0");
		// current() is the innermost live session and falls back to the enclosing one when that
		// ends, so sessions have to be destroyed in the reverse order of their creation.
		EXPECT_EQ(NetlinkSession::current(), &inner);
		EXPECT_EQ(del_address("v0", ip("10.6.0.1"), ip("255.255.255.0")), 0);
		EXPECT_EQ(netlink_fds(), during);
	}
	EXPECT_EQ(NetlinkSession::current(), &outer);
	// The inner session borrowed the socket, so its end must leave it open for the outer one.
	EXPECT_EQ(netlink_fds(), during);
	EXPECT_TRUE(addresses_of("v0").empty());
}

// ------------------------------------------------------------------
// Enumeration and flush

TEST_F(Kernel, EmptyInterfaceHasNothingToFlushFindOrFetch)
{
	// Finding nothing is not an error: the flush succeeds with 0, the search says 0 and the
	// fetched address is 0, all without a log line.
	std::string out = console_of([&] {
		EXPECT_EQ(flush_addresses("v0"), 0);
		EXPECT_EQ(has_address("v0", ip("10.0.0.1")), 0);
		EXPECT_EQ(get_address("v0"), 0u);
	});
	EXPECT_EQ(out, "");
}

TEST_F(Kernel, FlushRemovesPrimaryAndSecondaries)
{
	// With promotion each secondary becomes primary in turn and is removed
	// by its own request; without it the kernel takes them with the
	// primary, and the flush must not report that as a failure.
	for (const char *promote : {"1", "0"}) {
		SCOPED_TRACE(promote);
		ASSERT_EQ(sh(std::string("sysctl -qw net.ipv4.conf.v0.promote_secondaries=") + promote),
			  0);
		// All three share one /24, so the first becomes the primary address and the other two its
		// secondaries. The second round can add them again because the first flush emptied the
		// link.
		for (const char *a : {"10.6.0.1/24", "10.6.0.2/24", "10.6.0.3/24"})
			ASSERT_EQ(sh(std::string("ip addr add ") + a + " dev v0"), 0);
		ASSERT_EQ(addresses_of("v0").size(), 3u);
		EXPECT_EQ(get_address("v0"), ip("10.6.0.1"));
		EXPECT_EQ(has_address("v0", ip("10.6.0.3")), 1);
		// Starts at a value other than the expected 0, so the check cannot pass unless the flush
		// ran and set it.
		int result = -2;
		std::string out = console_of([&] { result = flush_addresses("v0"); });
		EXPECT_EQ(result, 0);
		EXPECT_TRUE(addresses_of("v0").empty());
		EXPECT_EQ(out.find("err,"), std::string::npos) << out;
		// Only the removal lines are compared; other output is allowed as long as no "err," line
		// was found above.
		std::vector<std::string> removed;
		for (const auto &line : lines(out))
			if (line.rfind("info, removing IP address ", 0) == 0)
				removed.push_back(line);
		if (std::string(promote) == "1")
			EXPECT_EQ(removed, (std::vector<std::string>{
						   "info, removing IP address 10.6.0.1/24",
						   "info, removing IP address 10.6.0.2/24",
						   "info, removing IP address 10.6.0.3/24"}));
		else
			EXPECT_EQ(removed,
				  (std::vector<std::string>{"info, removing IP address 10.6.0.1/24"}));
	}
}

TEST_F(Kernel, FlushUsesEachAddressesOwnNetmask)
{
	// Three separate subnets, so each address is a primary and needs its own request. One shared
	// netmask would give wrong prefixes in the log lines checked below.
	for (const char *a : {"10.7.0.1/24", "10.8.0.1/16", "10.9.9.9/32"})
		ASSERT_EQ(sh(std::string("ip addr add ") + a + " dev v0"), 0);
	std::string out = console_of([&] { EXPECT_EQ(flush_addresses("v0"), 0); });
	EXPECT_EQ(out, "info, removing IP address 10.7.0.1/24\n"
		       "info, removing IP address 10.8.0.1/16\n"
		       "info, removing IP address 10.9.9.9/32\n");
	EXPECT_TRUE(addresses_of("v0").empty());
}

TEST_F(Kernel, AliasLabelIsItsOwnName)
{
	ASSERT_EQ(sh("ip addr add 10.7.0.1/24 dev v0 label v0:1"), 0);
	// The label is compared whole, so under "v0" an address labelled "v0:1" is neither found nor
	// flushed, even though it sits on that device.
	std::string out = console_of([&] {
		EXPECT_EQ(flush_addresses("v0"), 0);
		EXPECT_EQ(has_address("v0", ip("10.7.0.1")), 0);
		EXPECT_EQ(get_address("v0"), 0u);
	});
	EXPECT_EQ(out, "");
	EXPECT_EQ(addresses_of("v0"), (std::vector<std::string>{"10.7.0.1/24 v0:1 -"}));
	EXPECT_EQ(has_address("v0:1", ip("10.7.0.1")), 1);
	EXPECT_EQ(get_address("v0:1"), ip("10.7.0.1"));

	// And the other way round: the base name's address is not the alias's.
	ASSERT_EQ(sh("ip addr add 10.8.0.1/24 dev v0"), 0);
	EXPECT_EQ(has_address("v0:1", ip("10.8.0.1")), 0);
	EXPECT_EQ(get_address("v0"), ip("10.8.0.1"));
	out = console_of([&] { EXPECT_EQ(flush_addresses("v0:1"), 0); });
	EXPECT_EQ(out, "info, removing IP address 10.7.0.1/24\n");
	EXPECT_EQ(addresses_of("v0"), (std::vector<std::string>{"10.8.0.1/24 v0 -"}));
}

TEST_F(Kernel, AddressOnAnotherInterfaceIsNotFound)
{
	ASSERT_EQ(sh("ip addr add 10.9.0.1/24 dev v1"), 0);
	EXPECT_EQ(has_address("v0", ip("10.9.0.1")), 0);
	EXPECT_EQ(has_address("v1", ip("10.9.0.1")), 1);
	EXPECT_EQ(has_address("v1", ip("10.9.0.2")), 0);
	EXPECT_EQ(has_address("v", ip("10.9.0.1")), 0); // a prefix is not the name
	// An unknown name counts as not found and gives 0, not -1.
	EXPECT_EQ(has_address("nosuch0", ip("10.9.0.1")), 0);
	EXPECT_EQ(flush_addresses("v0"), 0);
	EXPECT_EQ(addresses_of("v1"), (std::vector<std::string>{"10.9.0.1/24 v1 -"}));
}

TEST_F(Kernel, ListLongerThanTheFirstBufferIsSeenWhole)
{
	// 15 more veth pairs and two addresses on each of the 32 links: 64
	// entries, many times the first 320-byte buffer.
	std::string batch;
	// Only the "a" ends are registered, as deleting one removes its "b" peer. Registering a name
	// before the batch has created it is harmless, because TearDown ignores failed deletes.
	for (int i = 0; i < 15; i++) {
		batch += "link add a" + std::to_string(i) + " type veth peer name b" +
			 std::to_string(i) + "\n";
		also_delete("a" + std::to_string(i));
	}
	std::vector<std::string> names{"v0", "v1"};
	for (int i = 0; i < 15; i++) {
		names.push_back("a" + std::to_string(i));
		names.push_back("b" + std::to_string(i));
	}
	for (size_t i = 0; i < names.size(); i++)
		for (int j = 1; j <= 2; j++)
			batch += "addr add 10.100." + std::to_string(i) + "." + std::to_string(j) +
				 "/24 dev " + names[i] + "\n";
	ASSERT_TRUE(varnel_test::write_file("/run/iface-batch", batch));
	ASSERT_EQ(sh("ip -batch /run/iface-batch"), 0);

	for (size_t i = 0; i < names.size(); i++) {
		SCOPED_TRACE(names[i]);
		const std::string net = "10.100." + std::to_string(i) + ".";
		// get_address returns the first address, ".1", while has_address looks for the second, so
		// both entries of each link must have been read.
		EXPECT_EQ(get_address(names[i].c_str()), ip((net + "1").c_str()));
		EXPECT_EQ(has_address(names[i].c_str(), ip((net + "2").c_str())), 1);
	}
	// The last entry the kernel lists, found by the last interface's flush.
	std::string out = console_of([&] { EXPECT_EQ(flush_addresses("b14"), 0); });
	// Two lines need each address to be removed by its own request, which happens only while
	// promote_secondaries is on; without it the secondary goes with the primary and one line
	// remains.
	EXPECT_EQ(lines(out).size(), 2u) << out;
	EXPECT_TRUE(addresses_of("b14").empty());
	// The veth peer keeps both its addresses, so the flush stayed on the named link.
	EXPECT_EQ(addresses_of("a14").size(), 2u);
}

// SPDX-License-Identifier: MIT
// The client messages, byte for byte: each case builds a message and the
// bytes we expect for it side by side. The interface name used here does
// not exist, so option 57 takes its no-MTU value; the MTU paths against a
// real link are in builder_mtu_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <net/if_arp.h>

#include "dhcp/dhcp.hpp"
#include "tests/dhcp/bytes.hpp"

using namespace dhcp_test;
using varnel::dhcp::Built;

namespace {

// Four different bytes, so an xid written in the wrong order shows up in the comparison. build
// passes it to the builder and expected_message lays out the same value, so both sides follow a
// change here.
constexpr uint32_t test_xid = 0x12345678;
// Goes into iface.hwaddr on the input side and into chaddr on the expected side. The client
// identifier bytes below repeat it after a leading 1, so all of these have to change together.
const uint8_t test_hwaddr[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};
// A client identifier as client setup makes it from the hardware address.
const uint8_t test_clientid[7] = {0x01, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30};

// A complete option, code and length included: 61, 7, then the seven identifier bytes. Cases
// therefore append it with raw, not with opt.
const Bytes clientid_option = Bytes().opt(61, Bytes{0x01, 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30});
// The full request list, with 121 between 28 and 33.
const Bytes request_list = Bytes{58, 59, 1, 28, 121, 33, 3, 12, 119, 15, 6, 26, 17, 120};
// The request list without 58 and 59, the renewal and rebinding times, which mean nothing to an
// inform because it obtains no lease.
const Bytes inform_list = Bytes{1, 28, 121, 33, 3, 12, 119, 15, 6, 26, 17, 120};
// Option 57 when the MTU cannot be read: 576.
const Bytes mtu_unknown_option = Bytes().opt(57, Bytes().be16(576));

// The three records a build takes, owned together for one case. iface.clientid points into the
// same object, so pass a Records by reference: a copy's pointer would still lead to the original's
// clientid.
struct Records {
	interface_info iface;
	dhcp_lease lease;
	client_options options;
	uint8_t clientid[sizeof test_clientid];

	// Sets only what an Ethernet client needs. start_uptime stays 0, which is harmless for cases
	// that go through build, since that passes the elapsed time itself.
	Records()
	{
		// The zeros matter: a zero address, length or flag and an empty string are how the cases
		// say "not set". Without them, leftover stack bytes would turn into unexpected options.
		std::memset(&iface, 0, sizeof iface);
		std::memset(&lease, 0, sizeof lease);
		std::memset(&options, 0, sizeof options);
		std::strcpy(iface.name, "vnl-absent0");
		iface.family = ARPHRD_ETHER;
		std::memcpy(iface.hwaddr, test_hwaddr, 6);
		iface.hwlen = 6;
		std::memcpy(clientid, test_clientid, sizeof clientid);
		iface.clientid = clientid;
		iface.clientid_len = sizeof clientid;
	}
	// The settings a user fills in the GUI, and a lease on offer.
	void rich()
	{
		// The leading 3 is the length of the class "abc" and is part of the data. userclass_len is
		// therefore 4, and the option goes out as 77, 4, 3, 'a', 'b', 'c'.
		static const uint8_t uc[] = {3, 'a', 'b', 'c'};
		std::memcpy(options.userclass, uc, sizeof uc);
		options.userclass_len = sizeof uc;
		std::strcpy(options.classid, "varnel-test");
		std::strcpy(options.hostname, "host-a");
		options.leasetime = 3600;
		// previous_address is still 0 here, so this address counts as one not yet held and a
		// discovery or request asks for it in option 50.
		lease.address = ip("192.0.2.10");
		lease.serveraddress = ip("192.0.2.1");
	}
};

// The fixed-part values that differ between cases; the defaults describe an Ethernet client
// holding no address. The hardware type table fills this by position, so reordering the fields
// would silently change its rows.
struct Header {
	uint8_t htype = 1;
	uint8_t hlen = 6;
	// Matches the default elapsed_s of build. Change both or every comparison that relies on the
	// defaults fails.
	uint16_t secs = 7;
	uint16_t flags = 0;
	// Already in network order and copied byte for byte, unlike secs and flags, which are host
	// values that be16 converts.
	uint32_t ciaddr = 0;
	bool chaddr = true;
};

// The expected message: fixed part, cookie, options, zero padding to 300.
std::vector<uint8_t> expected_message(const Header &h, const Bytes &options)
{
	// Built up by offset: op to hops fill 0 to 3, xid 4 to 7, secs and flags 8 to 11, ciaddr 12 to
	// 15. The resize calls below count on the earlier parts having exactly these sizes.
	Bytes b;
	// The leading 1 marks a message from client to server, and the final 0 is the hop count.
	b.raw({1, h.htype, h.hlen, 0});
	uint32_t xid = test_xid; // host order on the wire, as the engine compares it
	// Taken from memory without htonl, so a little-endian machine expects 78 56 34 12.
	const auto *x = reinterpret_cast<const uint8_t *>(&xid);
	b.raw({x[0], x[1], x[2], x[3]});
	b.be16(h.secs).be16(h.flags);
	const auto *c = reinterpret_cast<const uint8_t *>(&h.ciaddr);
	b.raw({c[0], c[1], c[2], c[3]});
	b.v.resize(28, 0); // yiaddr, siaddr, giaddr
	// When there is no hardware address, nothing is appended and the next resize leaves all 16
	// bytes of chaddr zero.
	if (h.chaddr)
		b.v.insert(b.v.end(), test_hwaddr, test_hwaddr + 6);
	// chaddr ends at 44, sname at 108 and file at 236, which puts the cookie at 236 and the first
	// option at 240.
	b.v.resize(236, 0); // rest of chaddr, sname, file
	b.raw({0x63, 0x82, 0x53, 0x63});
	b.raw(options);
	// Pads short messages only. The bare discovery has 3 + 9 + 3 + 1 = 16 option bytes, so it ends
	// at 256 and gets 44 zeros; a message already past 300 keeps its own length.
	if (b.v.size() < 300)
		b.v.resize(300, 0);
	return b.v;
}

// Reads the message as raw bytes, padding included. The tests never clear m beforehand, so a field
// the builder forgot to write can show up as a difference. length must not exceed the size of the
// struct.
std::vector<uint8_t> message_bytes(const dhcpmessage &m, size_t length)
{
	const auto *p = reinterpret_cast<const uint8_t *>(&m);
	return {p, p + length};
}

// Goes through build_message_at with a fixed elapsed time, so secs does not depend on the clock. A
// failed build is recorded without stopping the test, and the caller gets a Built of zeros instead
// of reading an empty optional.
Built build(dhcpmessage &m, Records &r, uint8_t type, int64_t elapsed_s = 7)
{
	auto built = varnel::dhcp::build_message_at(m, &r.iface, &r.lease, test_xid, type,
						    &r.options, elapsed_s);
	EXPECT_TRUE(built.has_value());
	return built.value_or(Built{0, 0, 0});
}

// One row: setup changes a fresh Records, and options is the whole expected option field up to and
// including the end mark. line holds the row's own __LINE__, because a failure inside the loop
// would otherwise point at the loop.
struct OptionCase {
	int line;
	const char *what;
	uint8_t type;
	std::function<void(Records &)> setup;
	Bytes options;
	// Last and defaulted, so a row gives it only when the message should carry a client address.
	uint32_t ciaddr = 0;
};

} // namespace

// Taken together, the rows fix the order 53, 57, 61, 77, 60, 50, 54, 51, 12 or 81, 55, end. Each
// message type leaves out some of these but never reorders them.
TEST(Builder, WritesOptionsInFixedOrderPerType)
{
	const OptionCase cases[] = {
		{__LINE__, "bare discovery asks only for DNS servers", DHCP_DISCOVER, [](Records &) {},
		 Bytes().opt(53, Bytes{1}).raw(clientid_option).opt(55, Bytes{6}).end()},
		{__LINE__, "discovery with every optional option", DHCP_DISCOVER,
		 [](Records &r) { r.rich(); },
		 Bytes()
			 .opt(53, Bytes{1})
			 .raw(clientid_option)
			 .opt(77, Bytes{3, 'a', 'b', 'c'})
			 .opt(60, "varnel-test")
			 .opt_addr(50, "192.0.2.10")
			 .opt_addr(54, "192.0.2.1")
			 .opt_be32(51, 3600)
			 .opt(12, "host-a")
			 .opt(55, Bytes{6})
			 .end()},
		{__LINE__, "test-mode discovery asks for the full list", DHCP_DISCOVER,
		 [](Records &r) { r.options.test = true; },
		 Bytes().opt(53, Bytes{1}).raw(clientid_option).opt(55, request_list).end()},
		{__LINE__, "no server identifier without a server", DHCP_DISCOVER,
		 [](Records &r) { r.lease.address = ip("192.0.2.10"); },
		 Bytes().opt(53, Bytes{1}).raw(clientid_option).opt_addr(50, "192.0.2.10").opt(55, Bytes{6}).end()},
		{__LINE__, "the address we hold is not requested", DHCP_DISCOVER,
		 [](Records &r) {
			 r.rich();
			 // Has to follow rich(), which sets the lease address copied here. With the held and
			 // offered addresses equal, 50 and 54 both disappear, while the lease time in 51
			 // stays.
			 r.iface.previous_address = r.lease.address;
		 },
		 Bytes()
			 .opt(53, Bytes{1})
			 .raw(clientid_option)
			 .opt(77, Bytes{3, 'a', 'b', 'c'})
			 .opt(60, "varnel-test")
			 .opt_be32(51, 3600)
			 .opt(12, "host-a")
			 .opt(55, Bytes{6})
			 .end()},
		{__LINE__, "a link-local address is never requested; the lease time still is",
		 DHCP_DISCOVER,
		 [](Records &r) {
			 r.lease.address = ip("169.254.7.7");
			 // A server is set on purpose: 54 must go together with 50 when the address is
			 // link-local, even though the server is known. Only 51 remains, carrying 60.
			 r.lease.serveraddress = ip("192.0.2.1");
			 r.options.leasetime = 60;
		 },
		 Bytes().opt(53, Bytes{1}).raw(clientid_option).opt_be32(51, 60).opt(55, Bytes{6}).end()},
		{__LINE__, "a class id starting at 128 or above is not sent", DHCP_DISCOVER,
		 [](Records &r) { std::strcpy(r.options.classid, "\x80vendor"); },
		 Bytes().opt(53, Bytes{1}).raw(clientid_option).opt(55, Bytes{6}).end()},
		{__LINE__, "a class id starting at 127 is sent", DHCP_DISCOVER,
		 [](Records &r) { std::strcpy(r.options.classid, "\x7fv"); },
		 Bytes().opt(53, Bytes{1}).raw(clientid_option).opt(60, "\x7fv").opt(55, Bytes{6}).end()},
		{__LINE__, "fqdn sends the name in option 81 with only S and N kept", DHCP_DISCOVER,
		 [](Records &r) {
			 std::strcpy(r.options.hostname, "host-a");
			 // 0xFF & 0x09 = 0x09 keeps S (1) and N (8). Two zero bytes and the plain name follow,
			 // so the option's length is 3 + 6 = 9, and it replaces option 12.
			 r.options.fqdn = 0xFF;
		 },
		 Bytes()
			 .opt(53, Bytes{1})
			 .raw(clientid_option)
			 .opt(81, Bytes{0x09, 0, 0}.raw("host-a"))
			 .opt(55, Bytes{6})
			 .end()},
		{__LINE__, "fqdn 4 (E bit only) sends flags 0", DHCP_DISCOVER,
		 [](Records &r) {
			 std::strcpy(r.options.hostname, "h");
			 // 4 & 0x09 = 0, yet option 81 is still expected. The choice between 81 and 12 thus
			 // depends on the setting before masking, not on the flags that are sent.
			 r.options.fqdn = 4;
		 },
		 Bytes().opt(53, Bytes{1}).raw(clientid_option).opt(81, Bytes{0, 0, 0, 'h'}).opt(55, Bytes{6}).end()},
		{__LINE__, "request carries 57 after 53 and the full list", DHCP_REQUEST,
		 [](Records &r) { r.rich(); },
		 Bytes()
			 .opt(53, Bytes{3})
			 .raw(mtu_unknown_option)
			 .raw(clientid_option)
			 .opt(77, Bytes{3, 'a', 'b', 'c'})
			 .opt(60, "varnel-test")
			 .opt_addr(50, "192.0.2.10")
			 .opt_addr(54, "192.0.2.1")
			 .opt_be32(51, 3600)
			 .opt(12, "host-a")
			 .opt(55, request_list)
			 .end()},
		{__LINE__, "classless_routes 1 asks for 121 and 249", DHCP_REQUEST,
		 [](Records &r) { r.options.classless_routes = 1; },
		 Bytes()
			 .opt(53, Bytes{3})
			 .raw(mtu_unknown_option)
			 .raw(clientid_option)
			 .opt(55, Bytes{58, 59, 1, 28, 121, 249, 33, 3, 12, 119, 15, 6, 26, 17, 120})
			 .end()},
		{__LINE__, "classless_routes 2 asks for 249 only", DHCP_REQUEST,
		 [](Records &r) { r.options.classless_routes = 2; },
		 Bytes()
			 .opt(53, Bytes{3})
			 .raw(mtu_unknown_option)
			 .raw(clientid_option)
			 .opt(55, Bytes{58, 59, 1, 28, 249, 33, 3, 12, 119, 15, 6, 26, 17, 120})
			 .end()},
		{__LINE__, "negative classless_routes asks for 121 only", DHCP_REQUEST,
		 [](Records &r) { r.options.classless_routes = -3; },
		 Bytes().opt(53, Bytes{3}).raw(mtu_unknown_option).raw(clientid_option).opt(55, request_list).end()},
		{__LINE__, "inform: no 57, no 50/54/51, list without 58 and 59", DHCP_INFORM,
		 [](Records &r) { r.rich(); },
		 Bytes()
			 .opt(53, Bytes{8})
			 .raw(clientid_option)
			 .opt(77, Bytes{3, 'a', 'b', 'c'})
			 .opt(60, "varnel-test")
			 .opt(12, "host-a")
			 .opt(55, inform_list)
			 .end(),
		 ip("192.0.2.10")}, // no address held: ciaddr names the lease's
		{__LINE__, "inform with classless_routes 2", DHCP_INFORM,
		 [](Records &r) { r.options.classless_routes = 2; },
		 Bytes()
			 .opt(53, Bytes{8})
			 .raw(clientid_option)
			 .opt(55, Bytes{1, 28, 249, 33, 3, 12, 119, 15, 6, 26, 17, 120})
			 .end()},
		// Decline and release leave out the user's settings, but name the
		// address refused and the server, so the server can act on them.
		{__LINE__, "decline names the refused address and its server", DHCP_DECLINE,
		 [](Records &r) { r.rich(); },
		 Bytes()
			 .opt(53, Bytes{4})
			 .raw(clientid_option)
			 .opt_addr(50, "192.0.2.10")
			 .opt_addr(54, "192.0.2.1")
			 .end()},
		{__LINE__, "release names its server", DHCP_RELEASE, [](Records &r) { r.rich(); },
		 Bytes().opt(53, Bytes{7}).raw(clientid_option).opt_addr(54, "192.0.2.1").end()},
		{__LINE__, "release without a known server", DHCP_RELEASE,
		 [](Records &r) {
			 r.rich();
			 // Cleared after rich(), which would otherwise set it again.
			 r.lease.serveraddress = 0;
		 },
		 Bytes().opt(53, Bytes{7}).raw(clientid_option).end()},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line << ": " << c.what);
		// Fresh records for each row, so one row's settings cannot leak into the next.
		Records r;
		c.setup(r);
		dhcpmessage m;
		Built built = build(m, r, c.type);
		Header header;
		header.ciaddr = c.ciaddr;
		auto expected = expected_message(header, c.options);
		// Compared first because a wrong length is easier to read than two differing byte dumps.
		// Being an ASSERT, it also ends the test, so later rows do not run after a mismatch.
		ASSERT_EQ(built.length, expected.size());
		EXPECT_EQ(message_bytes(m, built.length), expected);
	}
}

TEST(Builder, LongMessageIsNotPadded)
{
	Records r;
	r.rich();
	// Rising values make a dropped, repeated or shifted byte visible. They overwrite the short
	// class that rich() put there.
	for (int i = 0; i < 200; i++)
		r.options.userclass[i] = uint8_t(i);
	r.options.userclass_len = 200;
	dhcpmessage m;
	Built built = build(m, r, DHCP_DISCOVER);
	Bytes uc;
	for (int i = 0; i < 200; i++)
		uc.v.push_back(uint8_t(i));
	Bytes options = Bytes()
				.opt(53, Bytes{1})
				.raw(clientid_option)
				.opt(77, uc)
				.opt(60, "varnel-test")
				.opt_addr(50, "192.0.2.10")
				.opt_addr(54, "192.0.2.1")
				.opt_be32(51, 3600)
				.opt(12, "host-a")
				.opt(55, Bytes{6})
				.end();
	// The options come to 3 + 9 + 202 + 13 + 6 + 6 + 6 + 8 + 3 + 1 = 257 bytes, so the message is
	// 497 long.
	ASSERT_EQ(built.length, 240 + options.size());
	// Guards the case itself: if the options ever shrank to 60 bytes or fewer, padding would come
	// into play and the test would no longer show what its name says.
	ASSERT_GT(built.length, 300u);
	EXPECT_EQ(message_bytes(m, built.length), expected_message(Header{}, options));
}

TEST(Builder, CutsOverlongCallerLengthsToOneLengthByte)
{
	// The host promises userclass_len <= 255; a larger value must not spill
	// past the option's own length byte.
	Records r;
	std::memset(r.options.userclass, 'u', sizeof r.options.userclass);
	// Keeping only the low byte of 400 would give 144; the expected result is a cut to 255, the
	// most a length byte can hold.
	r.options.userclass_len = 400;
	dhcpmessage m;
	Built built = build(m, r, DHCP_INFORM);
	// Option 55 and the end mark after the long option show that the builder moved on by the 255
	// bytes it wrote, not by the 400 it was given.
	Bytes options = Bytes()
				.opt(53, Bytes{8})
				.raw(clientid_option)
				.opt(77, Bytes().raw(std::string(255, 'u')))
				.opt(55, inform_list)
				.end();
	EXPECT_EQ(message_bytes(m, built.length), expected_message(Header{}, options));
}

// Checks three results that can differ: ciaddr in the message, and the source and destination
// addresses returned in Built for the IP header.
TEST(Builder, ChoosesClientAndIpAddresses)
{
	struct Case {
		int line;
		uint8_t type;
		const char *previous, *previous_mask, *lease_address, *lease_mask, *server;
		const char *ciaddr, *from, *to;
	};
	// The netmask comparison matters to a request only: inform and release keep using the held
	// address when the masks differ. An inform with no held address puts the lease's address in
	// ciaddr but leaves from and to at zero, while one holding a link-local address gets no such
	// fallback and sends ciaddr 0.
	const Case cases[] = {
		// renewal: unicast from the address we hold to the server
		{__LINE__, DHCP_REQUEST, "10.0.0.5", "255.255.255.0", "10.0.0.5", "255.255.255.0", "10.0.0.1",
		 "10.0.0.5", "10.0.0.5", "10.0.0.1"},
		// a changed netmask: a fresh, broadcast request
		{__LINE__, DHCP_REQUEST, "10.0.0.5", "255.255.255.0", "10.0.0.5", "255.255.0.0", "10.0.0.1",
		 "0.0.0.0", "0.0.0.0", "0.0.0.0"},
		{__LINE__, DHCP_REQUEST, "169.254.3.4", "255.255.0.0", "10.0.0.5", "255.255.0.0", "10.0.0.1",
		 "0.0.0.0", "0.0.0.0", "0.0.0.0"},
		{__LINE__, DHCP_REQUEST, "0.0.0.0", "0.0.0.0", "10.0.0.5", "0.0.0.0", "10.0.0.1",
		 "0.0.0.0", "0.0.0.0", "0.0.0.0"},
		// a release always goes to the server, even from a link-local address
		{__LINE__, DHCP_RELEASE, "169.254.3.4", "255.255.0.0", "10.0.0.5", "255.255.255.0", "10.0.0.1",
		 "0.0.0.0", "0.0.0.0", "10.0.0.1"},
		{__LINE__, DHCP_RELEASE, "10.0.0.5", "255.255.255.0", "10.0.0.5", "255.255.0.0", "10.0.0.1",
		 "10.0.0.5", "10.0.0.5", "10.0.0.1"},
		{__LINE__, DHCP_RELEASE, "10.0.0.5", "255.255.255.0", "10.0.0.5", "255.255.255.0", "0.0.0.0",
		 "10.0.0.5", "10.0.0.5", "0.0.0.0"},
		// inform without a held address names the lease's address
		{__LINE__, DHCP_INFORM, "0.0.0.0", "0.0.0.0", "10.0.0.9", "255.255.255.0", "10.0.0.1",
		 "10.0.0.9", "0.0.0.0", "0.0.0.0"},
		{__LINE__, DHCP_INFORM, "10.0.0.9", "255.255.255.0", "10.0.0.9", "255.0.0.0", "10.0.0.1",
		 "10.0.0.9", "10.0.0.9", "10.0.0.1"},
		{__LINE__, DHCP_INFORM, "169.254.1.1", "255.255.0.0", "10.0.0.9", "255.0.0.0", "10.0.0.1",
		 "0.0.0.0", "0.0.0.0", "0.0.0.0"},
		{__LINE__, DHCP_DISCOVER, "10.0.0.5", "255.255.255.0", "10.0.0.5", "255.255.255.0", "10.0.0.1",
		 "0.0.0.0", "0.0.0.0", "0.0.0.0"},
		{__LINE__, DHCP_DECLINE, "10.0.0.5", "255.255.255.0", "10.0.0.6", "255.255.255.0", "10.0.0.1",
		 "0.0.0.0", "0.0.0.0", "0.0.0.0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line);
		Records r;
		r.iface.previous_address = ip(c.previous);
		r.iface.previous_netmask = ip(c.previous_mask);
		r.lease.address = ip(c.lease_address);
		r.lease.netmask = ip(c.lease_mask);
		r.lease.serveraddress = ip(c.server);
		dhcpmessage m;
		Built built = build(m, r, c.type);
		// Compared as text so that a failure prints readable addresses.
		EXPECT_EQ(ntoa(m.ciaddr), c.ciaddr);
		EXPECT_EQ(ntoa(built.from), c.from);
		EXPECT_EQ(ntoa(built.to), c.to);
	}
}

// hwlen stays 6 in every row, so an expected hlen of 0 has to come from the hardware family, not
// from the record.
TEST(Builder, HardwareTypeDecidesChaddrAndBroadcastFlag)
{
	struct Case {
		int line;
		uint16_t family;
		uint8_t type;
		const char *previous;
		Header header;
		bool logs_unknown;
	};
	// Without chaddr a server has no hardware address to answer to, so FireWire and InfiniBand set
	// the broadcast flag 0x8000 until ciaddr is filled in. Loopback sends no chaddr either but
	// leaves the flag clear; its htype is 772 - 3 * 256 = 4.
	const Case cases[] = {
		{__LINE__, ARPHRD_ETHER, DHCP_DISCOVER, "0.0.0.0", {1, 6, 7, 0, 0, true}, false},
		{__LINE__, ARPHRD_IEEE802, DHCP_DISCOVER, "0.0.0.0", {6, 6, 7, 0, 0, true}, false},
		{__LINE__, ARPHRD_IEEE1394, DHCP_DISCOVER, "0.0.0.0", {24, 0, 7, 0x8000, 0, false}, false},
		{__LINE__, ARPHRD_INFINIBAND, DHCP_DISCOVER, "0.0.0.0", {32, 0, 7, 0x8000, 0, false}, false},
		// renewing with ciaddr set: the server can unicast, no flag
		{__LINE__, ARPHRD_INFINIBAND, DHCP_INFORM, "10.0.0.5",
		 {32, 0, 7, 0, ip("10.0.0.5"), false}, false},
		{__LINE__, ARPHRD_IEEE1394, DHCP_INFORM, "10.0.0.5", {24, 0, 7, 0, ip("10.0.0.5"), false}, false},
		// loopback (772): logged, sent with hlen 0 and htype its low 8 bits
		{__LINE__, ARPHRD_LOOPBACK, DHCP_DISCOVER, "0.0.0.0", {772 & 0xFF, 0, 7, 0, 0, false}, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line << " family " << c.family);
		Records r;
		r.iface.family = c.family;
		r.iface.previous_address = ip(c.previous);
		r.iface.previous_netmask = ip("255.255.255.0");
		dhcpmessage m;
		// Capture and GetCapturedStderr must stay paired within each pass, since gtest allows only
		// one stderr capture at a time.
		testing::internal::CaptureStderr();
		Built built = build(m, r, c.type);
		std::string err = testing::internal::GetCapturedStderr();
		Bytes options = Bytes().opt(53, Bytes{c.type}).raw(clientid_option);
		// The type decides the list: an inform asks for the full inform list, a discovery for DNS
		// servers alone.
		options.opt(55, c.type == DHCP_INFORM ? inform_list : Bytes{6}).end();
		EXPECT_EQ(message_bytes(m, built.length), expected_message(c.header, options));
		if (c.logs_unknown)
			EXPECT_NE(err.find("err, dhcp: unknown hardware type 772\n"), std::string::npos) << err;
		else
			EXPECT_EQ(err.find("unknown hardware type"), std::string::npos) << err;
	}
}

// secs has 16 bits. Plain truncation would turn 65536 and 1 << 40 into 0, making a long wait look
// like a new start, so anything out of range, negative values included, must become 65535.
TEST(Builder, ClampsElapsedSeconds)
{
	const struct {
		int line;
		int64_t elapsed_s;
		uint16_t secs;
	} cases[] = {
		{__LINE__, -1, 0xFFFF}, {__LINE__, -100000, 0xFFFF}, {__LINE__, 0, 0},
		{__LINE__, 1, 1},       {__LINE__, 65535, 65535},    {__LINE__, 65536, 0xFFFF},
		{__LINE__, int64_t(1) << 40, 0xFFFF},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "line " << c.line);
		Records r;
		dhcpmessage m;
		build(m, r, DHCP_DISCOVER, c.elapsed_s);
		EXPECT_EQ(ntohs(m.secs), c.secs);
	}
}

// Uses build_message, which works out the elapsed time from start_uptime and the current uptime,
// where the other cases supply it through build.
TEST(Builder, CountsSecondsFromStartUptime)
{
	Records r;
	dhcpmessage m;
	r.iface.start_uptime = uptime() - 100;
	ASSERT_TRUE(varnel::dhcp::build_message(m, &r.iface, &r.lease, test_xid, DHCP_DISCOVER, &r.options));
	// The upper bound leaves two seconds for the clock to move between the two uptime readings.
	EXPECT_GE(ntohs(m.secs), 100);
	EXPECT_LE(ntohs(m.secs), 102);

	// Wrapping at 16 bits would send 70000 - 65536 = 4464 instead.
	r.iface.start_uptime = uptime() - 70000;
	ASSERT_TRUE(varnel::dhcp::build_message(m, &r.iface, &r.lease, test_xid, DHCP_DISCOVER, &r.options));
	EXPECT_EQ(ntohs(m.secs), 0xFFFF);

	r.iface.start_uptime = uptime() + 1000; // a start in the future
	ASSERT_TRUE(varnel::dhcp::build_message(m, &r.iface, &r.lease, test_xid, DHCP_DISCOVER, &r.options));
	EXPECT_EQ(ntohs(m.secs), 0xFFFF);
}

// The message is still built, as build itself checks; the link-local address only causes the log
// line.
TEST(Builder, LogsLinkLocalRequest)
{
	Records r;
	r.lease.address = ip("169.254.1.2");
	dhcpmessage m;
	testing::internal::CaptureStderr();
	build(m, r, DHCP_REQUEST);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("err, cannot request a link local address\n"), std::string::npos) << err;
}

TEST(Builder, UnreadableMtuSends576)
{
	// No such interface: get_mtu fails, and option 57 says 576 rather than
	// the 65535 a -1 would turn into.
	Records r;
	dhcpmessage m;
	testing::internal::CaptureStderr();
	build(m, r, DHCP_REQUEST);
	std::string err = testing::internal::GetCapturedStderr();
	// Matches just the name of the failed call, leaving out the system's error text that may
	// follow it.
	EXPECT_NE(err.find("ioctl SIOCGIFMTU"), std::string::npos) << err;
	// Option 53 fills bytes 0 to 2, so 57 has its code at 3, its length at 4 and its value at 5
	// and 6: 2 << 8 | 64 = 576.
	EXPECT_EQ(m.options[3], 57);
	EXPECT_EQ(m.options[4], 2);
	EXPECT_EQ(m.options[5] << 8 | m.options[6], 576);
}

// Each record is null in turn while the other two are valid, so every check is exercised alone.
// The builder reports this with an empty result, send_message with -1.
TEST(Builder, MissingRecordSendsNothing)
{
	Records r;
	dhcpmessage m;
	EXPECT_FALSE(varnel::dhcp::build_message(m, nullptr, &r.lease, 1, DHCP_DISCOVER, &r.options));
	EXPECT_FALSE(varnel::dhcp::build_message(m, &r.iface, nullptr, 1, DHCP_DISCOVER, &r.options));
	EXPECT_FALSE(varnel::dhcp::build_message(m, &r.iface, &r.lease, 1, DHCP_DISCOVER, nullptr));
	EXPECT_EQ(send_message(nullptr, &r.lease, 1, DHCP_DISCOVER, &r.options), -1);
	EXPECT_EQ(send_message(&r.iface, nullptr, 1, DHCP_DISCOVER, &r.options), -1);
	EXPECT_EQ(send_message(&r.iface, &r.lease, 1, DHCP_DISCOVER, nullptr), -1);
}

TEST(Builder, NamesMessageTypes)
{
	// Indexed by the DHCP message type number, which starts at 1; the null at index 0 only fills
	// the gap.
	const char *names[] = {nullptr,    "DHCP_DISCOVER", "DHCP_OFFER", "DHCP_REQUEST", "DHCP_DECLINE",
			       "DHCP_ACK", "DHCP_NAK",      "DHCP_RELEASE", "DHCP_INFORM"};
	for (int type = 1; type <= 8; type++)
		EXPECT_STREQ(dhcp_message(type), names[type]) << type;
	// Values just outside 1 to 8 give null, so a caller has to check before printing the name of a
	// type taken from a packet.
	EXPECT_EQ(dhcp_message(0), nullptr);
	EXPECT_EQ(dhcp_message(9), nullptr);
	EXPECT_EQ(dhcp_message(-1), nullptr);
	// The entry after the eight types is an end mark, with value -1 and no name. A new type has to
	// go before it.
	EXPECT_EQ(dhcp_messages[8].value, -1);
	EXPECT_EQ(dhcp_messages[8].name, nullptr);
}

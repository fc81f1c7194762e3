// SPDX-License-Identifier: MIT
// The pure parts of the interface module: hardware address text, prefix
// lengths and masks, the discovery decisions and the rtnetlink request
// bytes. No kernel needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <string>
#include <vector>

#include <varnel.h>

#include "interface/interface.hpp"
#include "tests/interface/console.hpp"
#include "tests/support/sandbox.hpp"

using namespace varnel::interface;
using varnel_test::console_of;

namespace {

uint32_t ip(const char *text)
{
	in_addr a{};
	EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
	return a.s_addr;
}

std::string dotted(uint32_t address)
{
	char text[INET_ADDRSTRLEN];
	in_addr a{address};
	return inet_ntop(AF_INET, &a, text, sizeof text);
}

// For tests that compare console text. Level 7 lets info lines such as those of log_route through;
// the level outlives a test, so TearDown sets it to 4 for whatever runs next in the process.
class Logged : public ::testing::Test {
protected:
	void SetUp() override { setloglevel(7); }
	void TearDown() override { setloglevel(4); }
};

} // namespace

// ------------------------------------------------------------------
// Hardware addresses

TEST(HwaddrNtoa, WritesLowercasePairsIntoOneStaticBuffer)
{
	const unsigned char mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
	// Five bytes longer than the limit, so the case that passes a length of 25 still points at
	// bytes that exist while it checks that the text stops after 20.
	unsigned char ib[VARNEL_HWADDR_LEN + 5];
	std::memset(ib, 0xAB, sizeof ib);
	const struct {
		int line;
		const unsigned char *bytes;
		size_t length;
		std::string text;
	} cases[] = {
		{__LINE__, mac, 6, "00:1a:2b:3c:4d:5e"},
		{__LINE__, mac, 1, "00"},
		{__LINE__, mac, 0, ""},
		{__LINE__, nullptr, 6, ""},
		{__LINE__, ib, 20, std::string(59, 'x')},
		// Anything past 20 bytes is not a hardware address we hold.
		{__LINE__, ib, 25, std::string(59, 'x')},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		std::string expected = c.text;
		// The 'x' strings in the table only stand for the length of the text and are thrown away
		// here. The real text is "ab" followed by 19 times ":ab", which makes 2 + 57 = 59
		// characters.
		if (c.bytes == ib) {
			expected.clear();
			for (int i = 0; i < 20; i++)
				expected += i ? ":ab" : "ab";
		}
		EXPECT_EQ(hwaddr_ntoa(c.bytes, c.length), expected);
	}
	// Both calls return the same buffer, so the second one overwrites the text of the first:
	// `first` now reads "00:1a". A caller that needs two addresses at once, or keeps one, must
	// copy the text.
	char *first = hwaddr_ntoa(mac, 6);
	char *second = hwaddr_ntoa(mac, 2);
	EXPECT_EQ(first, second);
	EXPECT_STREQ(first, "00:1a");
}

TEST(HwaddrAton, AcceptsPairsSeparatedBySingleColons)
{
	const struct {
		int line;
		const char *text;
		size_t count;
		std::vector<unsigned char> bytes;
	} cases[] = {
		{__LINE__, "00:1a:2B:3c:4D:5e", 6, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
		{__LINE__, "ff", 1, {0xff}},
		{__LINE__,
		 "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:01:02:03",
		 20,
		 {0x80, 0, 2, 8, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 2, 0xc9, 3, 0, 1, 2, 3}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		// Success leaves errno as it was, so it has to be cleared here or a value left by an
		// earlier call would fail the check below.
		errno = 0;
		// Without an output buffer the text is still checked and counted, so a caller can learn
		// the size first and store the bytes with a second call.
		EXPECT_EQ(hwaddr_aton(nullptr, c.text), c.count);
		unsigned char out[32] = {};
		EXPECT_EQ(hwaddr_aton(out, c.text), c.count);
		EXPECT_EQ(std::vector<unsigned char>(out, out + c.count), c.bytes);
		EXPECT_EQ(errno, 0);
	}
}

TEST(HwaddrAton, EmptyTextIsZeroWithoutError)
{
	// Empty text and malformed text both return 0, and errno alone tells them apart: it stays 0
	// here and becomes EINVAL in the next test. A caller that cares must clear errno before the
	// call.
	errno = 0;
	unsigned char out[4] = {};
	EXPECT_EQ(hwaddr_aton(out, ""), 0u);
	EXPECT_EQ(errno, 0);
}

TEST(HwaddrAton, RejectsMalformedTextWithEinval)
{
	// Pairs are stored as they are read, so `kept` counts those finished before the error. In
	// "00:abc:11" the pairs 00 and ab are stored, then c stands where a colon or the end must be,
	// which gives 2.
	const struct {
		int line;
		const char *text;
		size_t kept; // pairs stored before the breach was seen
	} cases[] = {
		{__LINE__, "00:1a:", 2},    // trailing colon
		{__LINE__, "00:abc:11", 2}, // three digits between colons
		{__LINE__, "00:1", 1},      // single digit at the end
		{__LINE__, "0", 0},
		{__LINE__, "0g:11", 0}, // not a hex digit
		{__LINE__, "11:2g", 1},
		{__LINE__, ":00", 0},     // leading colon
		{__LINE__, "00::11", 1},  // double colon
		{__LINE__, "001a", 1},    // pairs without a separator
		{__LINE__, "00-1a", 1},   // another separator
		{__LINE__, "00:1a ", 2},  // trailing blank
		{__LINE__, ":", 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		SCOPED_TRACE(c.text);
		errno = 0;
		EXPECT_EQ(hwaddr_aton(nullptr, c.text), 0u);
		EXPECT_EQ(errno, EINVAL);
		unsigned char out[8];
		// 0xEE occurs in none of the inputs, so a byte that still holds it was not written. The
		// largest `kept` is 2, which keeps out[c.kept] well inside the eight bytes.
		std::memset(out, 0xEE, sizeof out);
		errno = 0;
		// The result is 0 even when some pairs were stored, so after a failure the buffer may hold
		// the start of an address and must not be used as one.
		EXPECT_EQ(hwaddr_aton(out, c.text), 0u);
		EXPECT_EQ(errno, EINVAL);
		// What was stored before the breach stays; nothing past it is written.
		for (size_t i = 0; i < c.kept; i++)
			EXPECT_NE(out[i], 0xEE) << i;
		EXPECT_EQ(out[c.kept], 0xEE);
	}
}

// ------------------------------------------------------------------
// Netmasks

TEST(InetNtocidr, CountsShiftsOfTheHostOrderMask)
{
	const struct {
		int line;
		const char *mask;
		int cidr;
	} cases[] = {
		{__LINE__, "0.0.0.0", 0},	  {__LINE__, "128.0.0.0", 1},
		{__LINE__, "255.0.0.0", 8},	  {__LINE__, "255.255.240.0", 20},
		{__LINE__, "255.255.255.0", 24},  {__LINE__, "255.255.255.254", 31},
		{__LINE__, "255.255.255.255", 32},
		// Not contiguous: 32 minus the position of the lowest set bit.
		{__LINE__, "255.0.255.0", 24},	  {__LINE__, "0.0.0.1", 32},
		{__LINE__, "0.255.0.0", 16},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(inet_ntocidr(ip(c.mask)), c.cidr) << c.mask;
	}
}

TEST(InetCidrtoaddr, WritesTheNetmaskOrFailsOutsideZeroToThirtyTwo)
{
	const struct {
		int line;
		int cidr;
		const char *mask;
	} cases[] = {
		{__LINE__, 0, "0.0.0.0"},	{__LINE__, 1, "128.0.0.0"},
		{__LINE__, 7, "254.0.0.0"},	{__LINE__, 8, "255.0.0.0"},
		{__LINE__, 9, "255.128.0.0"},	{__LINE__, 20, "255.255.240.0"},
		{__LINE__, 24, "255.255.255.0"}, {__LINE__, 31, "255.255.255.254"},
		{__LINE__, 32, "255.255.255.255"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		uint32_t mask = 0xdeadbeef;
		EXPECT_EQ(inet_cidrtoaddr(c.cidr, &mask), 0);
		EXPECT_EQ(dotted(mask), c.mask);
	}
	// Takes all 33 valid lengths there and back, which ties the two functions to each other and
	// covers the lengths the table leaves out.
	for (int cidr = 0; cidr <= 32; cidr++) {
		uint32_t mask;
		ASSERT_EQ(inet_cidrtoaddr(cidr, &mask), 0);
		EXPECT_EQ(inet_ntocidr(mask), cidr);
	}
	// -2147483647 - 1 is the smallest int. Written as one literal, 2147483648 would not fit an
	// int, and the list would then mix types and not compile.
	for (int bad : {-1, 33, -2147483647 - 1, 1000}) {
		SCOPED_TRACE(bad);
		// A failed call must leave the caller's mask alone; the value set here has to be found
		// again after the call.
		uint32_t mask = 0x12345678;
		errno = 0;
		EXPECT_EQ(inet_cidrtoaddr(bad, &mask), -1);
		EXPECT_EQ(errno, EINVAL);
		EXPECT_EQ(mask, 0x12345678u);
	}
}

TEST(GetNetmask, GivesTheClassfulMask)
{
	const struct {
		int line;
		const char *address;
		const char *mask;
	} cases[] = {
		{__LINE__, "0.0.0.0", "0.0.0.0"},
		{__LINE__, "10.1.2.3", "255.0.0.0"},
		{__LINE__, "127.0.0.1", "255.0.0.0"},
		{__LINE__, "127.255.255.255", "255.0.0.0"},
		{__LINE__, "128.0.0.1", "255.255.0.0"},
		{__LINE__, "172.16.0.1", "255.255.0.0"},
		{__LINE__, "191.255.255.255", "255.255.0.0"},
		{__LINE__, "192.0.0.1", "255.255.255.0"},
		{__LINE__, "192.168.1.1", "255.255.255.0"},
		{__LINE__, "223.255.255.255", "255.255.255.0"},
		{__LINE__, "224.0.0.1", "0.0.0.0"},
		{__LINE__, "240.0.0.1", "0.0.0.0"},
		{__LINE__, "255.255.255.255", "0.0.0.0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(dotted(get_netmask(ip(c.address))), c.mask) << c.address;
	}
}

// ------------------------------------------------------------------
// Discovery decisions

TEST(Discovery, HardwareTypesWeServe)
{
	// A length of 0 means that the type is not served. Types 0 and 2 are there because they lie
	// right beside the served type 1, so a range check in place of exact values would be caught.
	const struct {
		int line;
		unsigned int type;
		size_t length;
	} cases[] = {
		{__LINE__, 1, 6},    {__LINE__, 6, 6},	   {__LINE__, 24, 8},
		{__LINE__, 32, 20},  {__LINE__, 0, 0},	   {__LINE__, 2, 0},
		{__LINE__, 768, 0},  // IP-in-IP tunnel
		{__LINE__, 776, 0},  // IPv6-in-IPv4 (sit)
		{__LINE__, 778, 0},  // GRE
		{__LINE__, 772, 0},  // loopback
		{__LINE__, 65534, 0}, // no header (tun)
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(hwaddr_length_for(c.type), c.length) << c.type;
	}
}

TEST(Discovery, LoopbackAndNoArpAreNotArpable)
{
	// Either of IFF_LOOPBACK and IFF_NOARP is enough to rule ARP out, and the other flags do not
	// count. An interface with no flags at all, hence not up, is still arpable.
	EXPECT_TRUE(arpable_from_flags(IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST));
	EXPECT_TRUE(arpable_from_flags(0));
	EXPECT_FALSE(arpable_from_flags(IFF_UP | IFF_LOOPBACK | IFF_RUNNING));
	EXPECT_FALSE(arpable_from_flags(IFF_UP | IFF_NOARP));
	EXPECT_FALSE(arpable_from_flags(IFF_NOARP | IFF_LOOPBACK));
}

TEST(Discovery, InterfaceNamesThatReachTheKernel)
{
	// The kernel's name field has 16 bytes including the NUL, which leaves 15 characters. An alias
	// such as "eth0:1" is accepted, but ":1" has no interface in front of its colon. Slashes and
	// whitespace are refused, as the kernel refuses them in device names.
	const struct {
		int line;
		const char *name;
		bool valid;
	} cases[] = {
		{__LINE__, "eth0", true},
		{__LINE__, "eth0:1", true},
		{__LINE__, "abcdefghijklmno", true}, // 15 characters
		{__LINE__, "abcdefghijklmnop", false}, // 16 would be cut by the kernel
		{__LINE__, "", false},
		{__LINE__, nullptr, false},
		{__LINE__, ":1", false},
		{__LINE__, "eth0/x", false},
		{__LINE__, "../x", false},
		{__LINE__, "eth 0", false},
		{__LINE__, "eth0\n", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		// The fallback text keeps a null name from being streamed as a C string, which would be
		// undefined.
		EXPECT_EQ(valid_interface_name(c.name), c.valid) << (c.name ? c.name : "(none)");
	}
}

TEST(Discovery, ReadsAFullHardwareAddressFile)
{
	char dir[] = "/tmp/varnel-hwaddr-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string path = std::string(dir) + "/address";
	const char *ib = "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:01:02:03";
	// `length` is what the caller requires, not a maximum: the same six-byte content fails when 20
	// is asked for and passes with 6, and 21 pairs fail for 20. The final newline is optional,
	// although hwaddr_aton itself refuses a trailing blank.
	const struct {
		int line;
		std::string content;
		size_t length;
		bool ok;
	} cases[] = {
		{__LINE__, std::string(ib) + "\n", 20, true},
		{__LINE__, ib, 20, true},
		{__LINE__, "00:1a:2b:3c:4d:5e\n", 20, false}, // too short
		{__LINE__, "00:1a:2b:3c:4d:5e\n", 6, true},
		{__LINE__, std::string(ib) + ":04\n", 20, false}, // too long
		{__LINE__, "not an address\n", 20, false},
		{__LINE__, "", 20, false},
		{__LINE__, std::string(200, 'a'), 20, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		ASSERT_TRUE(varnel_test::write_file(path, c.content));
		unsigned char out[VARNEL_HWADDR_LEN] = {};
		EXPECT_EQ(read_hwaddr_file(path.c_str(), out, c.length), c.ok);
		// The first and the last byte of the 20 show that the address was stored over its full
		// length and not cut to the size of an Ethernet one.
		if (c.ok && c.length == 20) {
			EXPECT_EQ(out[0], 0x80);
			EXPECT_EQ(out[19], 0x03);
		}
	}
	// The file has to go first, because rmdir removes only an empty directory.
	unlink(path.c_str());
	rmdir(dir);
	unsigned char out[VARNEL_HWADDR_LEN];
	EXPECT_FALSE(read_hwaddr_file("/nonexistent/address", out, 20));
}

TEST(Discovery, MissingNameGivesNoneWithoutAMessage)
{
	// Starts as a pointer that is not null, so the null checked below can only come from the call.
	// It points at nothing and must not be dereferenced.
	interface_info *iface = reinterpret_cast<interface_info *>(1);
	std::string out = console_of([&] { iface = read_interface(nullptr); });
	EXPECT_EQ(iface, nullptr);
	EXPECT_EQ(out, "");
}

// ------------------------------------------------------------------
// rtnetlink requests

namespace {

// One decoded attribute: its type and its data as a 32-bit value (the
// label is checked separately).
std::multimap<int, uint32_t> attributes(nlmsghdr *h, size_t fixed)
{
	std::multimap<int, uint32_t> out;
	// `fixed` is the size of the struct behind the netlink header. With rtmsg the attributes start
	// at 16 + 12 = 28, with ifaddrmsg at 16 + 8 = 24.
	size_t pos = NLMSG_ALIGN(NLMSG_LENGTH(fixed));
	auto *base = reinterpret_cast<unsigned char *>(h);
	while (pos + sizeof(rtattr) <= h->nlmsg_len) {
		rtattr rta;
		std::memcpy(&rta, base + pos, sizeof rta);
		EXPECT_GE(rta.rta_len, sizeof rta);
		// EXPECT does not end the walk, so this must: a length of 0 would never move pos forward
		// and the loop would not finish.
		if (rta.rta_len < sizeof rta)
			break;
		uint32_t value = 0;
		// Shorter data leaves the value at 0. Longer data, such as a label, gives only its first
		// four bytes.
		if (rta.rta_len - sizeof rta >= 4)
			std::memcpy(&value, base + pos + sizeof rta, 4);
		out.emplace(rta.rta_type, value);
		pos += RTA_ALIGN(rta.rta_len);
	}
	// The walk has to end exactly at the message length. A length that leaves out the padding of
	// the last attribute, or counts bytes behind it, shows up here.
	EXPECT_EQ(pos, h->nlmsg_len);
	return out;
}

// Walks the message as attributes() does but keeps the order on the wire, which the multimap loses
// by sorting on the type. A broken length only ends the walk, and the shorter list then fails the
// caller's comparison.
std::vector<int> attribute_order(nlmsghdr *h, size_t fixed)
{
	std::vector<int> order;
	size_t pos = NLMSG_ALIGN(NLMSG_LENGTH(fixed));
	auto *base = reinterpret_cast<unsigned char *>(h);
	while (pos + sizeof(rtattr) <= h->nlmsg_len) {
		rtattr rta;
		std::memcpy(&rta, base + pos, sizeof rta);
		if (rta.rta_len < sizeof rta)
			break;
		order.push_back(rta.rta_type);
		pos += RTA_ALIGN(rta.rta_len);
	}
	return order;
}

} // namespace

TEST(RouteRequest, FieldsAndAttributesForEachKind)
{
	const uint32_t any = 0, host = ip("255.255.255.255");
	// The flags are those of netlink.h: 0x601 is request, create and exclusive, so adding a route
	// that exists fails; 0x101 is request and replace; 0x1 is a plain request. A delete uses scope
	// NOWHERE with protocol and type 0, which the kernel takes as matching any value, so the route
	// need not have been made with the same ones.
	const struct {
		int line;
		const char *what;
		uint32_t dst, mask, gw;
		int metric;
		bool change, del;
		uint16_t type, flags;
		uint8_t dst_len, scope, protocol, rtype;
		std::vector<int> attrs;
	} cases[] = {
		{__LINE__, "default route", any, any, ip("192.168.1.1"), 0, false, false,
		 RTM_NEWROUTE, 0x601, 0, RT_SCOPE_UNIVERSE, RTPROT_BOOT, RTN_UNICAST,
		 {RTA_DST, RTA_GATEWAY, RTA_OIF, RTA_PRIORITY}},
		// A host route through a router goes through it, like any other.
		{__LINE__, "host route via a router", ip("10.4.4.4"), host, ip("192.168.1.1"), 3, false,
		 false, RTM_NEWROUTE, 0x601, 32, RT_SCOPE_UNIVERSE, RTPROT_BOOT, RTN_UNICAST,
		 {RTA_DST, RTA_GATEWAY, RTA_OIF, RTA_PRIORITY}},
		{__LINE__, "host route changed", ip("10.4.4.4"), host, ip("192.168.1.1"), 3, true, false,
		 RTM_NEWROUTE, 0x101, 32, RT_SCOPE_UNIVERSE, RTPROT_BOOT, RTN_UNICAST,
		 {RTA_DST, RTA_GATEWAY, RTA_OIF, RTA_PRIORITY}},
		{__LINE__, "host route deleted", ip("10.4.4.4"), host, ip("192.168.1.1"), 3, false, true,
		 RTM_DELROUTE, 0x1, 32, RT_SCOPE_NOWHERE, 0, 0,
		 {RTA_DST, RTA_GATEWAY, RTA_OIF, RTA_PRIORITY}},
		// On the link: no router, or the destination its own router.
		{__LINE__, "host route without router", ip("10.4.4.4"), host, 0, 3, false, false,
		 RTM_NEWROUTE, 0x601, 32, RT_SCOPE_LINK, RTPROT_BOOT, RTN_UNICAST,
		 {RTA_DST, RTA_OIF, RTA_PRIORITY}},
		{__LINE__, "on-link host route deleted", ip("10.4.4.4"), host, 0, 3, false, true,
		 RTM_DELROUTE, 0x1, 32, RT_SCOPE_NOWHERE, 0, 0, {RTA_DST, RTA_OIF, RTA_PRIORITY}},
		{__LINE__, "host route to its own router", ip("10.4.4.4"), host, ip("10.4.4.4"), 3, false,
		 false, RTM_NEWROUTE, 0x601, 32, RT_SCOPE_LINK, RTPROT_BOOT, RTN_UNICAST,
		 {RTA_DST, RTA_OIF, RTA_PRIORITY}},
		{__LINE__, "subnet without gateway", ip("192.168.1.0"), ip("255.255.255.0"), 0, 0,
		 false, false, RTM_NEWROUTE, 0x601, 24, RT_SCOPE_LINK, RTPROT_BOOT, RTN_UNICAST,
		 {RTA_DST, RTA_GATEWAY, RTA_OIF, RTA_PRIORITY}},
		{__LINE__, "gateway equal to destination", ip("10.1.0.0"), ip("255.255.0.0"),
		 ip("10.1.0.0"), 5, false, false, RTM_NEWROUTE, 0x601, 16, RT_SCOPE_LINK,
		 RTPROT_BOOT, RTN_UNICAST, {RTA_DST, RTA_OIF, RTA_PRIORITY}},
		{__LINE__, "change", ip("10.5.0.0"), ip("255.255.0.0"), ip("192.168.1.2"), 9, true,
		 false, RTM_NEWROUTE, 0x101, 16, RT_SCOPE_UNIVERSE, RTPROT_BOOT, RTN_UNICAST,
		 {RTA_DST, RTA_GATEWAY, RTA_OIF, RTA_PRIORITY}},
		{__LINE__, "delete", any, any, ip("192.168.1.1"), 0, false, true, RTM_DELROUTE, 0x1, 0,
		 RT_SCOPE_NOWHERE, 0, 0, {RTA_DST, RTA_GATEWAY, RTA_OIF, RTA_PRIORITY}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		SCOPED_TRACE(c.what);
		RouteRequest request;
		// Dirty on purpose: the zeros checked behind the message at the end of the loop can then
		// come only from the builder.
		std::memset(request.bytes, 0x5a, sizeof request.bytes);
		ASSERT_TRUE(build_route_request(request, 7, c.dst, c.mask, c.gw, c.metric, c.change,
						c.del));
		nlmsghdr *h = request.header();
		EXPECT_EQ(h->nlmsg_type, c.type);
		EXPECT_EQ(h->nlmsg_flags, c.flags);
		EXPECT_EQ(h->nlmsg_seq, 0u);
		EXPECT_EQ(h->nlmsg_pid, 0u);
		auto *rt = static_cast<rtmsg *>(NLMSG_DATA(h));
		EXPECT_EQ(rt->rtm_family, AF_INET);
		EXPECT_EQ(rt->rtm_table, RT_TABLE_MAIN);
		EXPECT_EQ(rt->rtm_dst_len, c.dst_len);
		EXPECT_EQ(rt->rtm_src_len, 0);
		EXPECT_EQ(rt->rtm_tos, 0);
		EXPECT_EQ(rt->rtm_scope, c.scope);
		EXPECT_EQ(rt->rtm_protocol, c.protocol);
		EXPECT_EQ(rt->rtm_type, c.rtype);
		EXPECT_EQ(rt->rtm_flags, 0u);
		EXPECT_EQ(attribute_order(h, sizeof(rtmsg)), c.attrs);
		auto attrs = attributes(h, sizeof(rtmsg));
		EXPECT_EQ(attrs.find(RTA_DST)->second, c.dst);
		// The gateway is left out when it equals the destination, and for a host route without a
		// router. A subnet route without one still carries the attribute, with the value 0, and
		// has link scope all the same.
		if (attrs.count(RTA_GATEWAY)) {
			EXPECT_EQ(attrs.find(RTA_GATEWAY)->second, c.gw);
		}
		EXPECT_EQ(attrs.find(RTA_OIF)->second, 7u);
		EXPECT_EQ(attrs.find(RTA_PRIORITY)->second, uint32_t(c.metric));
		// 16 bytes of netlink header and 12 of rtmsg make 28, and each attribute takes 4 + 4
		// bytes: 60 in total with a gateway, 52 without.
		EXPECT_EQ(h->nlmsg_len, 28u + 8u * c.attrs.size());
		// The block starts zero-filled: nothing of the old bytes survives.
		for (size_t i = h->nlmsg_len; i < sizeof request.bytes; i++)
			ASSERT_EQ(request.bytes[i], 0) << i;
	}
}

TEST(AddressRequest, AddCarriesLabelLocalAndBroadcast)
{
	AddressRequest request;
	ASSERT_TRUE(build_address_request(request, "eth0:1", 3, ip("10.2.0.1"),
					  ip("255.255.255.0"), ip("10.2.0.255"), false));
	nlmsghdr *h = request.header();
	EXPECT_EQ(h->nlmsg_type, RTM_NEWADDR);
	EXPECT_EQ(h->nlmsg_flags, NLM_F_REQUEST | NLM_F_CREATE);
	auto *ifa = static_cast<ifaddrmsg *>(NLMSG_DATA(h));
	EXPECT_EQ(ifa->ifa_family, AF_INET);
	EXPECT_EQ(ifa->ifa_prefixlen, 24);
	EXPECT_EQ(ifa->ifa_flags, 0);
	EXPECT_EQ(ifa->ifa_scope, 0);
	EXPECT_EQ(ifa->ifa_index, 3u);
	EXPECT_EQ(attribute_order(h, sizeof(ifaddrmsg)),
		  (std::vector<int>{IFA_LABEL, IFA_LOCAL, IFA_BROADCAST}));
	// Label "eth0:1" with its NUL: 4 + 7 bytes, padded to 12.
	auto *label = reinterpret_cast<rtattr *>(request.bytes + 24);
	// rta_len holds the unpadded size; the padding byte is counted only in nlmsg_len, which is why
	// the sum at the end of this test uses 12 for the label.
	EXPECT_EQ(label->rta_len, 11);
	EXPECT_STREQ(static_cast<const char *>(RTA_DATA(label)), "eth0:1");
	auto attrs = attributes(h, sizeof(ifaddrmsg));
	EXPECT_EQ(attrs.find(IFA_LOCAL)->second, ip("10.2.0.1"));
	EXPECT_EQ(attrs.find(IFA_BROADCAST)->second, ip("10.2.0.255"));
	EXPECT_EQ(h->nlmsg_len, 24u + 12u + 8u + 8u);
}

TEST(AddressRequest, DeleteHasNoBroadcast)
{
	AddressRequest request;
	ASSERT_TRUE(build_address_request(request, "eth0", 3, ip("10.2.0.1"), ip("255.255.0.0"),
					  0, true));
	nlmsghdr *h = request.header();
	EXPECT_EQ(h->nlmsg_type, RTM_DELADDR);
	// A delete must not carry the create flag that the add has.
	EXPECT_EQ(h->nlmsg_flags, NLM_F_REQUEST);
	EXPECT_EQ(static_cast<ifaddrmsg *>(NLMSG_DATA(h))->ifa_prefixlen, 16);
	EXPECT_EQ(attribute_order(h, sizeof(ifaddrmsg)), (std::vector<int>{IFA_LABEL, IFA_LOCAL}));
	// The label is required even for a delete; without a name no request is built.
	EXPECT_FALSE(build_address_request(request, nullptr, 3, 0, 0, 0, true));
}

TEST_F(Logged, AttributesStopAtTheBound)
{
	// An attribute starts at the aligned message length, takes its 4-byte header plus data rounded
	// up to 4, and may end exactly on the bound. From 25 it starts at 28 and ends at 28 + 8 = 36,
	// so 36 fits and 35 does not. In the last row the bound would allow the size, but 70004 does
	// not fit the 16-bit rta_len, so that needs a check of its own.
	const struct {
		int line;
		uint32_t start_len;
		unsigned int bound;
		size_t data_len;
		int result;
		uint32_t end_len;
	} cases[] = {
		{__LINE__, 24, 32, 4, 0, 32},	 // exactly fills the bound
		{__LINE__, 24, 31, 4, -1, 24},	 // one byte short
		{__LINE__, 24, 32, 1, 0, 32},	 // 5 bytes padded to 8
		{__LINE__, 24, 32, 5, -1, 24},	 // 9 bytes padded to 12
		{__LINE__, 25, 36, 4, 0, 36},	 // starts at the aligned length 28
		{__LINE__, 25, 35, 4, -1, 25},
		{__LINE__, 24, 28, 0, 0, 28},	 // an empty attribute is its header
		{__LINE__, 24, 100000, 70000, -1, 24}, // cannot be described in rta_len
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		RouteRequest request;
		request.header()->nlmsg_len = c.start_len;
		std::vector<unsigned char> data(c.data_len, 0xa5);
		int result = 0;
		std::string out = console_of([&] {
			result = add_attr_l(request.header(), c.bound, RTA_DST, data.data(), data.size());
		});
		EXPECT_EQ(result, c.result);
		// After a refusal the length is unchanged, so the message still ends behind its last
		// complete attribute.
		EXPECT_EQ(request.header()->nlmsg_len, c.end_len);
		if (c.result == -1) {
			// This line ends in two newlines, while the netlink errors further down end in one.
			// The comparison is exact, so a change to either shows.
			EXPECT_EQ(out, "err, add_attr_l: message exceeded bound of " +
					       std::to_string(c.bound) + "\n\n");
		} else {
			EXPECT_EQ(out, "");
		}
	}

	RouteRequest request;
	request.header()->nlmsg_len = 24;
	EXPECT_EQ(add_attr_32(request.header(), 32, RTA_OIF, 0x01020304), 0);
	EXPECT_EQ(request.header()->nlmsg_len, 32u);
	auto *rta = reinterpret_cast<rtattr *>(request.bytes + 24);
	EXPECT_EQ(rta->rta_len, 8);
	EXPECT_EQ(rta->rta_type, RTA_OIF);
	EXPECT_EQ(*static_cast<uint32_t *>(RTA_DATA(rta)), 0x01020304u);
	std::string out = console_of([&] {
		// The message is now 32 bytes long and another attribute would end at 40, one byte past
		// the bound of 39.
		EXPECT_EQ(add_attr_32(request.header(), 39, RTA_OIF, 1), -1);
	});
	// The expected text spells the name add_attr32, unlike the function, so a search for this line
	// in a log has to use that form.
	EXPECT_EQ(out, "err, add_attr32: message exceeded bound of 39\n\n");
	EXPECT_EQ(request.header()->nlmsg_len, 32u);
}

TEST_F(Logged, RouteLinesInTheirThreeWordings)
{
	const struct {
		int line;
		const char *dst, *mask, *gw;
		int metric;
		bool change, del;
		const char *text;
	} cases[] = {
		{__LINE__, "0.0.0.0", "0.0.0.0", "192.168.1.1", 0, false, false,
		 "adding default route via 192.168.1.1 metric 0"},
		{__LINE__, "192.168.1.0", "255.255.255.0", "0.0.0.0", 0, false, false,
		 "adding route to 192.168.1.0/24 metric 0"},
		{__LINE__, "10.1.0.0", "255.255.0.0", "10.1.0.0", 4, true, false,
		 "changing route to 10.1.0.0/16 metric 4"},
		{__LINE__, "10.4.4.4", "255.255.255.255", "192.168.1.1", 3, false, true,
		 "removing route to 10.4.4.4/32 via 192.168.1.1 metric 3"},
		{__LINE__, "0.0.0.0", "0.0.0.0", "0.0.0.0", -1, false, true,
		 "removing route to 0.0.0.0/0 metric -1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		std::string out = console_of([&] {
			log_route(ip(c.dst), ip(c.mask), ip(c.gw), c.metric, c.change, c.del);
		});
		EXPECT_EQ(out, std::string("info, ") + c.text + "\n");
	}
}

namespace {

// One netlink message for wire() to lay out. `len` is what the header claims and may be wrong on
// purpose; `code` follows the kernel's convention of 0 for an acknowledgement and a negative errno
// for a failure.
struct Message {
	uint32_t len;
	uint16_t type;
	uint32_t seq;
	uint32_t pid;
	int code; // the error field when the message has room for it
};

// Messages laid out as the kernel sends them, each padded to 4 bytes.
std::vector<unsigned char> wire(std::initializer_list<Message> messages)
{
	std::vector<unsigned char> out;
	for (const auto &m : messages) {
		size_t at = out.size();
		// A full header is reserved even when len claims less, so the copy of the header below
		// stays inside the vector. Lengths of 8, 17 and 35 take 16, 20 and 36 bytes, and what is
		// not copied over stays zero.
		out.resize(at + NLMSG_ALIGN(std::max<uint32_t>(m.len, sizeof(nlmsghdr))));
		nlmsghdr h{};
		h.nlmsg_len = m.len;
		h.nlmsg_type = m.type;
		h.nlmsg_seq = m.seq;
		h.nlmsg_pid = m.pid;
		std::memcpy(out.data() + at, &h, sizeof h);
		if (m.len >= sizeof h + sizeof(int))
			std::memcpy(out.data() + at + sizeof h, &m.code, sizeof(int));
	}
	return out;
}

} // namespace

TEST_F(Logged, RepliesAreTakenOnlyFromTheKernelForOurPortAndSequence)
{
	constexpr uint32_t port = 4321, seq = 7;
	constexpr uint16_t err = NLMSG_ERROR;
	const uint32_t full = NLMSG_LENGTH(sizeof(nlmsgerr)); // 36, capped ack
	using V = ReplyVerdict;
	// `more` means nothing here answers our request and the caller has to receive again; `failed`
	// carries a positive errno, the kernel's code with its sign turned. Sender 0 is the kernel.
	// EEXIST is returned without a log line, unlike ENODEV, so the caller can decide whether an
	// existing entry matters. A message for another port or sequence is stepped over, and the
	// search goes on in the same data.
	const struct {
		int line;
		const char *what;
		std::vector<unsigned char> data;
		size_t size; // 0: the whole vector
		bool truncated;
		uint32_t sender;
		V::Kind kind;
		int error;
		std::string logged;
	} cases[] = {
		{__LINE__, "acknowledgement", wire({{full, err, seq, port, 0}}), 0, false, 0, V::ack, 0, ""},
		{__LINE__, "from another sender", wire({{full, err, seq, port, 0}}), 0, false, 99,
		 V::more, 0, ""},
		{__LINE__, "for another port", wire({{full, err, seq, 1234, 0}}), 0, false, 0, V::more, 0,
		 ""},
		{__LINE__, "for an earlier request", wire({{full, err, seq - 1, port, 0}}), 0, false, 0,
		 V::more, 0, ""},
		{__LINE__, "stale answer, then ours",
		 wire({{full, err, seq - 1, port, -ENODEV}, {full, err, seq, port, 0}}), 0, false, 0,
		 V::ack, 0, ""},
		{__LINE__, "already there", wire({{full, err, seq, port, -EEXIST}}), 0, false, 0,
		 V::failed, EEXIST, ""},
		{__LINE__, "refused", wire({{full, err, seq, port, -ENODEV}}), 0, false, 0, V::failed,
		 ENODEV, "err, netlink: No such device\n"},
		{__LINE__, "not an error message", wire({{full, NLMSG_DONE, seq, port, 0}}), 0, false, 0,
		 V::failed, EPROTO, "err, netlink: unexpected reply 3\n"},
		{__LINE__, "error without its body", wire({{16, err, seq, port, 0}}), 0, false, 0,
		 V::failed, EPROTO, "err, netlink: error truncated\n"},
		{__LINE__, "error one byte short", wire({{35, err, seq, port, 0}}), 0, false, 0, V::failed,
		 EPROTO, "err, netlink: error truncated\n"},
		{__LINE__, "length below a header", wire({{8, err, seq, port, 0}}), 0, false, 0,
		 V::failed, EPROTO, "err, netlink: malformed message\n"},
		{__LINE__, "length past the data", wire({{full, err, seq, port, 0}}), 30, false, 0,
		 V::failed, EPROTO, "err, netlink: malformed message\n"},
		{__LINE__, "cut by the receive", wire({{full, err, seq, port, 0}}), 30, true, 0,
		 V::failed, EPROTO, "err, netlink: truncated message\n"},
		{__LINE__, "less than a header", wire({{full, err, seq, port, 0}}), 10, false, 0,
		 V::more, 0, ""},
		{__LINE__, "unpadded last message", wire({{18, NLMSG_NOOP, seq, 1, 0}}), 18, false, 0,
		 V::more, 0, ""},
		{__LINE__, "odd length, then ours",
		 wire({{17, NLMSG_NOOP, seq, 1, 0}, {full, err, seq, port, 0}}), 0, false, 0, V::ack, 0,
		 ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		SCOPED_TRACE(c.what);
		// A smaller size plays a short receive. With 30 of 36 bytes the header claims more than is
		// there, which is malformed, or truncated if the receive said so. With 18 bytes the
		// aligned step to 20 passes the end of the data, and the walk must stop there instead of
		// reading on.
		const size_t size = c.size ? c.size : c.data.size();
		// Stops a table row from claiming more bytes than its vector holds, which would make
		// judge_replies read outside it.
		ASSERT_LE(size, c.data.size());
		ReplyVerdict verdict{};
		std::string out = console_of([&] {
			verdict = judge_replies(c.data.data(), size, c.truncated, c.sender, port, seq);
		});
		EXPECT_EQ(verdict.kind, c.kind);
		EXPECT_EQ(verdict.error, c.error);
		EXPECT_EQ(out, c.logged);
	}
}

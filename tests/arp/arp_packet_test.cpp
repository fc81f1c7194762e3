// SPDX-License-Identifier: MIT
// The pure parts of conflict detection: the bytes of probes and claims for
// each hardware type, the rule that turns a received packet into a conflict,
// and the mapping from a random draw to a link-local candidate.
#include "arp/arp.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <set>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

interface_info make_iface(uint16_t family, uint32_t hwlen)
{
	interface_info iface{};
	std::strcpy(iface.name, "test0");
	iface.family = family;
	iface.hwlen = hwlen;
	for (uint32_t i = 0; i < hwlen; ++i)
		iface.hwaddr[i] = uint8_t(0x10 + i);
	iface.arpable = true;
	iface.fd = -1;
	iface.listen_fd = -1;
	return iface;
}

uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

Bytes hw(const interface_info &iface) { return Bytes(iface.hwaddr, iface.hwaddr + iface.hwlen); }

void append(Bytes &b, const Bytes &more) { b.insert(b.end(), more.begin(), more.end()); }
void append_ip(Bytes &b, uint32_t address)
{
	auto *p = reinterpret_cast<const uint8_t *>(&address);
	b.insert(b.end(), p, p + 4);
}

// An ARP packet as a peer would put it on the wire.
Bytes arp_bytes(uint16_t htype, uint16_t ptype, uint8_t hlen, uint8_t plen, uint16_t op,
		const Bytes &sha, uint32_t spa, const Bytes &tha, uint32_t tpa)
{
	Bytes b = {uint8_t(htype >> 8), uint8_t(htype), uint8_t(ptype >> 8), uint8_t(ptype),
		   hlen, plen, uint8_t(op >> 8), uint8_t(op)};
	append(b, sha);
	append_ip(b, spa);
	append(b, tha);
	append_ip(b, tpa);
	return b;
}

TEST(ArpPacket, ProbeAndClaimBytesForEveryHardwareType)
{
	const uint32_t address = ip("192.0.2.7");
	struct Case {
		int line;
		uint16_t family;
		uint32_t hwlen;
	} cases[] = {
		{__LINE__, 1, 6},   // Ethernet: 28 bytes
		{__LINE__, 6, 6},   // Token Ring
		{__LINE__, 24, 8},  // FireWire: 32 bytes
		{__LINE__, 32, 20}, // InfiniBand: 56 bytes
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		const interface_info iface = make_iface(c.family, c.hwlen);
		const Bytes zero(c.hwlen, 0);

		std::array<uint8_t, varnel::arp::max_packet_length> out;
		out.fill(0xEE);
		size_t n = varnel::arp::build_packet(iface, 1, INADDR_ANY, nullptr, address, out);
		EXPECT_EQ(n, 16 + 2 * c.hwlen);
		Bytes probe = arp_bytes(c.family, 0x0800, uint8_t(c.hwlen), 4, 1, hw(iface), 0, zero,
					address);
		EXPECT_EQ(Bytes(out.begin(), out.begin() + n), probe);

		n = varnel::arp::build_packet(iface, 1, address, iface.hwaddr, address, out);
		Bytes claim = arp_bytes(c.family, 0x0800, uint8_t(c.hwlen), 4, 1, hw(iface), address,
					hw(iface), address);
		EXPECT_EQ(Bytes(out.begin(), out.begin() + n), claim);
	}
}

TEST(ArpPacket, RefusesBufferTooSmallOrBadHardwareLength)
{
	interface_info iface = make_iface(1, 6);
	std::array<uint8_t, 27> small;
	EXPECT_EQ(varnel::arp::build_packet(iface, 1, 0, nullptr, 0, small), 0u);
	std::array<uint8_t, 28> exact;
	EXPECT_EQ(varnel::arp::build_packet(iface, 1, 0, nullptr, 0, exact), 28u);
	iface.hwlen = VARNEL_HWADDR_LEN + 1;
	std::array<uint8_t, 128> big;
	EXPECT_EQ(varnel::arp::build_packet(iface, 1, 0, nullptr, 0, big), 0u);
}

TEST(ArpConflict, OnlyAForeignReplyForTheAddressIsAConflict)
{
	const interface_info iface = make_iface(1, 6);
	const uint32_t address = ip("192.0.2.7");
	const Bytes own = hw(iface);
	const Bytes foreign = {0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee};
	const Bytes zero(6, 0);
	const Bytes reply = arp_bytes(1, 0x0800, 6, 4, 2, foreign, address, own, 0);
	Bytes own_prefix_longer = own; // our six bytes and two more: another host
	own_prefix_longer.insert(own_prefix_longer.end(), {0x01, 0x02});

	struct Case {
		int line;
		Bytes packet;
		bool conflict;
	} cases[] = {
		{__LINE__, reply, true},
		// A reply from a FireWire peer may be for us too.
		{__LINE__, arp_bytes(24, 0x0800, 6, 4, 2, foreign, address, own, 0), true},
		// Its hardware address is ours in its first bytes but longer.
		{__LINE__, arp_bytes(1, 0x0800, 8, 4, 2, own_prefix_longer, address, Bytes(8, 0), 0),
		 true},
		// Our own reply (a loop or an echoing switch).
		{__LINE__, arp_bytes(1, 0x0800, 6, 4, 2, own, address, zero, 0), false},
		// Another host probing for the same address, or asking for it.
		{__LINE__, arp_bytes(1, 0x0800, 6, 4, 1, foreign, 0, zero, address), false},
		{__LINE__, arp_bytes(1, 0x0800, 6, 4, 1, foreign, address, zero, address), false},
		// A reply about some other address.
		{__LINE__, arp_bytes(1, 0x0800, 6, 4, 2, foreign, ip("192.0.2.8"), own, 0), false},
		// A reply that names our address only as its target.
		{__LINE__, arp_bytes(1, 0x0800, 6, 4, 2, foreign, ip("192.0.2.8"), own, address),
		 false},
		// Not IPv4, or an IPv4 address that is not 4 bytes long.
		{__LINE__, arp_bytes(1, 0x86dd, 6, 4, 2, foreign, address, own, 0), false},
		{__LINE__, arp_bytes(1, 0x0800, 6, 16, 2, foreign, address, own, 0), false},
		// 12 + 2 x hlen bytes are required: 24 for Ethernet.
		{__LINE__, Bytes(reply.begin(), reply.begin() + 24), true},
		{__LINE__, Bytes(reply.begin(), reply.begin() + 23), false},
		{__LINE__, Bytes(reply.begin(), reply.begin() + 7), false},
		{__LINE__, Bytes(), false},
		// A hardware length that runs past the packet.
		{__LINE__, arp_bytes(1, 0x0800, 200, 4, 2, foreign, address, own, 0), false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		varnel::arp::Sender sender;
		EXPECT_EQ(varnel::arp::is_conflict(iface, address, c.packet, &sender), c.conflict);
		if (c.conflict) {
			EXPECT_EQ(sender.ip, address);
			ASSERT_NE(sender.hw, nullptr);
			EXPECT_EQ(sender.hwlen, size_t(c.packet[4]));
			EXPECT_EQ(Bytes(sender.hw, sender.hw + sender.hwlen),
				  Bytes(c.packet.begin() + 8, c.packet.begin() + 8 + c.packet[4]));
		}
	}
}

std::string dotted(uint32_t address)
{
	char text[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &address, text, sizeof text);
	return text;
}

TEST(Ipv4llCandidate, DrawMapsIntoTheUsableRange)
{
	struct Case {
		int line;
		long draw;
		const char *address;
	} cases[] = {
		{__LINE__, 0, "169.254.1.0"},
		{__LINE__, 1, "169.254.1.1"},
		{__LINE__, 255, "169.254.1.255"},
		{__LINE__, 256, "169.254.2.0"},
		{__LINE__, 64767, "169.254.253.255"},
		{__LINE__, 64768, "169.254.1.0"},
		{__LINE__, 64769, "169.254.1.1"},
		{__LINE__, -1, "169.254.1.1"}, // the magnitude of the draw counts
		{__LINE__, -64767, "169.254.253.255"},
		// The largest value of random(): 2^31 - 1 = 33156 * 64768 + 35839.
		{__LINE__, 2147483647L, "169.254.140.255"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_EQ(dotted(varnel::ipv4ll::candidate_address(c.draw)), c.address);
	}
	// No undefined negation at the far end of long.
	const uint32_t low = ntohl(varnel::ipv4ll::candidate_address(LONG_MIN)) & 0xFFFF;
	EXPECT_GE(low, 0x100u);
	EXPECT_LE(low, 0xFDFFu);
}

TEST(Ipv4llCandidate, EveryDrawOfOnePeriodGivesADistinctAddressInRange)
{
	std::set<uint32_t> seen;
	for (long draw = 0; draw < 64768; ++draw) {
		const uint32_t a = ntohl(varnel::ipv4ll::candidate_address(draw));
		ASSERT_EQ(a & 0xFFFF0000u, 0xA9FE0000u) << draw;
		ASSERT_GE(a & 0xFFFF, 0x0100u) << draw;
		ASSERT_LE(a & 0xFFFF, 0xFDFFu) << draw;
		seen.insert(a);
	}
	EXPECT_EQ(seen.size(), 64768u);
}

} // namespace

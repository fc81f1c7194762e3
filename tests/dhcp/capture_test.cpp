// SPDX-License-Identifier: MIT
// The realistic replies of the fuzz seed corpus (built and annotated by
// fuzz/make-corpus) read back through the real receive checks and parser:
// the corpus is what a server sends, and the parser makes of it what a
// user expects to see configured.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "dhcp/dhcp.hpp"
#include "tests/dhcp/bytes.hpp"

using namespace dhcp_test;

namespace {

std::vector<uint8_t> seed(const std::string &harness, const std::string &name)
{
	std::ifstream in(std::string(VARNEL_SOURCE_DIR) + "/fuzz/corpus/" + harness + "/seed-" + name,
			 std::ios::binary);
	EXPECT_TRUE(in.good()) << harness << "/" << name;
	return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string route_text(const route_list *list)
{
	std::string s;
	for (const route_entry *e = list ? list->head : nullptr; e; e = e->next)
		s += ntoa(e->destination) + "/" + std::to_string(inet_ntocidr(e->netmask)) + ">" +
		     ntoa(e->gateway) + " ";
	return s;
}

} // namespace

TEST(Capture, AckWithRoutesDnsAndSearchList)
{
	auto bytes = seed("parse_dhcpmessage", "ack-routes-dns-search");
	dhcpmessage m;
	std::memset(&m, 0, sizeof m);
	ASSERT_LE(bytes.size(), sizeof m);
	std::memcpy(&m, bytes.data(), bytes.size());
	dhcp_lease l;
	std::memset(&l, 0, sizeof l);
	ASSERT_EQ(parse_dhcpmessage(&l, &m), DHCP_ACK);
	EXPECT_EQ(ntoa(l.address), "192.0.2.10");
	EXPECT_EQ(ntoa(l.serveraddress), "192.0.2.1");
	EXPECT_EQ(ntoa(l.netmask), "255.255.255.0");
	EXPECT_EQ(ntoa(l.broadcast), "192.0.2.255");
	EXPECT_EQ(l.leasetime, 3600u);
	EXPECT_EQ(l.renewaltime, 1800u);
	EXPECT_EQ(l.rebindtime, 3150u);
	EXPECT_EQ(l.mtu, 1500);
	EXPECT_STREQ(l.dnsdomain, "lab.example.org");
	EXPECT_STREQ(l.dnssearch, "lab.example.org example.org corp.example.org");
	// Option 121 is there, so the router of option 3 is not a route.
	EXPECT_EQ(route_text(l.routes), "198.51.100.0/24>192.0.2.254 0.0.0.0/0>192.0.2.1 ");
	ASSERT_NE(l.dnsservers, nullptr);
	ASSERT_NE(l.dnsservers->head, nullptr);
	EXPECT_EQ(ntoa(l.dnsservers->head->address), "192.0.2.53");
	free_dhcp(&l);
}

TEST(Capture, FramedAckPassesTheReceiveChecks)
{
	// The seed's first byte is the fuzz harness's repair mode (0: none).
	auto bytes = seed("frame", "ack-checksummed");
	ASSERT_GT(bytes.size(), 29u);
	std::vector<uint8_t> frame(bytes.begin() + 1, bytes.end());
	EXPECT_EQ(valid_dhcp_packet(frame.data()), 0);

	auto bad = seed("frame", "ack-bad-udp-checksum");
	std::vector<uint8_t> bad_frame(bad.begin() + 1, bad.end());
	testing::internal::CaptureStderr();
	EXPECT_EQ(valid_dhcp_packet(bad_frame.data()), -1);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("bad UDP checksum, ignoring"), std::string::npos);
}

TEST(Capture, OfferAsDnsmasqSendsIt)
{
	auto bytes = seed("parse_dhcpmessage", "offer");
	dhcpmessage m;
	std::memset(&m, 0, sizeof m);
	std::memcpy(&m, bytes.data(), bytes.size());
	dhcp_lease l;
	std::memset(&l, 0, sizeof l);
	ASSERT_EQ(parse_dhcpmessage(&l, &m), DHCP_OFFER);
	EXPECT_EQ(route_text(l.routes), "0.0.0.0/0>192.0.2.1 ");
	EXPECT_EQ(l.dnssearch, nullptr);
	free_dhcp(&l);
}

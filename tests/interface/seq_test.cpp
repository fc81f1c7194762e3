// SPDX-License-Identifier: MIT
// The netlink sequence counter is process-wide: this binary makes no other
// request, so its first request carries 1 and every later one the next
// number, whatever the operation and the interface.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <net/if.h>

#include <varnel.h>

#include "interface/interface.hpp"
#include "tests/support/sandbox.hpp"

using namespace varnel::interface;
using varnel_test::sh;

namespace {

uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

int seq_of_request(nlmsghdr *request, void *argument)
{
	*static_cast<uint32_t *>(argument) = request->nlmsg_seq;
	return 0;
}

} // namespace

TEST(NetlinkSequence, CountsOneTwoThreeAcrossCallsAndInterfaces)
{
	VARNEL_REQUIRE_SANDBOX();
	ASSERT_EQ(sh("ip link add v0 type veth peer name v1 && ip link set v0 up"), 0);
	ASSERT_EQ(netlink_seq(), 0u);

	EXPECT_EQ(add_address("v0", ip("10.10.0.1"), ip("255.255.255.0"), ip("10.10.0.255")), 0);
	EXPECT_EQ(netlink_seq(), 1u);
	EXPECT_EQ(add_route("v0", ip("10.11.0.0"), ip("255.255.0.0"), ip("10.10.0.2"), 1), 0);
	EXPECT_EQ(netlink_seq(), 2u);
	// A refused request still used its number.
	EXPECT_EQ(add_address("v1", ip("10.12.0.1"), ip("255.255.255.0"), 0), 0);
	EXPECT_EQ(add_address("v1", ip("10.12.0.1"), ip("255.255.255.0"), 0), -1);
	EXPECT_EQ(errno, EEXIST);
	EXPECT_EQ(netlink_seq(), 4u);
	// A request that never reaches the kernel takes no number.
	EXPECT_EQ(del_address("nosuch0", ip("10.12.0.1"), ip("255.255.255.0")), -1);
	EXPECT_EQ(netlink_seq(), 4u);

	// The number is the one on the wire.
	RouteRequest request;
	build_route_request(request, if_nametoindex("v0"), ip("10.11.0.0"), ip("255.255.0.0"),
			    ip("10.10.0.2"), 1, false, true);
	uint32_t seen = 0;
	EXPECT_EQ(send_netlink(request.header(), seq_of_request, &seen), 0);
	EXPECT_EQ(seen, 5u);
	EXPECT_EQ(flush_addresses("v0"), 0);
	EXPECT_EQ(netlink_seq(), 6u);
}

// SPDX-License-Identifier: MIT
// The link watch against a real kernel, in the test sandbox: a veth pair
// whose far end goes down and up, a neighbour link whose changes must not
// reach us, and the deletion of the watched link. Every wait is on the
// socket, with a deadline only for failure.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

#include "interface/link_watch.hpp"
#include "tests/support/sandbox.hpp"

using namespace varnel::interface;
using varnel_test::sh;

namespace {

constexpr int deadline_ms = 10000;

class LinkWatchKernel : public ::testing::Test {
protected:
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		ASSERT_EQ(sh("ip link add w0 type veth peer name w1 && ip link set w1 up && "
			     "ip link set w0 up"),
			  0);
		index_ = static_cast<int>(if_nametoindex("w0"));
		ASSERT_GT(index_, 0);
		ASSERT_TRUE(watch_.open(index_));
	}
	void TearDown() override
	{
		if (varnel_test::sandboxed())
			sh("ip link del w0 2>/dev/null; ip link del d0 2>/dev/null");
	}

	// Reads until the carrier is `want` (and deletion as asked); false when
	// the deadline passes first.
	bool wait_for(Carrier want, bool deleted = false)
	{
		auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
		while (std::chrono::steady_clock::now() < end) {
			pollfd entry{watch_.fd(), POLLIN, 0};
			if (::poll(&entry, 1, 500) < 0 && errno != EINTR)
				return false;
			LinkNews news = watch_.read();
			if (news.carrier == want && news.deleted == deleted)
				return true;
		}
		return false;
	}

	int index_ = 0;
	LinkWatch watch_;
};

} // namespace

TEST_F(LinkWatchKernel, ReportsTheStateAtOpenThenThePeerGoingDownAndUp)
{
	EXPECT_TRUE(wait_for(Carrier::up));
	ASSERT_EQ(sh("ip link set w1 down"), 0);
	EXPECT_TRUE(wait_for(Carrier::down));
	ASSERT_EQ(sh("ip link set w1 up"), 0);
	EXPECT_TRUE(wait_for(Carrier::up));
}

TEST_F(LinkWatchKernel, OurOwnLinkTakenDownIsNoCarrier)
{
	EXPECT_TRUE(wait_for(Carrier::up));
	ASSERT_EQ(sh("ip link set w0 down"), 0);
	EXPECT_TRUE(wait_for(Carrier::down));
}

TEST_F(LinkWatchKernel, ANeighboursChangesNeverReachTheSocket)
{
	EXPECT_TRUE(wait_for(Carrier::up));
	ASSERT_EQ(sh("ip link add d0 type veth peer name d1 && ip link set d1 up && ip link set d0 up && ip link set d0 mtu 1400 && "
		     "ip link set d0 down && ip link set w0 mtu 1400"),
		  0);
	// Whatever the socket holds now is about w0 (the MTU change), however
	// many messages the neighbour caused before it.
	std::vector<int> indexes;
	auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
	alignas(nlmsghdr) static uint8_t buffer[16384];
	while (indexes.empty() && std::chrono::steady_clock::now() < end) {
		pollfd entry{watch_.fd(), POLLIN, 0};
		::poll(&entry, 1, 500);
		for (;;) {
			ssize_t got = ::recv(watch_.fd(), buffer, sizeof buffer, MSG_DONTWAIT);
			if (got <= 0)
				break;
			for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, got);
			     h = NLMSG_NEXT(h, got))
				if (h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK)
					indexes.push_back(static_cast<ifinfomsg *>(NLMSG_DATA(h))->ifi_index);
		}
	}
	ASSERT_FALSE(indexes.empty());
	for (int index : indexes)
		EXPECT_EQ(index, index_);
}

TEST_F(LinkWatchKernel, ReportsTheDeletionOfTheLink)
{
	EXPECT_TRUE(wait_for(Carrier::up));
	ASSERT_EQ(sh("ip link del w0"), 0);
	EXPECT_TRUE(wait_for(Carrier::down, true));
}

TEST_F(LinkWatchKernel, AWatchOpenedOnAVanishedIndexSaysDeleted)
{
	ASSERT_EQ(sh("ip link del w0"), 0);
	LinkWatch late;
	ASSERT_TRUE(late.open(index_));
	watch_ = std::move(late);
	EXPECT_TRUE(wait_for(Carrier::down, true));
}

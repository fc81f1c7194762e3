// SPDX-License-Identifier: MIT
// When an unanswered exchange sends again, and when a lease is renewed and
// rebound, on a real veth link inside the test sandbox with a clock that
// moves only when the run waits. A fleet powered on together must not send
// in lockstep: each resend comes 3 s +- 1 s after the last (the endless
// wait's step growing by 3 s to a minute, each +- 1 s), the noise comes from
// random() and nothing else, a foreign frame that wakes the wait does not
// move the resend, and the renewal and rebind timers fire a little early,
// never late, while the lease keeps the server's times.
#include "client/client.hpp"
#include "tests/common/capture.hpp"
#include "tests/engine/memory_transport.hpp"
#include "tests/socket/peer.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <memory>
#include <net/if.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <syslog.h>
#include <vector>

using namespace socket_test;
using namespace varnel::client;

namespace {

constexpr int64_t start_ms = 1'000'000;

// A DHCP-port datagram from the peer that answers nobody's exchange.
Bytes foreign_frame()
{
	FrameSpec spec;
	spec.payload = pattern(300, 0xe0);
	spec.source_port = DHCP_SERVER_PORT;
	spec.destination_port = DHCP_CLIENT_PORT;
	return build_frame(spec);
}

// A clock that moves only when the run polls and finds nothing, and a log of
// the DHCP frames the run put on the link, stamped with the clock. Frames
// are seen on a second packet socket bound to the run's own link for every
// protocol: the kernel hands such a tap each outgoing frame inside the
// sender's sendto, so a frame is
// there by the run's next poll. At wake_at_ms (once) the peer sends a
// foreign frame and the poll that reaches that time returns it.
class LinkClock final : public varnel::Clock {
public:
	LinkClock()
	{
		// Outgoing frames go to taps of every protocol only.
		tap_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
		sockaddr_ll at{};
		at.sll_family = AF_PACKET;
		at.sll_protocol = htons(ETH_P_ALL);
		at.sll_ifindex = static_cast<int>(::if_nametoindex(local_link));
		if (tap_ < 0 || ::bind(tap_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
			ADD_FAILURE() << "no tap on " << local_link;
	}
	~LinkClock()
	{
		if (tap_ >= 0)
			::close(tap_);
	}

	int64_t now_ms() override { return now_; }
	int64_t wall_s() override { return 1'800'000'000 + now_ / 1000; }
	void pause_s(unsigned seconds) override { now_ += int64_t(seconds) * 1000; }
	int poll(struct pollfd *fds, nfds_t n_fds, int timeout_ms) override
	{
		collect();
		if (int ready = ::poll(fds, n_fds, 0); ready != 0)
			return ready;
		if (timeout_ms < 0) {
			ADD_FAILURE() << "a wait without end on the test clock";
			return -1;
		}
		if (wake_at_ms >= 0 && now_ + timeout_ms >= wake_at_ms) {
			now_ = std::max(now_, wake_at_ms);
			wake_at_ms = -1;
			EXPECT_TRUE(inject(ETH_P_IP, foreign_frame()));
			EXPECT_TRUE(readable(static_cast<int>(fds[packet_entry].fd), 2000));
			return ::poll(fds, n_fds, 0);
		}
		now_ += timeout_ms;
		return 0;
	}

	// Takes every outgoing DHCP frame the tap holds, at the current time.
	void collect()
	{
		unsigned char frame[1600];
		sockaddr_ll from{};
		socklen_t len = sizeof from;
		ssize_t n;
		while ((n = ::recvfrom(tap_, frame, sizeof frame, MSG_DONTWAIT,
				       reinterpret_cast<sockaddr *>(&from), &len)) > 0) {
			len = sizeof from;
			const bool to_server = n >= 28 && from.sll_protocol == htons(ETH_P_IP) && frame[9] == 17 && frame[22] == 0 && frame[23] == 67;
			if (from.sll_pkttype == PACKET_OUTGOING && to_server)
				sent_ms.push_back(now_);
		}
	}
	void reset()
	{
		collect();
		now_ = start_ms;
		sent_ms.clear();
		wake_at_ms = -1;
	}
	std::vector<int64_t> gaps() const
	{
		std::vector<int64_t> out;
		for (size_t i = 1; i < sent_ms.size(); ++i)
			out.push_back(sent_ms[i] - sent_ms[i - 1]);
		return out;
	}

	std::vector<int64_t> sent_ms;
	int64_t wake_at_ms = -1;

private:
	int tap_ = -1;
	int64_t now_ = start_ms;
};

class Resend : public PeerLinkSuite {
protected:
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		ASSERT_TRUE(link_ready_);
		setloglevel(LOG_ERR);
		std::strcpy(options.interface, local_link);
		clock = std::make_unique<LinkClock>();
		InterfacePtr iface(read_interface(local_link));
		ASSERT_NE(iface, nullptr);
		run = std::make_unique<varnel::client::Run>(options, std::move(iface), nullptr, *clock);
		ASSERT_EQ(run->open_dhcp_socket(), SocketResult::ready);
	}
	void TearDown() override
	{
		if (run)
			run->close_dhcp_socket();
	}

	// Starts an exchange as the machine does: a new xid and the first
	// DISCOVER at once.
	void discover(unsigned seed, int32_t timer_s)
	{
		::srandom(seed);
		clock->reset();
		(void)transition(*run, Step{.to = STATE_INIT, .xid = Xid::draw, .at_ms = in_s(*run, timer_s),
					    .send = DHCP_DISCOVER});
	}
	// Waits until the timer or a frame wakes the run.
	Woken wait() { return varnel_test::wait_for_timer(*run); }
	// Reads and drops the frame that woke the wait (not our xid).
	void take_foreign_frame()
	{
		varnel_test::StdCapture quiet;
		EXPECT_EQ(handle_packet(*run), Next::go_on);
	}

	client_options options{};
	std::unique_ptr<LinkClock> clock;
	std::unique_ptr<varnel::client::Run> run;
};

TEST_F(Resend, TimedWaitSendsAgainEveryThreeSecondsGiveOrTakeOne)
{
	options.timeout = 60;
	std::set<std::vector<int64_t>> schedules;
	std::set<int64_t> gap_values;
	for (unsigned seed : {1u, 2u, 3u, 4u}) {
		SCOPED_TRACE(seed);
		discover(seed, 60);
		EXPECT_EQ(wait(), Woken::timer);
		clock->collect();
		const int64_t end = clock->now_ms();
		// The timer counts whole seconds of the clock: it ends within the
		// second after its 60th.
		EXPECT_GE(end, start_ms + 60'000);
		EXPECT_LT(end, start_ms + 61'000);
		ASSERT_FALSE(clock->sent_ms.empty());
		EXPECT_EQ(clock->sent_ms.front(), start_ms) << "the first DISCOVER waits for nothing";
		EXPECT_LT(clock->sent_ms.back(), end) << "a resend as the timer ran out";
		const auto gaps = clock->gaps();
		for (int64_t gap : gaps) {
			EXPECT_GE(gap, 2000);
			EXPECT_LE(gap, 4000);
			gap_values.insert(gap);
		}
		// 60 s of 2-4 s gaps, and the last one may not fit.
		EXPECT_GE(gaps.size(), 14u);
		EXPECT_LE(gaps.size(), 30u);
		schedules.insert(gaps);
	}
	EXPECT_EQ(schedules.size(), 4u) << "different seeds gave one schedule";
	EXPECT_GT(gap_values.size(), 40u) << "the gaps hardly vary";

	// The same seed again: the same schedule, drawn from random() alone.
	discover(1, 60);
	EXPECT_EQ(wait(), Woken::timer);
	clock->collect();
	const auto first = clock->sent_ms;
	discover(1, 60);
	EXPECT_EQ(wait(), Woken::timer);
	clock->collect();
	EXPECT_EQ(clock->sent_ms, first);
}

TEST_F(Resend, EndlessWaitGrowsItsStepByThreeSecondsToAMinuteEachGiveOrTakeOne)
{
	options.timeout = 0;
	for (unsigned seed : {5u, 6u}) {
		SCOPED_TRACE(seed);
		discover(seed, 0);
		// 3 + 6 + ... + 60 s is 630 s; then four steps of a minute.
		clock->wake_at_ms = start_ms + 630'000 + 4 * 60'000 + 30'000;
		EXPECT_EQ(wait(), Woken::ready);
		clock->collect();
		take_foreign_frame();
		const auto gaps = clock->gaps();
		ASSERT_GE(gaps.size(), 22u);
		for (size_t i = 0; i < gaps.size(); ++i) {
			SCOPED_TRACE(i);
			const int64_t step_ms = std::min<int64_t>(3000 * int64_t(i + 1), 60'000);
			EXPECT_GE(gaps[i], step_ms - 1000);
			EXPECT_LE(gaps[i], step_ms + 1000);
		}
	}
}

TEST_F(Resend, ForeignFrameMovesNoResend)
{
	// The schedule of a quiet link, then the same seed with a stranger's
	// frame 1.5 s into the exchange (before any resend can fall due) and
	// again at 20.5 s: the run sends at the same moments.
	struct Case {
		const char *name;
		int32_t timeout_s;
	} cases[] = {{"timed", 30}, {"endless", 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		options.timeout = c.timeout_s;
		const int64_t stop_ms = start_ms + 40'000;

		discover(9, c.timeout_s);
		clock->wake_at_ms = stop_ms;
		(void)wait();
		clock->collect();
		if (c.timeout_s == 0)
			take_foreign_frame();
		std::vector<int64_t> quiet;
		for (int64_t t : clock->sent_ms)
			if (t < start_ms + 30'000)
				quiet.push_back(t);
		ASSERT_GE(quiet.size(), 3u);

		discover(9, c.timeout_s);
		for (int64_t wake : {start_ms + 1500, start_ms + 20'500}) {
			clock->wake_at_ms = wake;
			EXPECT_EQ(wait(), Woken::ready);
			EXPECT_EQ(clock->now_ms(), wake);
			take_foreign_frame();
		}
		clock->wake_at_ms = stop_ms;
		(void)wait();
		clock->collect();
		if (c.timeout_s == 0)
			take_foreign_frame();
		std::vector<int64_t> woken;
		for (int64_t t : clock->sent_ms)
			if (t < start_ms + 30'000)
				woken.push_back(t);
		EXPECT_EQ(woken, quiet);
	}
}

uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

TEST_F(Resend, RenewalAndRebindComeUpToATwentiethEarlyNeverLate)
{
	constexpr uint32_t lease_s = 20'000, t1_s = 10'000, t2_s = 17'500;
	options.timeout = 30;
	std::set<int32_t> renewals, rebinds;
	for (unsigned seed = 1; seed <= 40; ++seed) {
		SCOPED_TRACE(seed);
		::srandom(seed);
		clock->reset();
		LeasePtr ack = new_lease();
		ack->address = ip("10.77.0.50");
		ack->netmask = ip("255.255.255.0");
		ack->broadcast = ip("10.77.0.255");
		ack->serveraddress = ip(peer_address);
		ack->leasetime = lease_s;
		ack->renewaltime = t1_s;
		ack->rebindtime = t2_s;
		(void)transition(*run, Step{.to = STATE_REQUESTING, .xid = Xid::draw, .at_ms = in_s(*run, 30)});
		const int64_t acked_ms = clock->now_ms();
		{
			varnel_test::StdCapture quiet;
			ASSERT_EQ(handle_reply(*run, DHCP_ACK, std::move(ack)), Next::go_on);
		}
		ASSERT_EQ(run->state(), STATE_BOUND);
		ASSERT_EQ(run->deadlines().timer_ms, run->deadlines().renew_ms);
		const auto renew_in = int32_t((run->deadlines().renew_ms - acked_ms) / 1000);
		EXPECT_LE(renew_in, int32_t(t1_s));
		EXPECT_GE(renew_in, int32_t(t1_s - t1_s / 20));
		// The record, and the information file, keep the server's times.
		EXPECT_EQ(run->lease().renewaltime, t1_s);
		EXPECT_EQ(run->lease().rebindtime, t2_s);
		const std::string info = varnel_test::read_file(run->iface().infofile);
		EXPECT_NE(info.find("RENEWALTIME='10000'"), std::string::npos) << info;
		EXPECT_NE(info.find("REBINDTIME='17500'"), std::string::npos) << info;

		// T1 ran out: the renewal, and the timer to the rebind.
		{
			varnel_test::StdCapture quiet;
			ASSERT_EQ(handle_timeout(*run), Next::go_on);
		}
		ASSERT_EQ(run->state(), STATE_REBINDING);
		const auto rebind_at = int32_t((run->deadlines().timer_ms - acked_ms) / 1000);
		EXPECT_EQ(run->deadlines().timer_ms, run->deadlines().rebind_ms);
		EXPECT_LE(rebind_at, int32_t(t2_s));
		EXPECT_GE(rebind_at, int32_t(t2_s - t2_s / 20));
		EXPECT_GE(rebind_at, renew_in);
		renewals.insert(renew_in);
		rebinds.insert(rebind_at);
		run->close_dhcp_socket();
		ASSERT_EQ(run->open_dhcp_socket(), SocketResult::ready);
	}
	// Forty devices leased together renew and rebind at many moments.
	EXPECT_GE(renewals.size(), 30u);
	EXPECT_GE(rebinds.size(), 30u);
}

} // namespace

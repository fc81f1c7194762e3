// SPDX-License-Identifier: MIT
// The deadlines of a held lease when the machine sleeps: the run's clock is
// a manual one whose boot-time clock jumps during a wait, as it does over a
// suspend, while its monotonic clock stands still. After the wake the client
// does what the lease's deadlines say (renew, rebind or lose the lease), and
// the next timer is the lease's own next deadline; without a sleep the chain
// is the plain T1, T2, lease end.
#include "tests/engine/bound_run.hpp"

#include <string>

using namespace varnel::client;
using varnel_test::timer_left_s;

namespace {

using Suspend = varnel_test::BoundRun;

} // namespace

TEST_F(Suspend, AWakeAfterT1T2OrTheLeaseEndActsOnTheLeasesDeadlines)
{
	const struct {
		int line;
		int64_t sleep_s; // into the wait for T1
		const char *log;
		ClientState state;
		Due timer; // which deadline the state waits for next
	} cases[] = {
		// No sleep: the renewal at T1 waits until T2 for its answer.
		{__LINE__, 0, "renewing lease of 192.0.2.150", STATE_REBINDING, Due::rebinding},
		// Woken past T1: renew, and rebind at T2 as it stands.
		{__LINE__, 2000, "renewing lease of 192.0.2.150", STATE_REBINDING, Due::rebinding},
		// Woken past T2: rebind at once, until the lease's end.
		{__LINE__, 3300, "lost lease, attemping to rebind", STATE_REQUESTING, Due::lease_end},
		// Woken past the end: the lease is gone, nothing is sent for it.
		{__LINE__, 4000, nullptr, STATE_INIT, Due::at},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		bind();
		expect_lease_point(run->deadlines().renew_ms, t1_s);
		expect_lease_point(run->deadlines().rebind_ms, t2_s);
		EXPECT_EQ(run->deadlines().lease_end_ms, bound_at_ms + int64_t{lease_s} * 1000);
		const size_t sent_before = wire->sent.size();
		std::string log;
		EXPECT_EQ(expire(c.sleep_s, &log), Next::go_on);
		EXPECT_EQ(run->state(), c.state);
		switch (c.timer) {
		case Due::rebinding:
			EXPECT_EQ(run->deadlines().timer_ms, run->deadlines().rebind_ms);
			break;
		case Due::lease_end:
			EXPECT_EQ(run->deadlines().timer_ms, bound_at_ms + int64_t{lease_s} * 1000);
			break;
		case Due::at:
		case Due::renewal:
			EXPECT_EQ(timer_left_s(*run), 0);
			break;
		}
		if (c.log) {
			EXPECT_NE(log.find(c.log), std::string::npos) << log;
			ASSERT_EQ(wire->sent.size(), sent_before + 1);
			EXPECT_EQ(wire->sent.back().type, DHCP_REQUEST);
		} else {
			EXPECT_EQ(wire->sent.size(), sent_before) << log;
		}
	}
}

TEST_F(Suspend, ALeaseThatEndedInTheSleepIsReportedLostAtTheNextPass)
{
	bind();
	std::string log;
	EXPECT_EQ(expire(lease_s + 60, &log), Next::go_on);
	ASSERT_EQ(run->state(), STATE_INIT);
	EXPECT_NE(run->xid(), 0u);
	// The next pass is the failed exchange of a client that held a lease:
	// "lost lease", and without a fallback the run ends.
	varnel_test::StdCapture cap;
	EXPECT_EQ(wait_for_packet(*run), Woken::timer);
	EXPECT_EQ(handle_timeout(*run), Next::stop);
	EXPECT_NE(cap.err().find("lost lease"), std::string::npos) << cap.err();
}

TEST_F(Suspend, ASleepWhileTheRenewalWaitsForItsAnswer)
{
	const struct {
		int line;
		int64_t sleep_s; // into the wait that began at T1
		ClientState state;
		bool until_lease_end;
	} cases[] = {
		{__LINE__, 0, STATE_REQUESTING, true},
		{__LINE__, 1500, STATE_REQUESTING, true},
		{__LINE__, 1900, STATE_INIT, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		bind();
		std::string log;
		ASSERT_EQ(expire(0, &log), Next::go_on);
		ASSERT_EQ(run->state(), STATE_REBINDING);
		EXPECT_EQ(expire(c.sleep_s, &log), Next::go_on);
		EXPECT_EQ(run->state(), c.state);
		if (c.until_lease_end)
			EXPECT_EQ(run->deadlines().timer_ms, bound_at_ms + int64_t{lease_s} * 1000);
		else
			EXPECT_EQ(timer_left_s(*run), 0);
	}
}

TEST_F(Suspend, TheExportedUptimeDoesNotCountTheSleep)
{
	// uptime() and the run's own uptime keep the monotonic clock that the
	// elapsed-seconds field of a message counts on.
	const int32_t before = run->uptime_s();
	const int64_t boot_before_ms = run->boot_ms();
	clock.suspend(7200 * 1000);
	EXPECT_EQ(run->uptime_s(), before);
	EXPECT_EQ(run->boot_ms(), boot_before_ms + 7200 * 1000);
}

TEST_F(Suspend, TheRenewalGoesToItsServerAloneTheRebindToAll)
{
	bind();
	std::string log;
	EXPECT_EQ(expire(0, &log), Next::go_on);
	ASSERT_EQ(run->state(), STATE_REBINDING);
	ASSERT_FALSE(wire->sent.empty());
	const varnel_test::Sent renewal = wire->sent.back();
	EXPECT_EQ(renewal.type, DHCP_REQUEST);
	EXPECT_TRUE(renewal.unicast);
	EXPECT_EQ(renewal.to, varnel_test::ip4("192.0.2.1"));
	EXPECT_EQ(renewal.from, varnel_test::ip4("192.0.2.150"));
	EXPECT_EQ(renewal.ciaddr, varnel_test::ip4("192.0.2.150"));
	EXPECT_FALSE(renewal.option(50));
	// Its resends go the same way.
	EXPECT_EQ(expire(0, &log), Next::go_on);
	ASSERT_EQ(run->state(), STATE_REQUESTING);
	bool resent = false;
	for (const varnel_test::Sent &s : wire->sent) {
		if (s.xid != renewal.xid || s.at_ms == renewal.at_ms)
			continue;
		if (s.to != 0) {
			resent = true;
			EXPECT_TRUE(s.unicast);
			EXPECT_EQ(s.options, renewal.options);
		}
	}
	EXPECT_TRUE(resent);
	// The rebind, under the renewal's xid, to every server.
	const varnel_test::Sent rebind = wire->sent.back();
	EXPECT_EQ(rebind.xid, renewal.xid);
	EXPECT_FALSE(rebind.unicast);
	EXPECT_EQ(rebind.to, 0u);
	EXPECT_EQ(rebind.ciaddr, varnel_test::ip4("192.0.2.150"));
	EXPECT_FALSE(rebind.option(54));
}

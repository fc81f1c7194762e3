// SPDX-License-Identifier: MIT
// The timer chain of a held lease when the machine sleeps: the run's clock
// is a manual one whose boot-time clock jumps during a wait, as it does over
// a suspend, while its monotonic clock stands still. After the wake the
// client does what the lease's age says (renew, rebind or lose the lease)
// with what is left of the lease as the next timer; without a sleep the
// chain is the plain T1, T2 - T1, lease - T2.
#include "tests/engine/bound_run.hpp"

#include <string>

using namespace varnel::client;

namespace {

using Suspend = varnel_test::BoundRun;

} // namespace

TEST_F(Suspend, AWakeAfterT1T2OrTheLeaseEndActsOnTheLeasesAge)
{
	const struct {
		int line;
		int64_t sleep_s; // into the wait for T1
		const char *log;
		ClientState state;
		int32_t timer_s;
	} cases[] = {
		// No sleep: the renewal at T1 waits T2 - T1 for its answer.
		{__LINE__, 0, "renewing lease of 192.0.2.150", STATE_REBINDING, int32_t(t2_s - t1_s)},
		// Woken past T1: renew, and rebind at T2 as it stands.
		{__LINE__, 2000, "renewing lease of 192.0.2.150", STATE_REBINDING, int32_t(t2_s - 2000)},
		// Woken past T2: rebind at once, for what is left of the lease.
		{__LINE__, 3300, "lost lease, attemping to rebind", STATE_REQUESTING,
		 int32_t(lease_s - 3300)},
		// Woken past the end: the lease is gone, nothing is sent for it.
		{__LINE__, 4000, nullptr, STATE_INIT, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		bind();
		std::string log;
		EXPECT_EQ(expire(c.sleep_s, &log), Next::go_on);
		EXPECT_EQ(run->state, c.state);
		expect_timer(c.timer_s);
		if (c.log)
			EXPECT_NE(log.find(c.log), std::string::npos) << log;
		else
			EXPECT_EQ(log.find("sending"), std::string::npos) << log;
	}
}

TEST_F(Suspend, ALeaseThatEndedInTheSleepIsReportedLostAtTheNextPass)
{
	bind();
	std::string log;
	EXPECT_EQ(expire(lease_s + 60, &log), Next::go_on);
	ASSERT_EQ(run->state, STATE_INIT);
	EXPECT_NE(run->xid, 0u);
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
		int32_t timer_s;
	} cases[] = {
		{__LINE__, 0, STATE_REQUESTING, int32_t(lease_s - t2_s)},
		{__LINE__, 1500, STATE_REQUESTING, int32_t(lease_s - t1_s - 1500)},
		{__LINE__, 1900, STATE_INIT, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		bind();
		std::string log;
		ASSERT_EQ(expire(0, &log), Next::go_on);
		ASSERT_EQ(run->state, STATE_REBINDING);
		EXPECT_EQ(expire(c.sleep_s, &log), Next::go_on);
		EXPECT_EQ(run->state, c.state);
		expect_timer(c.timer_s);
	}
}

TEST_F(Suspend, ALeaseOfUnknownAgeKeepsThePlainChain)
{
	// A fallback lease (a recalled or link-local one) was not bound on this
	// run's clock: a long sleep only ends the wait, the spans stay.
	bind();
	run->bound_at_ms = -1;
	std::string log;
	EXPECT_EQ(expire(5000, &log), Next::go_on);
	EXPECT_EQ(run->state, STATE_REBINDING);
	expect_timer(int32_t(t2_s - t1_s));
}

TEST_F(Suspend, TheExportedUptimeDoesNotCountTheSleep)
{
	// uptime() and the run's own uptime keep the monotonic clock that the
	// elapsed-seconds field of a message counts on.
	const int32_t before = run->uptime_s();
	clock.suspend(7200 * 1000);
	EXPECT_EQ(run->uptime_s(), before);
	EXPECT_EQ(run->boot_s(), int64_t{before} + 7200);
}

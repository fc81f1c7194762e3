// The timer chain of a held lease when the machine sleeps: the run's clock
// is a manual one whose boot-time clock jumps during a wait, as it does over
// a suspend, while its monotonic clock stands still. After the wake the
// client does what the lease's age says (renew, rebind or lose the lease)
// with what is left of the lease as the next timer; without a sleep the
// chain is the plain T1, T2 - T1, lease - T2.
#include "client/client.hpp"
#include "tests/common/capture.hpp"
#include "tests/common/manual_clock.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <syslog.h>
#include <unistd.h>

using namespace varnel::client;

namespace {

uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

constexpr uint32_t lease_s = 3600, t1_s = 1800, t2_s = 3150;

class Suspend : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A renewal opens the packet socket, which needs the privilege
		// even to fail on an interface that does not exist.
		if (::geteuid() != 0)
			GTEST_SKIP() << "opening a packet socket needs root";
		setloglevel(LOG_DEBUG);
		InterfacePtr record(static_cast<interface_info *>(xzalloc(sizeof(interface_info))));
		std::strcpy(record->name, "fake0");
		std::strcpy(record->infofile, "/nonexistent/varnel-fake0.info");
		std::strcpy(options.interface, "fake0");
		options.timeout = 20;
		options.persistent = true; // keep the fake host out of it
		run = std::make_unique<varnel::client::Run>(options, std::move(record), nullptr, clock);
	}

	// Bound now to 192.0.2.150 for an hour, T1 and T2 as given, timer at T1.
	void bind()
	{
		dhcp_lease &lease = run->lease();
		lease.address = ip("192.0.2.150");
		lease.netmask = ip("255.255.255.0");
		lease.serveraddress = ip("192.0.2.1");
		lease.leasetime = lease_s;
		lease.renewaltime = t1_s;
		lease.rebindtime = t2_s;
		run->iface().previous_address = lease.address;
		run->iface().previous_netmask = lease.netmask;
		run->state = STATE_BOUND;
		run->timeout = static_cast<int32_t>(t1_s);
		run->lease_bound();
	}

	// One pass of the loop for the timer: the wait (during which the
	// machine sleeps `sleep_s`) must end with the timer run out.
	Next expire(int64_t sleep_s, std::string *log)
	{
		clock.sleep_in_next_poll(sleep_s * 1000);
		varnel_test::StdCapture cap;
		EXPECT_EQ(wait_for_packet(*run), Woken::timer);
		Next next = handle_timeout(*run);
		*log = cap.out() + cap.err();
		return next;
	}

	varnel_test::ManualClock clock;
	client_options options{};
	std::unique_ptr<varnel::client::Run> run;
};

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
		EXPECT_EQ(run->timeout, c.timer_s);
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
		EXPECT_EQ(run->timeout, c.timer_s);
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
	EXPECT_EQ(run->timeout, int32_t(t2_s - t1_s));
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

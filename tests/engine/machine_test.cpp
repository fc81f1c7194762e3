// The state machine's handlers on a fake run: an interface record with no
// sockets (fd -1) and options chosen per case, so every transition that does
// not need the network can be driven directly and checked field by field.
#include "client/client.hpp"
#include "tests/common/capture.hpp"
#include "tests/common/manual_clock.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using namespace varnel::client;

namespace {

uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

class Machine : public ::testing::Test {
protected:
	void SetUp() override
	{
		setloglevel(LOG_DEBUG);
		InterfacePtr record(static_cast<interface_info *>(xzalloc(sizeof(interface_info))));
		std::strcpy(record->name, "fake0");
		char dir[] = "/tmp/engine-test-XXXXXX";
		ASSERT_NE(::mkdtemp(dir), nullptr);
		tmpdir = dir;
		std::snprintf(record->infofile, sizeof record->infofile, "%s/varnel-fake0.info", dir);
		std::strcpy(options.interface, "fake0");
		run = std::make_unique<varnel::client::Run>(options, std::move(record), nullptr, clock);
	}
	void TearDown() override
	{
		run.reset();
		std::string cmd = "rm -rf " + tmpdir;
		std::system(cmd.c_str());
	}
	interface_info &iface() { return run->iface(); }

	varnel_test::ManualClock clock;
	client_options options{};
	std::unique_ptr<varnel::client::Run> run;
	std::string tmpdir;
};

// ---- lease times -----------------------------------------------------

struct TimesCase {
	int line;
	uint32_t lease, t1, t2;
	uint32_t want_lease, want_t1, want_t2;
	std::vector<std::string> logs;    // must appear
	std::vector<std::string> absent;  // must not
};

TEST_F(Machine, FixesLeaseTimesByTheOrderedRules)
{
	const TimesCase cases[] = {
		{__LINE__, 3600, 0, 0, 3600, 1800, 3150,
		 {"no renewal time supplied, assuming 1800 seconds", "no rebind time supplied, assuming 3150 seconds"},
		 {"renew in"}},
		{__LINE__, 1000, 600, 1200, 1000, 600, 875,
		 {"rebind time greater than lease time, forcing to 875 seconds", "renew in 600 seconds"}, {}},
		// T1 alone: forced to half (T2 is still 0 when it is compared),
		// then T2 defaults to seven eighths.
		{__LINE__, 1000, 900, 0, 1000, 500, 875,
		 {"renewal time greater than rebind time, forcing to 500 seconds", "no rebind time supplied, assuming 875 seconds"}, {}},
		{__LINE__, 0, 0, 0, 3600, 1800, 3150, {"no lease time supplied, assuming 3600 seconds"}, {}},
		// Fractions are cut toward zero.
		{__LINE__, 7, 0, 0, 7, 3, 6, {"leased 0.0.0.0 for 7 seconds"}, {}},
		{__LINE__, 1, 0, 0, 1, 0, 0, {"no renewal time supplied, assuming 0 seconds"}, {}},
		{__LINE__, 600, 300, 525, 600, 300, 525, {"renew in 300 seconds", "rebind in 525 seconds"},
		 {"forcing"}},
		// The largest finite lease: 64-bit arithmetic, no wrap.
		{__LINE__, 0xfffffffeu, 0, 0, 0xfffffffeu, 0x7fffffffu, 3758096382u, {}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		dhcp_lease lease{};
		lease.leasetime = c.lease;
		lease.renewaltime = c.t1;
		lease.rebindtime = c.t2;
		varnel_test::StdCapture cap;
		int32_t timer = fix_lease_times(&lease);
		std::string log = cap.out() + cap.err();
		EXPECT_EQ(lease.leasetime, c.want_lease);
		EXPECT_EQ(lease.renewaltime, c.want_t1);
		EXPECT_EQ(lease.rebindtime, c.want_t2);
		EXPECT_EQ(timer, static_cast<int32_t>(c.want_t1));
		for (const auto &l : c.logs)
			EXPECT_NE(log.find(l), std::string::npos) << l << "\n" << log;
		for (const auto &l : c.absent)
			EXPECT_EQ(log.find(l), std::string::npos) << l << "\n" << log;
	}
}

// ---- signals ---------------------------------------------------------

TEST_F(Machine, SigalrmMovesEveryStateAndRestartsTheTimer)
{
	const struct {
		ClientState from, to;
	} cases[] = {
		{STATE_INIT, STATE_INIT},
		{STATE_REQUESTING, STATE_INIT},
		{STATE_BOUND, STATE_RENEW_REQUESTED},
		{STATE_RENEWING, STATE_RENEW_REQUESTED},
		{STATE_REBINDING, STATE_RENEW_REQUESTED},
		{STATE_RENEW_REQUESTED, STATE_INIT},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.from);
		run->state = c.from;
		run->xid = 0x1234;
		run->timeout = 99;
		varnel_test::StdCapture cap;
		EXPECT_EQ(handle_signal(SIGALRM, *run), Next::go_on);
		EXPECT_NE(cap.out().find("received SIGALRM, renewing lease"), std::string::npos);
		EXPECT_EQ(run->state, c.to);
		EXPECT_EQ(run->timeout, 0);
		EXPECT_EQ(run->xid, 0u);
	}
}

TEST_F(Machine, TwoSigalrmsWhileBoundAskForTheLeaseAgain)
{
	run->state = STATE_BOUND;
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_signal(SIGALRM, *run), Next::go_on);
	EXPECT_EQ(handle_signal(SIGALRM, *run), Next::go_on);
	EXPECT_EQ(run->state, STATE_INIT);
}

TEST_F(Machine, StopSignalsEndTheRunInEveryState)
{
	const struct {
		int sig;
		const char *log;
	} signals[] = {
		{SIGTERM, "received SIGTERM, stopping"},
		{SIGINT, "received SIGINT, stopping"},
		{SIGUSR1, "received signal 10, but don't know what to do with it"},
	};
	for (ClientState s : {STATE_INIT, STATE_REQUESTING, STATE_BOUND, STATE_RENEWING,
			      STATE_REBINDING, STATE_RENEW_REQUESTED}) {
		for (const auto &sig : signals) {
			SCOPED_TRACE(std::to_string(s) + " " + sig.log);
			run->state = s;
			varnel_test::StdCapture cap;
			EXPECT_EQ(handle_signal(sig.sig, *run), Next::stop);
			EXPECT_NE((cap.out() + cap.err()).find(sig.log), std::string::npos);
			EXPECT_EQ(run->state, s);
		}
	}
}

TEST_F(Machine, SighupWithoutALeaseReleasesNothing)
{
	for (ClientState s : {STATE_INIT, STATE_REQUESTING, STATE_RENEW_REQUESTED}) {
		SCOPED_TRACE(s);
		run->state = s;
		varnel_test::StdCapture cap;
		EXPECT_EQ(handle_signal(SIGHUP, *run), Next::stop);
		EXPECT_NE(cap.err().find("received SIGHUP, but we no have lease to release"),
			  std::string::npos);
		EXPECT_EQ(iface().fd, -1);
	}
}

TEST_F(Machine, SighupOnALinkLocalLeaseDropsTheFileWithoutARelease)
{
	FILE *f = std::fopen(iface().infofile, "w");
	ASSERT_NE(f, nullptr);
	std::fputs("IPADDR='169.254.7.7'\n", f);
	std::fclose(f);
	run->state = STATE_BOUND;
	run->lease().address = ip("169.254.7.7");
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_signal(SIGHUP, *run), Next::stop);
	EXPECT_NE(cap.out().find("received SIGHUP, releasing lease"), std::string::npos);
	EXPECT_EQ(cap.out().find("DHCP_RELEASE"), std::string::npos);
	EXPECT_NE(::access(iface().infofile, F_OK), 0);
	// The end of run must not write the released lease back.
	EXPECT_TRUE(run->lease().frominfo);
}

// Signals raised in this process go through the library's real handler,
// queue and pipe; the loop's reader must hand every one of them back, in
// order, even past the five the queue holds.
TEST_F(Machine, SignalStormLosesNoSignal)
{
	ASSERT_EQ(signal_init(), 0);
	ASSERT_EQ(signal_setup(), 0);
	reset_signal_backlog();
	run->fds[kSignalEntry].fd = signal_fd();
	options.timeout = 1;
	run->state = STATE_BOUND;
	run->timeout = 1;

	varnel_test::StdCapture cap;
	for (int i = 0; i < 6; ++i)
		std::raise(SIGALRM);
	std::raise(SIGTERM);
	std::raise(SIGHUP);

	std::vector<int> seen;
	for (int pass = 0; pass < 20; ++pass) {
		const Woken woken = wait_for_packet(*run);
		const int sig = next_signal(&run->fds[kSignalEntry]);
		if (sig == -1) {
			EXPECT_EQ(woken, Woken::timer) << "woken without a signal";
			break;
		}
		EXPECT_EQ(woken, Woken::ready);
		seen.push_back(sig);
	}
	cap.stop();
	signal_reset();
	EXPECT_EQ(seen, (std::vector<int>{SIGALRM, SIGALRM, SIGALRM, SIGALRM, SIGALRM, SIGALRM,
					  SIGTERM, SIGHUP}));
	EXPECT_NE(cap.err().find("signal buffer overrun"), std::string::npos);
}

TEST_F(Machine, QueuedSignalIsTakenBeforeAnExpiredTimer)
{
	ASSERT_EQ(signal_init(), 0);
	ASSERT_EQ(signal_setup(), 0);
	reset_signal_backlog();
	run->fds[kSignalEntry].fd = signal_fd();
	options.timeout = 5;
	run->timeout = 0; // expired
	std::raise(SIGALRM);
	EXPECT_EQ(wait_for_packet(*run), Woken::ready);
	EXPECT_EQ(next_signal(&run->fds[kSignalEntry]), SIGALRM);
	// Taken once: queue and pipe copies are both consumed.
	EXPECT_EQ(wait_for_packet(*run), Woken::timer);
	EXPECT_EQ(next_signal(&run->fds[kSignalEntry]), -1);
	signal_reset();
}

// ---- timer expiry ----------------------------------------------------

TEST_F(Machine, RequestTimeoutGoesBackToInitKeepingTheXid)
{
	run->state = STATE_REQUESTING;
	run->xid = 0xabcd;
	run->timeout = -2;
	EXPECT_EQ(handle_timeout(*run), Next::go_on);
	EXPECT_EQ(run->state, STATE_INIT);
	EXPECT_EQ(run->xid, 0xabcdu);
	EXPECT_EQ(run->timeout, 0);
}

TEST_F(Machine, LinkLocalLeaseExpiryStartsDiscoveryKeepingTheAddress)
{
	for (ClientState s : {STATE_BOUND, STATE_RENEW_REQUESTED}) {
		SCOPED_TRACE(s);
		run->state = s;
		run->xid = 7;
		run->lease().address = ip("169.254.9.9");
		iface().previous_address = ip("169.254.9.9");
		EXPECT_EQ(handle_timeout(*run), Next::go_on);
		EXPECT_EQ(run->state, STATE_INIT);
		EXPECT_EQ(run->xid, 0u);
		EXPECT_EQ(run->lease().address, 0u);
		EXPECT_EQ(iface().previous_address, ip("169.254.9.9"));
	}
}

TEST_F(Machine, FailedExchangeWithoutFallbackEndsTheRun)
{
	const struct {
		int line;
		uint32_t previous;
		bool inform;
		const char *log;
	} cases[] = {
		{__LINE__, 0, false, "timed out"},
		{__LINE__, ip("192.0.2.5"), false, "lost lease"},
		// Inform mode never loses a lease: it only timed out.
		{__LINE__, ip("192.0.2.5"), true, "timed out"},
		{__LINE__, ip("169.254.1.1"), false, nullptr},
	};
	options.persistent = true; // keep the fake host out of it
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		run->state = STATE_INIT;
		run->xid = 0x55;
		iface().previous_address = c.previous;
		options.inform = c.inform;
		varnel_test::StdCapture cap;
		EXPECT_EQ(handle_timeout(*run), Next::stop);
		std::string log = cap.err();
		if (c.log)
			EXPECT_NE(log.find(c.log), std::string::npos) << log;
		else
			EXPECT_EQ(log.find("timed out"), std::string::npos) << log;
	}
}

// ---- replies -----------------------------------------------------------

TEST_F(Machine, NakStartsOverWithNothingKept)
{
	run->state = STATE_REQUESTING;
	run->xid = 9;
	run->timeout = 12;
	run->lease().address = ip("192.0.2.9");
	run->lease().message = xstrdup("wrong network");
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_dhcp(*run, DHCP_NAK), Next::go_on);
	EXPECT_NE(cap.out().find("received NAK: wrong network"), std::string::npos);
	EXPECT_EQ(run->state, STATE_INIT);
	EXPECT_EQ(run->xid, 0u);
	EXPECT_EQ(run->timeout, 0);
	EXPECT_EQ(run->lease().address, 0u);
	EXPECT_EQ(run->lease().message, nullptr);
	// The pause before the new discovery, on the run's clock.
	EXPECT_EQ(clock.paused_s, 1u);
}

TEST_F(Machine, OfferOutsideInitAndOtherTypesAreOnlyLogged)
{
	run->state = STATE_REQUESTING;
	run->lease().address = ip("192.0.2.44");
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_dhcp(*run, DHCP_OFFER), Next::go_on);
	EXPECT_EQ(handle_dhcp(*run, DHCP_INFORM), Next::go_on);
	EXPECT_NE(cap.out().find("got subsequent offer of 192.0.2.44, ignoring \n"), std::string::npos);
	EXPECT_NE(cap.err().find("8 not an ACK or OFFER"), std::string::npos);
	EXPECT_EQ(run->state, STATE_REQUESTING);
}

// The fake interface has no index, so the conflict check cannot open its
// socket: a failed check declines like a conflict, and the pause before the
// next discovery is the run's clock's.
TEST_F(Machine, FailedConflictCheckDeclinesForgetsTheLeaseAndPauses)
{
	options.arp_check = true;
	iface().arpable = true;
	run->state = STATE_REQUESTING;
	run->xid = 0x77;
	run->timeout = 20;
	run->lease().address = ip("192.0.2.60");
	run->lease().leasetime = 600;
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_dhcp(*run, DHCP_ACK), Next::go_on);
	cap.stop();
	const std::string log = cap.out() + cap.err();
	EXPECT_NE(log.find("checking 192.0.2.60 is available on attached networks"), std::string::npos)
		<< log;
	EXPECT_NE(log.find("sleeping for 10 seconds"), std::string::npos) << log;
	EXPECT_EQ(log.find("leased"), std::string::npos) << log;
	EXPECT_EQ(run->last_type, DHCP_DECLINE);
	EXPECT_EQ(run->state, STATE_INIT);
	EXPECT_EQ(run->xid, 0u);
	EXPECT_EQ(run->timeout, 0);
	EXPECT_EQ(run->lease().address, 0u);
	EXPECT_EQ(iface().fd, -1);
	EXPECT_EQ(clock.paused_s, 10u);
}

} // namespace

// The state machine's handlers on a fake run: an interface record with no
// sockets (fd -1) and options chosen per case, so every transition that does
// not need the network can be driven directly and checked field by field.
#include "client/client.hpp"
#include "tests/common/capture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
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
		iface = static_cast<interface_info *>(xzalloc(sizeof(interface_info)));
		std::strcpy(iface->name, "fake0");
		iface->fd = -1;
		iface->listen_fd = -1;
		char dir[] = "/tmp/engine-test-XXXXXX";
		ASSERT_NE(::mkdtemp(dir), nullptr);
		tmpdir = dir;
		std::snprintf(iface->infofile, sizeof iface->infofile, "%s/varnel-fake0.info", dir);
		state = static_cast<client_state *>(xzalloc(sizeof(client_state)));
		state->lease = static_cast<dhcp_lease *>(xzalloc(sizeof(dhcp_lease)));
		state->interface = iface;
		std::memset(&options, 0, sizeof options);
		std::strcpy(options.interface, "fake0");
	}
	void TearDown() override
	{
		free_dhcp(state->lease);
		std::free(state->lease);
		std::free(state);
		std::free(iface);
		std::string cmd = "rm -rf " + tmpdir;
		std::system(cmd.c_str());
	}

	interface_info *iface = nullptr;
	client_state *state = nullptr;
	client_options options{};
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
		state->state = c.from;
		state->xid = 0x1234;
		state->timeout = 99;
		varnel_test::StdCapture cap;
		EXPECT_TRUE(handle_signal(SIGALRM, state, &options));
		EXPECT_NE(cap.out().find("received SIGALRM, renewing lease"), std::string::npos);
		EXPECT_EQ(state->state, c.to);
		EXPECT_EQ(state->timeout, 0);
		EXPECT_EQ(state->xid, 0u);
	}
}

TEST_F(Machine, TwoSigalrmsWhileBoundAskForTheLeaseAgain)
{
	state->state = STATE_BOUND;
	varnel_test::StdCapture cap;
	handle_signal(SIGALRM, state, &options);
	handle_signal(SIGALRM, state, &options);
	EXPECT_EQ(state->state, STATE_INIT);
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
			state->state = s;
			varnel_test::StdCapture cap;
			EXPECT_FALSE(handle_signal(sig.sig, state, &options));
			EXPECT_NE((cap.out() + cap.err()).find(sig.log), std::string::npos);
			EXPECT_EQ(state->state, s);
		}
	}
}

TEST_F(Machine, SighupWithoutALeaseReleasesNothing)
{
	for (ClientState s : {STATE_INIT, STATE_REQUESTING, STATE_RENEW_REQUESTED}) {
		SCOPED_TRACE(s);
		state->state = s;
		varnel_test::StdCapture cap;
		EXPECT_FALSE(handle_signal(SIGHUP, state, &options));
		EXPECT_NE(cap.err().find("received SIGHUP, but we no have lease to release"),
			  std::string::npos);
		EXPECT_EQ(iface->fd, -1);
	}
}

TEST_F(Machine, SighupOnALinkLocalLeaseDropsTheFileWithoutARelease)
{
	FILE *f = std::fopen(iface->infofile, "w");
	ASSERT_NE(f, nullptr);
	std::fputs("IPADDR='169.254.7.7'\n", f);
	std::fclose(f);
	state->state = STATE_BOUND;
	state->lease->address = ip("169.254.7.7");
	varnel_test::StdCapture cap;
	EXPECT_FALSE(handle_signal(SIGHUP, state, &options));
	EXPECT_NE(cap.out().find("received SIGHUP, releasing lease"), std::string::npos);
	EXPECT_EQ(cap.out().find("DHCP_RELEASE"), std::string::npos);
	EXPECT_NE(::access(iface->infofile, F_OK), 0);
	// The end of run must not write the released lease back.
	EXPECT_TRUE(state->lease->frominfo);
}

// Signals raised in this process go through the library's real handler,
// queue and pipe; the loop's reader must hand every one of them back, in
// order, even past the five the queue holds.
TEST_F(Machine, SignalStormLosesNoSignal)
{
	ASSERT_EQ(signal_init(), 0);
	ASSERT_EQ(signal_setup(), 0);
	reset_signal_backlog();
	struct pollfd fds[2] = {{signal_fd(), POLLIN, 0}, {-1, POLLIN, 0}};
	options.timeout = 1;
	state->state = STATE_BOUND;
	state->timeout = 1;

	varnel_test::StdCapture cap;
	for (int i = 0; i < 6; ++i)
		std::raise(SIGALRM);
	std::raise(SIGTERM);
	std::raise(SIGHUP);

	std::vector<int> seen;
	for (int pass = 0; pass < 20; ++pass) {
		int ret = wait_for_packet(fds, state, &options);
		int sig = next_signal(&fds[0]);
		if (sig == -1) {
			EXPECT_EQ(ret, 0) << "woken without a signal";
			break;
		}
		EXPECT_GT(ret, 0);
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
	struct pollfd fds[2] = {{signal_fd(), POLLIN, 0}, {-1, POLLIN, 0}};
	options.timeout = 5;
	state->timeout = 0; // expired
	std::raise(SIGALRM);
	EXPECT_GT(wait_for_packet(fds, state, &options), 0);
	EXPECT_EQ(next_signal(&fds[0]), SIGALRM);
	// Taken once: queue and pipe copies are both consumed.
	EXPECT_EQ(wait_for_packet(fds, state, &options), 0);
	EXPECT_EQ(next_signal(&fds[0]), -1);
	signal_reset();
}

// ---- timer expiry ----------------------------------------------------

TEST_F(Machine, RequestTimeoutGoesBackToInitKeepingTheXid)
{
	state->state = STATE_REQUESTING;
	state->xid = 0xabcd;
	state->timeout = -2;
	EXPECT_EQ(handle_timeout(state, &options), 0);
	EXPECT_EQ(state->state, STATE_INIT);
	EXPECT_EQ(state->xid, 0xabcdu);
	EXPECT_EQ(state->timeout, 0);
}

TEST_F(Machine, LinkLocalLeaseExpiryStartsDiscoveryKeepingTheAddress)
{
	for (ClientState s : {STATE_BOUND, STATE_RENEW_REQUESTED}) {
		SCOPED_TRACE(s);
		state->state = s;
		state->xid = 7;
		state->lease->address = ip("169.254.9.9");
		iface->previous_address = ip("169.254.9.9");
		EXPECT_EQ(handle_timeout(state, &options), 0);
		EXPECT_EQ(state->state, STATE_INIT);
		EXPECT_EQ(state->xid, 0u);
		EXPECT_EQ(state->lease->address, 0u);
		EXPECT_EQ(iface->previous_address, ip("169.254.9.9"));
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
		state->state = STATE_INIT;
		state->xid = 0x55;
		iface->previous_address = c.previous;
		options.inform = c.inform;
		varnel_test::StdCapture cap;
		EXPECT_EQ(handle_timeout(state, &options), -1);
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
	state->state = STATE_REQUESTING;
	state->xid = 9;
	state->timeout = 12;
	state->lease->address = ip("192.0.2.9");
	state->lease->message = xstrdup("wrong network");
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_dhcp(state, DHCP_NAK, &options), 0);
	EXPECT_NE(cap.out().find("received NAK: wrong network"), std::string::npos);
	EXPECT_EQ(state->state, STATE_INIT);
	EXPECT_EQ(state->xid, 0u);
	EXPECT_EQ(state->timeout, 0);
	EXPECT_EQ(state->lease->address, 0u);
	EXPECT_EQ(state->lease->message, nullptr);
}

TEST_F(Machine, OfferOutsideInitAndOtherTypesAreOnlyLogged)
{
	state->state = STATE_REQUESTING;
	state->lease->address = ip("192.0.2.44");
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_dhcp(state, DHCP_OFFER, &options), 0);
	EXPECT_EQ(handle_dhcp(state, DHCP_INFORM, &options), 0);
	EXPECT_NE(cap.out().find("got subsequent offer of 192.0.2.44, ignoring \n"), std::string::npos);
	EXPECT_NE(cap.err().find("8 not an ACK or OFFER"), std::string::npos);
	EXPECT_EQ(state->state, STATE_REQUESTING);
}

} // namespace

// SPDX-License-Identifier: MIT
// The state machine's handlers on a fake run: an interface record, the
// in-memory transport and a manual clock, and options chosen per case, so
// every transition can be driven directly and what goes out checked.
#include "client/client.hpp"
#include "tests/common/capture.hpp"
#include "tests/common/manual_clock.hpp"
#include "tests/engine/memory_transport.hpp"
#include "tests/support/sandbox.hpp"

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
		record->family = 1;
		record->hwlen = 6;
		TransportPtr transport(new varnel_test::MemoryTransport(clock));
		wire = static_cast<varnel_test::MemoryTransport *>(transport.get());
		run = std::make_unique<varnel::client::Run>(options, std::move(record), nullptr, clock,
							    std::move(transport));
		run->apply = varnel_test::record_configure;
		varnel_test::host_log = &host;
	}
	void TearDown() override
	{
		varnel_test::host_log = nullptr;
		run.reset();
		std::string cmd = "rm -rf " + tmpdir;
		std::system(cmd.c_str());
	}
	interface_info &iface() { return run->iface(); }

	varnel_test::ManualClock clock;
	client_options options{};
	std::unique_ptr<varnel::client::Run> run;
	varnel_test::MemoryTransport *wire = nullptr;
	varnel_test::HostLog host;
	std::string tmpdir;
};

using varnel_test::put;
using varnel_test::timer_left_s;

// ---- lease times -----------------------------------------------------

struct TimesCase {
	int line;
	uint32_t lease, t1, t2;
	uint32_t want_lease, want_t1, want_t2;
	std::vector<std::string> logs;    // must appear
	std::vector<std::string> absent;  // must not
	int32_t want_timer = -1;          // -1: T1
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
		{__LINE__, 100, 0, 0, 100, 50, 87, {"no rebind time supplied, assuming 87 seconds"}, {}},
		// A lease under the floor counts as the floor, before the rules,
		// so T1 and T2 are the floor's half and seven eighths.
		{__LINE__, 1, 0, 0, 20, 10, 17,
		 {"lease time of 1 seconds is too short, using 20 seconds", "leased 0.0.0.0 for 20 seconds",
		  "no renewal time supplied, assuming 10 seconds", "no rebind time supplied, assuming 17 seconds"},
		 {}},
		{__LINE__, 19, 0, 0, 20, 10, 17, {"lease time of 19 seconds is too short"}, {}},
		{__LINE__, 20, 0, 0, 20, 10, 17, {"leased 0.0.0.0 for 20 seconds"}, {"too short"}},
		// A server's own tiny T1 and T2 on a long lease: raised after the
		// rules, which left them as they were.
		{__LINE__, 3600, 1, 2, 3600, 10, 17,
		 {"renew in 1 seconds", "renewal time of 1 seconds is too short, using 10 seconds",
		  "rebind time of 2 seconds is too short, using 17 seconds"},
		 {"forcing"}},
		{__LINE__, 3600, 10, 17, 3600, 10, 17, {}, {"too short"}},
		// The renewal 2^31 s away: kept as the server said, the timer
		// clamped to what it holds instead of wrapping to "now".
		{__LINE__, 0xfffffffeu, 0x80000000u, 0xf0000000u, 0xfffffffeu, 0x80000000u, 0xf0000000u,
		 {"renew in 2147483648 seconds"}, {"forcing"}, INT32_MAX},
		{__LINE__, 600, 300, 525, 600, 300, 525, {"renew in 300 seconds", "rebind in 525 seconds"},
		 {"forcing"}},
		// The largest finite lease: 64-bit arithmetic, no wrap.
		{__LINE__, 0xfffffffeu, 0, 0, 0xfffffffeu, 0x7fffffffu, 3758096382u, {}, {}},
		{__LINE__, 0xfffffffeu, 0x80000000u, 0, 0xfffffffeu, 0x7fffffffu, 3758096382u,
		 {"renewal time greater than rebind time, forcing to 2147483647 seconds"}, {}},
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
		EXPECT_EQ(timer, c.want_timer == -1 ? static_cast<int32_t>(c.want_t1) : c.want_timer);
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
		put(*run, c.from, 99);
		varnel_test::StdCapture cap;
		EXPECT_EQ(handle_signal(SIGALRM, *run), Next::go_on);
		EXPECT_NE(cap.out().find("received SIGALRM, renewing lease"), std::string::npos);
		EXPECT_EQ(run->state(), c.to);
		EXPECT_EQ(timer_left_s(*run), 0);
		EXPECT_EQ(run->xid(), 0u);
	}
}

TEST_F(Machine, TwoSigalrmsWhileBoundAskForTheLeaseAgain)
{
	put(*run, STATE_BOUND, 1800, Xid::clear);
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_signal(SIGALRM, *run), Next::go_on);
	EXPECT_EQ(handle_signal(SIGALRM, *run), Next::go_on);
	EXPECT_EQ(run->state(), STATE_INIT);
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
			put(*run, s, 30);
			varnel_test::StdCapture cap;
			EXPECT_EQ(handle_signal(sig.sig, *run), Next::stop);
			EXPECT_NE((cap.out() + cap.err()).find(sig.log), std::string::npos);
			EXPECT_EQ(run->state(), s);
		}
	}
}

TEST_F(Machine, SighupWithoutALeaseReleasesNothing)
{
	for (ClientState s : {STATE_INIT, STATE_REQUESTING, STATE_RENEW_REQUESTED}) {
		SCOPED_TRACE(s);
		put(*run, s, 30);
		varnel_test::StdCapture cap;
		EXPECT_EQ(handle_signal(SIGHUP, *run), Next::stop);
		EXPECT_NE(cap.err().find("received SIGHUP, but we no have lease to release"),
			  std::string::npos);
		EXPECT_FALSE(wire->is_open());
	}
	EXPECT_TRUE(wire->sent.empty());
}

TEST_F(Machine, SighupOnALinkLocalLeaseDropsTheFileWithoutARelease)
{
	FILE *f = std::fopen(iface().infofile, "w");
	ASSERT_NE(f, nullptr);
	std::fputs("IPADDR='169.254.7.7'\n", f);
	std::fclose(f);
	put(*run, STATE_BOUND, 10, Xid::clear);
	run->lease().address = ip("169.254.7.7");
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_signal(SIGHUP, *run), Next::stop);
	EXPECT_NE(cap.out().find("received SIGHUP, releasing lease"), std::string::npos);
	EXPECT_EQ(cap.out().find("DHCP_RELEASE"), std::string::npos);
	EXPECT_TRUE(wire->sent.empty());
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
	run->fds[signal_entry].fd = signal_fd();
	options.timeout = 1;
	put(*run, STATE_BOUND, 1, Xid::clear);

	varnel_test::StdCapture cap;
	for (int i = 0; i < 6; ++i)
		std::raise(SIGALRM);
	std::raise(SIGTERM);
	std::raise(SIGHUP);

	std::vector<int> seen;
	for (int pass = 0; pass < 20; ++pass) {
		const Woken woken = wait_for_packet(*run);
		const int sig = next_signal(&run->fds[signal_entry]);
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
	run->fds[signal_entry].fd = signal_fd();
	options.timeout = 5;
	put(*run, STATE_BOUND, 0, Xid::clear); // expired
	std::raise(SIGALRM);
	EXPECT_EQ(wait_for_packet(*run), Woken::ready);
	EXPECT_EQ(next_signal(&run->fds[signal_entry]), SIGALRM);
	// Taken once: queue and pipe copies are both consumed.
	EXPECT_EQ(wait_for_packet(*run), Woken::timer);
	EXPECT_EQ(next_signal(&run->fds[signal_entry]), -1);
	signal_reset();
}

// ---- timer expiry ----------------------------------------------------

TEST_F(Machine, RequestTimeoutGoesBackToInitKeepingTheXid)
{
	options.timeout = 20;
	put(*run, STATE_REQUESTING, -2, Xid::draw, DHCP_REQUEST);
	const uint32_t xid = run->xid();
	ASSERT_TRUE(wire->is_open());
	EXPECT_EQ(handle_timeout(*run), Next::go_on);
	EXPECT_EQ(run->state(), STATE_INIT);
	EXPECT_EQ(run->xid(), xid);
	EXPECT_EQ(timer_left_s(*run), 0);
	// Nothing in flight any more: the socket is parked, nothing is resent.
	EXPECT_EQ(run->request().type, 0);
	EXPECT_FALSE(wire->is_open());
}

TEST_F(Machine, LinkLocalLeaseExpiryStartsDiscoveryKeepingTheAddress)
{
	for (ClientState s : {STATE_BOUND, STATE_RENEW_REQUESTED}) {
		SCOPED_TRACE(s);
		put(*run, s, 0);
		run->lease().address = ip("169.254.9.9");
		iface().previous_address = ip("169.254.9.9");
		EXPECT_EQ(handle_timeout(*run), Next::go_on);
		EXPECT_EQ(run->state(), STATE_INIT);
		EXPECT_EQ(run->xid(), 0u);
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
		put(*run, STATE_INIT, 0);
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

// The lease's deadlines come from unsigned times; a wrapped one would fire at
// once (or never). Each is worked out in 64 bits, ordered renewal <=
// rebinding <= end whatever the record holds, and the machine waits for each
// in turn.
TEST_F(Machine, LeaseDeadlinesNeitherWrapNorComeOutOfOrder)
{
	const struct {
		int line;
		uint32_t lease, t1, t2;
		int64_t renew_s, rebind_s; // before the noise (up to 1/20 early)
	} cases[] = {
		{__LINE__, 3600, 1800, 3150, 1800, 3150},
		{__LINE__, 0xfffffffeu, 0x80000000u, 0xf0000000u, 0x80000000, 0xf0000000},
		{__LINE__, 0xfffffffeu, 0x10u, 0xfffffff0u, 0x10, 0xfffffff0},
		// A recalled lease may hold times out of order: the renewal never
		// comes after the rebind, the rebind never after the end.
		{__LINE__, 1000, 900, 100, 100, 100},
		{__LINE__, 100, 50, 200, 50, 100},
	};
	options.timeout = 20;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		dhcp_lease &lease = run->lease();
		lease.address = ip("192.0.2.70");
		lease.leasetime = c.lease;
		lease.renewaltime = c.t1;
		lease.rebindtime = c.t2;
		const int64_t start_ms = clock.boot_ms();
		(void)transition(*run, Step{.to = STATE_BOUND, .xid = Xid::clear, .due = Due::renewal,
					    .bind = true, .bound_at_ms = start_ms});
		const Deadlines d = run->deadlines();
		EXPECT_EQ(d.lease_end_ms, start_ms + int64_t{c.lease} * 1000);
		EXPECT_LE(d.renew_ms, d.rebind_ms);
		EXPECT_LE(d.rebind_ms, d.lease_end_ms);
		EXPECT_GT(d.renew_ms, start_ms);
		for (auto [at_ms, want_s] : {std::pair{d.renew_ms, c.renew_s}, std::pair{d.rebind_ms, c.rebind_s}}) {
			EXPECT_LE(at_ms, start_ms + want_s * 1000);
			EXPECT_GE(at_ms, start_ms + (want_s - want_s / 20) * 1000);
		}
		EXPECT_EQ(d.timer_ms, d.renew_ms);

		auto expire = [&] {
			varnel_test::StdCapture quiet;
			return handle_timeout(*run);
		};
		// T1: the renewal, answered until T2 (or the rebind at once when
		// the two fall together).
		clock.suspend(d.renew_ms - clock.boot_ms());
		EXPECT_EQ(expire(), Next::go_on);
		if (d.renew_ms < d.rebind_ms) {
			EXPECT_EQ(run->state(), STATE_REBINDING);
			EXPECT_EQ(run->deadlines().timer_ms, d.rebind_ms);
			clock.suspend(d.rebind_ms - clock.boot_ms());
			EXPECT_EQ(expire(), Next::go_on);
		}
		if (d.rebind_ms == d.lease_end_ms) {
			// T2 is the lease's end: nothing left to rebind.
			EXPECT_EQ(run->state(), STATE_INIT);
			EXPECT_NE(run->xid(), 0u);
			run->lease().address = ip("192.0.2.70");
			continue;
		}
		EXPECT_EQ(run->state(), STATE_REQUESTING);
		EXPECT_EQ(run->deadlines().timer_ms, d.lease_end_ms);
		EXPECT_EQ(wire->sent.back().type, DHCP_REQUEST);
		run->lease().address = ip("192.0.2.70");
	}
}

// The loop itself, on the run's clock, after an acknowledgement with crafted
// times: ten seconds of it send the few requests a renewal takes, never one
// per pass. A timer that wrapped negative, or a lease of a second, would
// renew, rebind and lose the lease in one pass after another.
TEST_F(Machine, CraftedLeaseTimesSendFewRequestsInTenSeconds)
{
	const struct {
		int line;
		uint32_t lease, t1, t2;
		int most; // requests within ten seconds of the bind
	} cases[] = {
		{__LINE__, 0xfffffffeu, 0x80000000u, 0xf0000000u, 0},
		{__LINE__, 0xfffffffeu, 0xffffffffu, 0xffffffffu, 0},
		{__LINE__, 1, 0, 0, 1},
		{__LINE__, 1, 1, 1, 1},
		{__LINE__, 3600, 1, 2, 1},
		{__LINE__, 0, 0, 0, 0},
	};
	options.timeout = 20;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		clear_lease(&run->lease());
		run->lease().address = ip("192.0.2.70");
		run->lease().serveraddress = ip("192.0.2.1");
		run->lease().leasetime = c.lease;
		run->lease().renewaltime = c.t1;
		run->lease().rebindtime = c.t2;
		varnel_test::StdCapture cap;
		// What the acknowledgement does with the times.
		(void)fix_lease_times(&run->lease());
		(void)transition(*run, Step{.to = STATE_BOUND, .xid = Xid::clear, .due = Due::renewal,
					    .bind = true, .bound_at_ms = clock.boot_ms()});
		const int64_t bound_ms = clock.now_ms();
		const size_t sent_before = wire->sent.size();
		int passes = 0;
		Next next = Next::go_on;
		while (next == Next::go_on && clock.now_ms() - bound_ms < 10'000 && passes < 1000) {
			++passes;
			if (wait_for_packet(*run) == Woken::timer && clock.now_ms() - bound_ms < 10'000)
				next = handle_timeout(*run);
		}
		cap.stop();
		const std::string log = cap.out() + cap.err();
		int requests = 0;
		for (const char *sent : {"renewing lease of", "lost lease, attemping to rebind",
					 "resending DHCP_REQUEST", "broadcasting for a lease of"})
			for (size_t at = log.find(sent); at != std::string::npos; at = log.find(sent, at + 1))
				++requests;
		EXPECT_LE(requests, c.most) << log;
		size_t sent = 0;
		for (size_t i = sent_before; i < wire->sent.size(); ++i)
			if (wire->sent[i].at_ms - (clock.boot_ms() - clock.now_ms()) - bound_ms < 10'000)
				++sent;
		EXPECT_LE(sent, size_t(c.most)) << log;
		EXPECT_LT(passes, 20) << log;
		EXPECT_GT(run->lease().renewaltime, 0u);
	}
}

// A timer of 2^31 - 1 seconds with the socket parked: the wait lasts the
// whole time (in slices that poll's millisecond count can hold) and ends in
// one expiry, neither at once nor never.
TEST_F(Machine, LongestTimerRunsItsFullLengthInOneExpiry)
{
	options.timeout = 20;
	put(*run, STATE_BOUND, INT32_MAX, Xid::clear);
	const int64_t start_ms = clock.now_ms();
	varnel_test::StdCapture cap;
	int idle = 0;
	Woken w;
	while ((w = wait_for_packet(*run)) == Woken::idle)
		++idle;
	EXPECT_EQ(w, Woken::timer);
	EXPECT_EQ(timer_left_s(*run), 0);
	EXPECT_GE(clock.now_ms() - start_ms, int64_t{INT32_MAX} * 1000);
	EXPECT_LT(clock.now_ms() - start_ms, int64_t{INT32_MAX} * 1000 + 1000);
	EXPECT_GT(idle, 0);
	EXPECT_GT(clock.polls, 1);
}

// Each resend puts one line on the console once the threshold is info or
// more verbose; the GUI hears of it through its own send notice. What goes
// out again is the message in flight, under its xid.
TEST_F(Machine, EachResendPrintsOneConsoleLineFromInfoUp)
{
	options.timeout = 20;
	const struct {
		int level;
		ClientState state;
		int type;
		size_t lines;
	} cases[] = {
		{LOG_DEBUG, STATE_INIT, DHCP_DISCOVER, 1},
		{LOG_INFO, STATE_REQUESTING, DHCP_REQUEST, 1},
		{LOG_WARNING, STATE_INIT, DHCP_DISCOVER, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.level);
		setloglevel(c.level);
		put(*run, c.state, 20, Xid::draw, c.type);
		const size_t first = wire->sent.size() - 1;
		// The resend fell due before the wait: the wait resends first.
		clock.suspend(5000);
		varnel_test::StdCapture cap;
		EXPECT_EQ(wait_for_packet(*run), Woken::idle);
		cap.stop();
		const std::string line = std::string("info, resending ") + dhcp_message(c.type) + "\n";
		size_t seen = 0;
		for (size_t at = cap.out().find(line); at != std::string::npos;
		     at = cap.out().find(line, at + 1))
			++seen;
		EXPECT_EQ(seen, c.lines) << cap.out();
		ASSERT_EQ(wire->sent.size(), first + 2);
		EXPECT_EQ(wire->sent.back().type, c.type);
		EXPECT_EQ(wire->sent.back().xid, wire->sent[first].xid);
		EXPECT_EQ(wire->sent.back().options, wire->sent[first].options);
		EXPECT_EQ(run->request().type, c.type);
	}
	setloglevel(LOG_DEBUG);
}

// ---- the stored lease as a fallback -----------------------------------

// A lease starts at the run's own time: what the file stores of an
// acknowledgement is the run's clock, and a recall ages the lease on it.
TEST_F(Machine, LeaseStartIsTheRunsTimeAndItsRecallAgesOnIt)
{
	options.timeout = 20;
	run->lease().address = ip("192.0.2.150");
	run->lease().serveraddress = ip("192.0.2.1");
	put(*run, STATE_REQUESTING, 20, Xid::draw, DHCP_REQUEST);
	wire->reply(varnel_test::ReplySpec{.type = DHCP_ACK, .xid = run->xid(), .lease_s = 600});
	varnel_test::StdCapture cap;
	EXPECT_EQ(run_pass(*run), Next::go_on);
	cap.stop();
	const int64_t acked_s = clock.wall_s(), acked_ms = clock.boot_ms();
	ASSERT_EQ(run->state(), STATE_BOUND) << cap.out() << cap.err();
	EXPECT_EQ(run->lease().leasedfrom, static_cast<uint32_t>(acked_s));
	write_info(&iface(), &run->lease(), &options, true);
	const std::string info = varnel_test::read_file(iface().infofile);
	EXPECT_NE(info.find("LEASEDFROM='" + std::to_string(acked_s) + "'\n"), std::string::npos)
		<< info;

	clock.pause_s(100);
	varnel_test::StdCapture recall;
	const Recall recalled = get_old_lease(*run);
	recall.stop();
	EXPECT_EQ(recalled, Recall::usable) << recall.err();
	EXPECT_TRUE(run->lease().frominfo);
	// The stored start is the acknowledgement's, to the second.
	EXPECT_NEAR(stored_start_ms(*run, run->lease()), acked_ms, 1000);
}

// A stored lease counts from its stored start: recalled with 20 s left when
// no server answers, it is applied and gone 20 s after it was written, give
// or take a resend, and never applied again.
TEST_F(Machine, AStoredLeaseWithTwentySecondsLeftEndsWithIt)
{
	const struct {
		int line;
		int64_t left_s; // of the stored lease when the run starts
		bool applied;
	} cases[] = {
		{__LINE__, 20, true},
		// Ended before the exchange failed: not applied at all.
		{__LINE__, 5, false},
	};
	options.last_lease = true;
	options.timeout = 10;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		host.changes.clear();
		const int64_t leasedfrom = clock.wall_s() - (120 - c.left_s);
		FILE *f = std::fopen(iface().infofile, "w");
		ASSERT_NE(f, nullptr);
		std::fprintf(f, "IPADDR='192.0.2.20'\nNETMASK='255.255.255.0'\nLEASETIME='120'\n"
				"RENEWALTIME='60'\nREBINDTIME='105'\nLEASEDFROM='%lld'\n",
			     static_cast<long long>(leasedfrom));
		std::fclose(f);
		const int64_t written_ms = clock.now_ms();
		put(*run, STATE_INIT, 0, Xid::clear);
		int64_t applied_ms = -1, removed_ms = -1;
		std::string log;
		Next next = Next::go_on;
		for (int pass = 0; pass < 200 && next == Next::go_on; ++pass) {
			varnel_test::StdCapture cap;
			next = run_pass(*run);
			cap.stop();
			log += cap.out() + cap.err();
			for (const auto &change : host.changes) {
				if (change.up && applied_ms < 0)
					applied_ms = clock.now_ms();
				if (!change.up && removed_ms < 0)
					removed_ms = clock.now_ms();
			}
		}
		// Nobody answers and the stored lease is used up: the run ends.
		EXPECT_EQ(next, Next::stop) << log;
		EXPECT_NE(log.find("lease expired"), std::string::npos) << log;
		if (!c.applied) {
			for (const auto &change : host.changes)
				EXPECT_FALSE(change.up) << log;
			continue;
		}
		ASSERT_GE(applied_ms, 0) << log;
		EXPECT_EQ(applied_ms - written_ms, 10'000); // the exchange's time
		ASSERT_GE(removed_ms, 0) << log;
		EXPECT_LE(removed_ms - written_ms, (c.left_s + 3) * 1000) << log;
		size_t ups = 0;
		for (const auto &change : host.changes)
			ups += change.up;
		EXPECT_EQ(ups, 1u) << log;
	}
}

// ---- replies -----------------------------------------------------------

// A reply as the parser hands it over: a fresh record.
LeasePtr reply_lease(const char *address, const char *server)
{
	LeasePtr lease = new_lease();
	lease->address = ip(address);
	lease->netmask = ip("255.255.255.0");
	lease->broadcast = lease->address | ~lease->netmask;
	lease->serveraddress = ip(server);
	lease->leasetime = 600;
	return lease;
}

// Which replies replace the lease record. Whatever is not acted on leaves the
// current record (192.0.2.10 from 192.0.2.1) and the state as they were: a
// forged offer while renewing must not become the address the next
// retransmission asks for, nor an acknowledgement to a discover the lease.
TEST_F(Machine, OnlyRepliesTheStateActsOnReplaceTheLease)
{
	const struct {
		int line;
		ClientState state;
		int type;
		const char *server;
		bool acted;
		const char *log;
	} cases[] = {
		{__LINE__, STATE_REQUESTING, DHCP_OFFER, "192.0.2.1", false,
		 "got subsequent offer of 192.0.2.66, ignoring \n"},
		{__LINE__, STATE_REBINDING, DHCP_OFFER, "192.0.2.1", false,
		 "got subsequent offer of 192.0.2.66, ignoring \n"},
		{__LINE__, STATE_REBINDING, DHCP_OFFER, "192.0.2.9", false, "got subsequent offer"},
		{__LINE__, STATE_INIT, DHCP_ACK, "192.0.2.1", false, "wrong state 0"},
		{__LINE__, STATE_BOUND, DHCP_ACK, "192.0.2.1", false, "wrong state 2"},
		// SIGALRM asked for a renewal that has not gone out yet.
		{__LINE__, STATE_RENEW_REQUESTED, DHCP_ACK, "192.0.2.1", false, "wrong state 6"},
		// While renewing only the lease's server is heard.
		{__LINE__, STATE_REBINDING, DHCP_ACK, "192.0.2.9", false,
		 "ignoring DHCP_ACK from 192.0.2.9, the lease is from 192.0.2.1"},
		{__LINE__, STATE_RENEWING, DHCP_ACK, "192.0.2.9", false,
		 "ignoring DHCP_ACK from 192.0.2.9, the lease is from 192.0.2.1"},
		{__LINE__, STATE_REBINDING, DHCP_NAK, "192.0.2.9", false,
		 "ignoring DHCP_NAK from 192.0.2.9, the lease is from 192.0.2.1"},
		{__LINE__, STATE_REQUESTING, DHCP_INFORM, "192.0.2.1", false, "8 not an ACK or OFFER"},
		{__LINE__, STATE_REQUESTING, DHCP_DECLINE, "192.0.2.1", false, "4 not an ACK or OFFER"},
		// Requesting an offer names its server too.
		{__LINE__, STATE_REQUESTING, DHCP_ACK, "192.0.2.9", false,
		 "ignoring DHCP_ACK from 192.0.2.9, the lease is from 192.0.2.1"},
		{__LINE__, STATE_REQUESTING, DHCP_NAK, "192.0.2.9", false,
		 "ignoring DHCP_NAK from 192.0.2.9, the lease is from 192.0.2.1"},
		// Acted on: a negative answer from the lease's server, or from any
		// server once the request named none (rebinding, a recalled lease).
		{__LINE__, STATE_REBINDING, DHCP_NAK, "192.0.2.1", true, "received NAK: "},
		{__LINE__, STATE_REQUESTING, DHCP_NAK, "192.0.2.1", true, "received NAK: "},
		{__LINE__, STATE_INIT, DHCP_NAK, "192.0.2.9", true, "received NAK: "},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		clear_lease(&run->lease());
		run->lease().address = ip("192.0.2.10");
		run->lease().serveraddress = ip("192.0.2.1");
		put(*run, c.state, 30);
		const uint32_t xid = run->xid();
		const size_t sent = wire->sent.size();
		varnel_test::StdCapture cap;
		EXPECT_EQ(handle_reply(*run, c.type, reply_lease("192.0.2.66", c.server)), Next::go_on);
		cap.stop();
		const std::string log = cap.out() + cap.err();
		EXPECT_NE(log.find(c.log), std::string::npos) << log;
		if (c.acted) {
			EXPECT_EQ(run->state(), STATE_INIT);
			EXPECT_EQ(run->lease().address, 0u);
		} else {
			EXPECT_EQ(run->state(), c.state);
			EXPECT_EQ(run->lease().address, ip("192.0.2.10"));
			EXPECT_EQ(run->lease().serveraddress, ip("192.0.2.1"));
			EXPECT_EQ(run->xid(), xid);
			EXPECT_EQ(timer_left_s(*run), 30);
		}
		EXPECT_EQ(wire->sent.size(), sent);
		EXPECT_TRUE(host.changes.empty());
	}
	// A lease that names no server (recalled, or rebinding) hears anyone.
	for (ClientState state : {STATE_REQUESTING, STATE_REBINDING}) {
		SCOPED_TRACE(state);
		clear_lease(&run->lease());
		run->lease().address = ip("192.0.2.10");
		put(*run, state, 30);
		varnel_test::StdCapture cap;
		EXPECT_EQ(handle_reply(*run, DHCP_NAK, reply_lease("0.0.0.0", "192.0.2.9")), Next::go_on);
		EXPECT_EQ(run->state(), STATE_INIT);
	}
}

TEST_F(Machine, NakStartsOverWithNothingKept)
{
	put(*run, STATE_REQUESTING, 12);
	run->lease().address = ip("192.0.2.9");
	LeasePtr nak = new_lease();
	nak->message = xstrdup("wrong network");
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_reply(*run, DHCP_NAK, std::move(nak)), Next::go_on);
	EXPECT_NE(cap.out().find("received NAK: wrong network"), std::string::npos);
	EXPECT_EQ(run->state(), STATE_INIT);
	EXPECT_EQ(run->xid(), 0u);
	EXPECT_EQ(timer_left_s(*run), 0);
	EXPECT_EQ(run->lease().address, 0u);
	EXPECT_EQ(run->lease().message, nullptr);
	// The pause before the new discovery, on the run's clock.
	EXPECT_EQ(clock.paused_s, 1u);
}

// Addresses no server may hand out, and their neighbours that one may.
TEST(Addresses, RefusesWhatNoServerMayHandOut)
{
	const struct {
		int line;
		const char *address, *netmask, *server;
		const char *why; // nullptr: usable
	} cases[] = {
		{__LINE__, "0.0.0.0", "255.255.255.0", "192.0.2.1", "no address"},
		{__LINE__, "127.0.0.5", "255.0.0.0", "192.0.2.1", "a loopback address"},
		{__LINE__, "127.255.255.254", "255.255.255.0", "192.0.2.1", "a loopback address"},
		{__LINE__, "224.0.0.5", "255.255.255.0", "192.0.2.1", "a multicast address"},
		{__LINE__, "239.255.255.254", "255.255.255.0", "192.0.2.1", "a multicast address"},
		{__LINE__, "240.0.0.5", "255.255.255.0", "192.0.2.1", "a reserved address"},
		{__LINE__, "255.255.255.255", "255.255.255.0", "192.0.2.1", "the broadcast address"},
		{__LINE__, "192.0.2.255", "255.255.255.0", "192.0.2.1", "the subnet's broadcast address"},
		{__LINE__, "192.0.2.0", "255.255.255.0", "192.0.2.1", "the subnet's network address"},
		{__LINE__, "10.1.255.255", "255.255.0.0", "192.0.2.1", "the subnet's broadcast address"},
		{__LINE__, "192.0.2.3", "255.255.255.252", "192.0.2.1", "the subnet's broadcast address"},
		{__LINE__, "192.0.2.1", "255.255.255.0", "192.0.2.1", "the server's own address"},
		{__LINE__, "192.0.2.150", "255.255.255.0", "192.0.2.1", nullptr},
		{__LINE__, "192.0.2.254", "255.255.255.0", "192.0.2.1", nullptr},
		{__LINE__, "192.0.2.1", "255.255.255.0", "192.0.2.2", nullptr},
		{__LINE__, "126.255.255.254", "255.0.0.0", "192.0.2.1", nullptr},
		{__LINE__, "128.0.0.1", "255.255.0.0", "192.0.2.1", nullptr},
		{__LINE__, "223.255.255.254", "255.255.255.0", "192.0.2.1", nullptr},
		{__LINE__, "192.0.2.2", "255.255.255.252", "192.0.2.1", nullptr},
		// A /31 has no network or broadcast address; a /32 is the address.
		{__LINE__, "192.0.2.4", "255.255.255.254", "192.0.2.1", nullptr},
		{__LINE__, "192.0.2.5", "255.255.255.254", "192.0.2.1", nullptr},
		{__LINE__, "192.0.2.255", "255.255.255.255", "192.0.2.1", nullptr},
		// A server's inform reply names no server either way.
		{__LINE__, "192.0.2.9", "255.255.255.0", "0.0.0.0", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		dhcp_lease lease{};
		lease.address = ip(c.address);
		lease.netmask = ip(c.netmask);
		lease.broadcast = lease.address | ~lease.netmask;
		lease.serveraddress = ip(c.server);
		const char *why = unusable_address(lease);
		if (c.why)
			EXPECT_STREQ(why, c.why);
		else
			EXPECT_EQ(why, nullptr) << why;
	}
	// A broadcast option naming the address itself.
	dhcp_lease lease{};
	lease.address = ip("192.0.2.77");
	lease.netmask = ip("255.255.255.0");
	lease.broadcast = lease.address;
	EXPECT_STREQ(unusable_address(lease), "the subnet's broadcast address");
}

// An offer of such an address is ignored; the client goes on selecting.
TEST_F(Machine, OfferOfAnUnusableAddressIsIgnored)
{
	options.timeout = 20;
	put(*run, STATE_INIT, 17, Xid::draw, DHCP_DISCOVER);
	const uint32_t xid = run->xid();
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_reply(*run, DHCP_OFFER, reply_lease("127.0.0.5", "192.0.2.1")), Next::go_on);
	cap.stop();
	EXPECT_NE(cap.err().find("ignoring offer of 127.0.0.5 from 192.0.2.1: a loopback address"),
		  std::string::npos)
		<< cap.err();
	EXPECT_EQ(run->state(), STATE_INIT);
	EXPECT_EQ(run->lease().address, 0u);
	EXPECT_EQ(run->xid(), xid);
	EXPECT_EQ(timer_left_s(*run), 17);
	// Still discovering: nothing but the discovery went out.
	EXPECT_EQ(run->request().type, DHCP_DISCOVER);
	ASSERT_EQ(wire->sent.size(), 1u);
}

// An acknowledgement of one is declined, like an address in use: the server
// hears it, the client forgets the lease and starts over after the pause.
TEST_F(Machine, AcknowledgedUnusableAddressIsDeclined)
{
	options.timeout = 20;
	for (ClientState state : {STATE_REQUESTING, STATE_REBINDING}) {
		SCOPED_TRACE(state);
		clock.paused_s = 0;
		run->lease().serveraddress = ip("192.0.2.1");
		put(*run, state, 17, Xid::draw, DHCP_REQUEST);
		const uint32_t xid = run->xid();
		varnel_test::StdCapture cap;
		EXPECT_EQ(handle_reply(*run, DHCP_ACK, reply_lease("192.0.2.255", "192.0.2.1")), Next::go_on);
		cap.stop();
		const std::string log = cap.out() + cap.err();
		EXPECT_NE(log.find("declining 192.0.2.255 from 192.0.2.1: the subnet's broadcast address"),
			  std::string::npos)
			<< log;
		EXPECT_EQ(log.find("leased"), std::string::npos) << log;
		// The server hears it, under the exchange's xid.
		EXPECT_EQ(wire->sent.back().type, DHCP_DECLINE);
		EXPECT_EQ(wire->sent.back().xid, xid);
		// It names the address it declines.
		EXPECT_EQ(wire->sent.back().address_option(50), ip("192.0.2.255"));
		EXPECT_EQ(run->state(), STATE_INIT);
		EXPECT_EQ(run->xid(), 0u);
		EXPECT_EQ(run->lease().address, 0u);
		EXPECT_EQ(clock.paused_s, 10u);
		EXPECT_TRUE(host.changes.empty());
	}
}

// The conflict check runs on the kernel's transport: the fake interface has
// no index, so it cannot open its socket. A failed check declines like a
// conflict, and the pause before the next discovery is the run's clock's.
TEST_F(Machine, FailedConflictCheckDeclinesForgetsTheLeaseAndPauses)
{
	InterfacePtr record(static_cast<interface_info *>(xzalloc(sizeof(interface_info))));
	std::strcpy(record->name, "fake0");
	record->arpable = true;
	options.arp_check = true;
	options.timeout = 20;
	run = std::make_unique<varnel::client::Run>(options, std::move(record), nullptr, clock);
	run->apply = varnel_test::record_configure;
	put(*run, STATE_REQUESTING, 20);
	LeasePtr ack = reply_lease("192.0.2.60", "192.0.2.1");
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_reply(*run, DHCP_ACK, std::move(ack)), Next::go_on);
	cap.stop();
	const std::string log = cap.out() + cap.err();
	EXPECT_NE(log.find("checking 192.0.2.60 is available on attached networks"), std::string::npos)
		<< log;
	EXPECT_NE(log.find("sending DHCP_DECLINE"), std::string::npos) << log;
	EXPECT_NE(log.find("sleeping for 10 seconds"), std::string::npos) << log;
	EXPECT_EQ(log.find("leased"), std::string::npos) << log;
	EXPECT_EQ(run->state(), STATE_INIT);
	EXPECT_EQ(run->xid(), 0u);
	EXPECT_EQ(timer_left_s(*run), 0);
	EXPECT_EQ(run->lease().address, 0u);
	EXPECT_EQ(iface().fd, -1);
	EXPECT_EQ(clock.paused_s, 10u);
	EXPECT_TRUE(host.changes.empty());
}

// The same through the transport: a taken address is declined on the wire.
TEST_F(Machine, TakenAddressIsDeclinedOnTheWire)
{
	options.arp_check = true;
	options.timeout = 20;
	wire->claim_result = varnel::arp::ClaimResult::taken;
	put(*run, STATE_REQUESTING, 20, Xid::draw, DHCP_REQUEST);
	const uint32_t xid = run->xid();
	varnel_test::StdCapture cap;
	EXPECT_EQ(handle_reply(*run, DHCP_ACK, reply_lease("192.0.2.60", "192.0.2.1")), Next::go_on);
	cap.stop();
	EXPECT_EQ(wire->claimed, std::vector<uint32_t>{ip("192.0.2.60")});
	ASSERT_EQ(wire->sent.size(), 2u);
	EXPECT_EQ(wire->sent[1].type, DHCP_DECLINE);
	EXPECT_EQ(wire->sent[1].xid, xid);
	EXPECT_EQ(run->state(), STATE_INIT);
	EXPECT_EQ(clock.paused_s, 10u);
	EXPECT_TRUE(host.changes.empty());
}

} // namespace

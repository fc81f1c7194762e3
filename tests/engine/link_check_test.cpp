// SPDX-License-Identifier: MIT
// The carrier check on a manual clock and the in-memory transport: the
// engine is told of carrier changes as the link watch reports them, replies
// come in through the transport, and what went out (types, xids, addresses,
// options) and what the host saw are asserted. The lab suite (tests/link)
// runs the same steps against real servers; this covers what a lab cannot
// stage: exact timers, an exchange without a time limit, an infinite lease,
// a signal in the middle, a server silent for exactly as long as it takes.
#include "tests/engine/bound_run.hpp"

#include <csignal>
#include <string>

using namespace varnel::client;
using varnel::interface::Carrier;
using varnel::interface::LinkNews;
using varnel_test::ip4;
using varnel_test::ReplySpec;
using varnel_test::timer_left_s;

namespace {

class CarrierCheck : public varnel_test::BoundRun {
protected:
	// The link watch's first report, then the cable out and back in.
	void unplug_and_replug(std::string *log = nullptr)
	{
		varnel_test::StdCapture cap;
		EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::up}), Next::go_on);
		EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::down}), Next::go_on);
		EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::up}), Next::go_on);
		if (log)
			*log = cap.out() + cap.err();
	}
	// The carrier back and INIT_REBOOT's request out: REBOOTING.
	void replug_and_ask(std::string *log = nullptr)
	{
		unplug_and_replug(log);
		ASSERT_EQ(run->state(), STATE_INIT_REBOOT);
		std::string more;
		EXPECT_EQ(expire(0, &more), Next::go_on);
		if (log)
			*log += more;
		ASSERT_EQ(run->state(), STATE_REBOOTING);
	}

	// A reply the state accepts becomes the lease record, then the check
	// sees it, as in handle_reply.
	bool reply(int type, Next *next, const char *address = "192.0.2.150",
		   const char *server = "0.0.0.0")
	{
		LeasePtr lease = new_lease();
		lease->address = ip4(address);
		lease->serveraddress = ip4(server);
		run->take_lease(std::move(lease));
		return link_reply(*run, type, next);
	}
	// The held timer `left_s` from now.
	void leave_on_held_timer(int64_t left_s)
	{
		clock.suspend(run->deadlines().timer_ms - clock.boot_ms() - left_s * 1000);
		ASSERT_EQ(timer_left_s(*run), left_s);
	}

	static constexpr int32_t left_at_check_s = 1000; // of the held T1
};

} // namespace

TEST_F(CarrierCheck, CarrierChangesWithoutALeaseAreOnlyLogged)
{
	std::string log;
	unplug_and_replug(&log);
	EXPECT_NE(log.find("info, carrier lost"), std::string::npos) << log;
	EXPECT_NE(log.find("info, carrier regained"), std::string::npos) << log;
	EXPECT_FALSE(run->checking());
	EXPECT_EQ(run->state(), STATE_INIT);
	EXPECT_TRUE(wire->sent.empty());
}

TEST_F(CarrierCheck, TheFirstReportAndRepeatsAreNoChange)
{
	bind();
	varnel_test::StdCapture cap;
	for (Carrier c : {Carrier::up, Carrier::up, Carrier::unknown, Carrier::up})
		EXPECT_EQ(on_link_news(*run, LinkNews{c}), Next::go_on);
	EXPECT_EQ(cap.out().find("carrier"), std::string::npos) << cap.out();
	EXPECT_FALSE(run->checking());
	EXPECT_EQ(run->state(), STATE_BOUND);
}

TEST_F(CarrierCheck, ALostCarrierKeepsTheLeaseAndItsTimer)
{
	bind();
	const Deadlines before = run->deadlines();
	EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::up}), Next::go_on);
	EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::down}), Next::go_on);
	EXPECT_EQ(run->state(), STATE_BOUND);
	EXPECT_EQ(run->deadlines().timer_ms, before.timer_ms);
	EXPECT_EQ(run->lease().address, ip4("192.0.2.150"));
	EXPECT_TRUE(wire->sent.empty());
}

TEST_F(CarrierCheck, TheCarrierBackAsksForTheHeldAddressWithoutAServer)
{
	bind();
	std::string log;
	replug_and_ask(&log);
	EXPECT_NE(log.find("broadcasting for a lease of 192.0.2.150"), std::string::npos) << log;
	EXPECT_NE(log.find("state BOUND -> INIT_REBOOT"), std::string::npos) << log;
	EXPECT_NE(log.find("state INIT_REBOOT -> REBOOTING"), std::string::npos) << log;
	EXPECT_TRUE(run->checking());
	EXPECT_EQ(timer_left_s(*run), 4);
	// What went out: one broadcast request for the held address, as a
	// client with no address yet asks, naming no server.
	ASSERT_EQ(wire->sent.size(), 1u);
	const varnel_test::Sent &request = wire->sent[0];
	EXPECT_EQ(request.type, DHCP_REQUEST);
	EXPECT_EQ(request.xid, run->xid());
	EXPECT_NE(request.xid, 0u);
	EXPECT_EQ(request.to, 0u);
	EXPECT_EQ(request.from, 0u);
	EXPECT_EQ(request.ciaddr, 0u);
	EXPECT_FALSE(request.unicast);
	EXPECT_EQ(request.address_option(50), ip4("192.0.2.150"));
	EXPECT_FALSE(request.option(54));
	ASSERT_TRUE(run->held);
	EXPECT_EQ(run->held->lease->serveraddress, ip4("192.0.2.1"));
	EXPECT_EQ(run->held->state, STATE_BOUND);
}

TEST_F(CarrierCheck, SilenceDiscoversThenNoOfferPutsTheLeaseBackWithItsTimer)
{
	bind();
	leave_on_held_timer(left_at_check_s);
	const Deadlines held = run->deadlines();
	replug_and_ask();
	std::string log;
	// The check's window ends: a discovery, within the exchange's budget.
	EXPECT_EQ(expire(0, &log), Next::go_on);
	EXPECT_NE(log.find("broadcasting for a lease\n"), std::string::npos) << log;
	EXPECT_EQ(wire->sent.back().type, DHCP_DISCOVER);
	EXPECT_EQ(wire->sent.back().xid, run->xid());
	EXPECT_TRUE(run->checking());
	EXPECT_EQ(run->state(), STATE_INIT);
	EXPECT_EQ(run->lease().address, 0u);
	EXPECT_EQ(timer_left_s(*run), options.timeout);
	// Nobody offers: the held lease is back, its deadlines as they were.
	EXPECT_EQ(expire(0, &log), Next::go_on);
	EXPECT_NE(log.find("no offer, keeping the lease of 192.0.2.150"), std::string::npos) << log;
	EXPECT_EQ(log.find("lost lease"), std::string::npos) << log;
	EXPECT_EQ(log.find("timed out"), std::string::npos) << log;
	EXPECT_FALSE(run->checking());
	EXPECT_EQ(run->state(), STATE_BOUND);
	EXPECT_EQ(run->xid(), 0u);
	EXPECT_EQ(run->request().type, 0);
	EXPECT_EQ(run->lease().address, ip4("192.0.2.150"));
	EXPECT_EQ(run->lease().serveraddress, ip4("192.0.2.1"));
	EXPECT_EQ(run->deadlines().timer_ms, held.timer_ms);
	EXPECT_EQ(run->deadlines().lease_end_ms, held.lease_end_ms);
	EXPECT_EQ(timer_left_s(*run), left_at_check_s - 4 - options.timeout);
	EXPECT_FALSE(wire->is_open());
	EXPECT_TRUE(host.changes.empty());
}

TEST_F(CarrierCheck, TheDiscoveryNeverOutlastsTheHeldTimer)
{
	const struct {
		int line;
		int32_t left_s;       // of the held timer when the carrier returns
		int32_t option_s;     // the exchange timeout option
		int32_t discovery_s;  // the discovery's budget, 0: none at all
	} cases[] = {
		{__LINE__, 1000, 20, 20},
		{__LINE__, 10, 20, 6},
		// Due during the check's own window: straight back to the lease.
		{__LINE__, 3, 20, 0},
		// No limit on an exchange: the check still ends.
		{__LINE__, 1000, 0, 60},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		options.timeout = c.option_s;
		run->carrier = Carrier::unknown;
		bind();
		leave_on_held_timer(c.left_s);
		replug_and_ask();
		std::string log;
		EXPECT_EQ(expire(0, &log), Next::go_on);
		if (c.discovery_s == 0) {
			EXPECT_FALSE(run->checking());
			EXPECT_EQ(run->state(), STATE_BOUND);
			EXPECT_EQ(timer_left_s(*run), 0);
			continue;
		}
		EXPECT_TRUE(run->checking());
		EXPECT_EQ(timer_left_s(*run), c.discovery_s);
		EXPECT_EQ(expire(0, &log), Next::go_on);
		EXPECT_FALSE(run->checking());
		EXPECT_EQ(run->state(), STATE_BOUND);
	}
}

TEST_F(CarrierCheck, AnAckKeepsTheCheckedLease)
{
	bind();
	replug_and_ask();
	const uint32_t xid = run->xid();
	wire->reply(ReplySpec{.type = DHCP_ACK, .xid = xid, .lease_s = 600});
	varnel_test::StdCapture cap;
	EXPECT_EQ(run_pass(*run), Next::go_on);
	cap.stop();
	EXPECT_FALSE(run->checking());
	EXPECT_EQ(run->state(), STATE_BOUND);
	EXPECT_EQ(run->lease().leasetime, 600u);
	// The renewed lease is applied; nothing is removed.
	ASSERT_EQ(host.changes.size(), 1u);
	EXPECT_TRUE(host.changes[0].up);
	EXPECT_EQ(host.changes[0].address, ip4("192.0.2.150"));
	EXPECT_EQ(run->deadlines().lease_end_ms, clock.boot_ms() + 600'000);
}

TEST_F(CarrierCheck, AnOfferDuringTheCheckLeavesItsRequestAlone)
{
	bind();
	replug_and_ask();
	const uint32_t xid = run->xid();
	wire->reply(ReplySpec{.type = DHCP_OFFER, .xid = xid, .address = "192.0.2.99", .server = "192.0.2.7"});
	varnel_test::StdCapture cap;
	EXPECT_EQ(run_pass(*run), Next::go_on);
	EXPECT_NE(cap.out().find("got subsequent offer of 192.0.2.99, ignoring "), std::string::npos);
	// A resend still asks for the held address, of no server.
	EXPECT_EQ(run->lease().address, ip4("192.0.2.150"));
	EXPECT_EQ(run->lease().serveraddress, 0u);
	EXPECT_TRUE(run->checking());
	EXPECT_EQ(run->state(), STATE_REBOOTING);
	EXPECT_EQ(run->xid(), xid);
	EXPECT_EQ(wire->sent.size(), 1u);
}

TEST_F(CarrierCheck, ANakDropsTheLeaseAndStartsOverAtOnce)
{
	bind();
	run->persistent = false;
	replug_and_ask();
	wire->reply(ReplySpec{.type = DHCP_NAK, .xid = run->xid()});
	varnel_test::StdCapture cap;
	EXPECT_EQ(run_pass(*run), Next::go_on);
	cap.stop();
	EXPECT_NE(cap.out().find("received NAK: "), std::string::npos) << cap.out();
	EXPECT_FALSE(run->checking());
	EXPECT_EQ(run->state(), STATE_INIT);
	EXPECT_EQ(run->xid(), 0u);
	EXPECT_EQ(timer_left_s(*run), 0);
	EXPECT_EQ(run->lease().address, 0u);
	// The held lease is what goes from the host.
	ASSERT_EQ(host.changes.size(), 1u);
	EXPECT_FALSE(host.changes[0].up);
	EXPECT_EQ(host.changes[0].address, ip4("192.0.2.150"));
	// No pause: the next pass discovers.
	EXPECT_EQ(clock.paused_s, 0u);
}

TEST_F(CarrierCheck, ANakToTheDiscoverysRequestIsAnOrdinaryNak)
{
	bind();
	replug_and_ask();
	std::string log;
	EXPECT_EQ(expire(0, &log), Next::go_on);
	ASSERT_TRUE(run->checking());
	ASSERT_EQ(run->state(), STATE_INIT);
	Next next = Next::go_on;
	EXPECT_FALSE(reply(DHCP_NAK, &next));
	EXPECT_TRUE(run->checking());
}

TEST_F(CarrierCheck, ASignalActsOnTheHeldLease)
{
	bind();
	const Deadlines held = run->deadlines();
	replug_and_ask();
	end_link_check(*run);
	EXPECT_FALSE(run->checking());
	EXPECT_EQ(run->state(), STATE_BOUND);
	EXPECT_EQ(run->lease().serveraddress, ip4("192.0.2.1"));
	EXPECT_EQ(run->deadlines().timer_ms, held.timer_ms);
	// SIGALRM now renews the held lease, as it would have without the check.
	EXPECT_EQ(handle_signal(SIGALRM, *run), Next::go_on);
	EXPECT_EQ(run->state(), STATE_RENEW_REQUESTED);
}

TEST_F(CarrierCheck, AnInfiniteLeaseComesBackStillWaitingForever)
{
	bind(0xffffffffu);
	EXPECT_EQ(run->deadlines().timer_ms, never_ms);
	replug_and_ask();
	std::string log;
	EXPECT_EQ(expire(0, &log), Next::go_on); // the window
	EXPECT_EQ(expire(0, &log), Next::go_on); // the discovery
	EXPECT_FALSE(run->checking());
	EXPECT_EQ(run->state(), STATE_BOUND);
	EXPECT_EQ(run->deadlines().timer_ms, never_ms);
	EXPECT_EQ(log.find("renewing"), std::string::npos) << log;
}

TEST_F(CarrierCheck, ACarrierBackDuringTheCheckStartsItAgain)
{
	bind();
	const Deadlines held = run->deadlines();
	replug_and_ask();
	const uint32_t first_xid = run->xid();
	EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::down}), Next::go_on);
	EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::up}), Next::go_on);
	EXPECT_EQ(run->state(), STATE_INIT_REBOOT);
	EXPECT_NE(run->xid(), first_xid);
	ASSERT_TRUE(run->held);
	EXPECT_EQ(run->held->lease->serveraddress, ip4("192.0.2.1"));
	EXPECT_EQ(run->held->state, STATE_BOUND);
	EXPECT_EQ(run->held->deadlines.timer_ms, held.timer_ms);
}

TEST_F(CarrierCheck, InformAndLinkLocalLeasesAreNotChecked)
{
	for (bool inform : {true, false}) {
		SCOPED_TRACE(inform);
		options.inform = inform;
		run->carrier = Carrier::unknown;
		bind();
		if (!inform)
			run->iface().previous_address = ip4("169.254.3.4");
		unplug_and_replug();
		EXPECT_FALSE(run->checking());
		EXPECT_EQ(run->state(), STATE_BOUND);
	}
}

TEST_F(CarrierCheck, TheDeletedInterfaceIsNoLongerWatched)
{
	bind();
	EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::up}), Next::go_on);
	LinkNews gone{Carrier::down, true};
	varnel_test::StdCapture cap;
	EXPECT_EQ(on_link_news(*run, gone), Next::go_on);
	EXPECT_NE(cap.out().find("carrier lost"), std::string::npos);
	EXPECT_EQ(run->fds[link_entry].fd, -1);
	// The run goes on with its lease as it always has.
	EXPECT_EQ(run->state(), STATE_BOUND);
}

// A lease of 120 s (T1 10 s, T2 20 s) from a server that stops answering
// from 5 s to 40 s, and the cable out and back in at 22 s, while rebinding.
// The check's request and its discovery go unanswered, the rebind comes
// back whole: from then on the client asks for its lease again, under the
// rebind's xid, and the server that returns renews it. A client that resent
// its discovery under that xid instead would draw offers it must ignore and
// lose the lease at 120 s.
TEST_F(CarrierCheck, AFlapWhileRebindingWithASilentServerKeepsAskingForTheLease)
{
	options.timeout = 10;
	options.persistent = false;
	run->persistent = false;
	const int64_t start_ms = clock.now_ms();
	auto at_s = [&] { return (clock.now_ms() - start_ms) / 1000.0; };
	auto silent = [&] { return at_s() >= 5 && at_s() < 40; };
	size_t answered = 0;
	bool flapped = false;
	int64_t restored_ms = -1;
	uint32_t rebind_xid = 0;
	std::string log;
	clock.stop_at(start_ms + 22'000);
	Next next = Next::go_on;
	while (next == Next::go_on && at_s() < 130) {
		// The server answers what went out, unless it is silent.
		for (; answered < wire->sent.size(); ++answered) {
			const varnel_test::Sent &s = wire->sent[answered];
			if (silent())
				continue;
			if (s.type == DHCP_DISCOVER)
				wire->reply(ReplySpec{.type = DHCP_OFFER, .xid = s.xid, .lease_s = 120});
			else if (s.type == DHCP_REQUEST)
				wire->reply(ReplySpec{.type = DHCP_ACK, .xid = s.xid, .lease_s = 120, .t1_s = 10, .t2_s = 20});
		}
		if (!flapped && clock.now_ms() >= start_ms + 22'000) {
			flapped = true;
			ASSERT_EQ(run->state(), STATE_REQUESTING) << "not rebinding at 22 s";
			rebind_xid = run->xid();
			unplug_and_replug();
		}
		if (flapped && restored_ms < 0 && !run->checking())
			restored_ms = clock.boot_ms();
		varnel_test::StdCapture cap;
		next = run_pass(*run);
		cap.stop();
		log += cap.out() + cap.err();
		if (run->state() == STATE_BOUND && at_s() >= 40)
			break;
	}
	ASSERT_TRUE(flapped);
	ASSERT_GE(restored_ms, 0) << log;
	EXPECT_NE(log.find("no offer, keeping the lease of 192.0.2.150"), std::string::npos) << log;
	// Once the rebind is back, only its request goes out, under its xid.
	std::vector<varnel_test::Sent> after;
	for (const varnel_test::Sent &s : wire->sent)
		if (s.at_ms >= restored_ms)
			after.push_back(s);
	ASSERT_FALSE(after.empty()) << log;
	for (const varnel_test::Sent &s : after) {
		EXPECT_EQ(s.type, DHCP_REQUEST);
		EXPECT_EQ(s.xid, rebind_xid);
		EXPECT_EQ(s.to, 0u); // a rebind is broadcast
	}
	EXPECT_EQ(log.find("got subsequent offer"), std::string::npos) << log;
	// The returning server renewed it: bound again soon after 40 s, and
	// the address never left the host.
	EXPECT_EQ(run->state(), STATE_BOUND) << log;
	EXPECT_LT(at_s(), 45);
	for (const auto &change : host.changes)
		EXPECT_TRUE(change.up);
	EXPECT_EQ(log.find("lost lease\n"), std::string::npos) << log;
}

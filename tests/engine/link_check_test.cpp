// SPDX-License-Identifier: MIT
// The carrier check on a manual clock: the engine is told of carrier
// changes as the link watch reports them and of replies as the reply
// handler passes them on, and the run's state, timer and lease record show
// what it did. The lab suite (tests/link) runs the same steps against real
// servers; this covers what a lab cannot stage: exact timers, an exchange
// without a time limit, an infinite lease, a signal in the middle.
#include "tests/engine/bound_run.hpp"

#include <csignal>
#include <string>

using namespace varnel::client;
using varnel::interface::Carrier;
using varnel::interface::LinkNews;
using varnel_test::ip4;

namespace {

using Phase = LinkCheck::Phase;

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

	// A reply the state accepts becomes the lease record, then the check sees
	// it, as in handle_reply.
	bool reply(int type, Next *next, const char *address = "192.0.2.150",
		   const char *server = "0.0.0.0")
	{
		LeasePtr lease = new_lease();
		lease->address = ip4(address);
		lease->serveraddress = ip4(server);
		run->take_lease(std::move(lease));
		return link_reply(*run, type, next);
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
	EXPECT_EQ(run->link.phase, Phase::none);
	EXPECT_EQ(run->state, STATE_INIT);
	EXPECT_EQ(log.find("sending"), std::string::npos) << log;
}

TEST_F(CarrierCheck, TheFirstReportAndRepeatsAreNoChange)
{
	bind();
	varnel_test::StdCapture cap;
	for (Carrier c : {Carrier::up, Carrier::up, Carrier::unknown, Carrier::up})
		EXPECT_EQ(on_link_news(*run, LinkNews{c}), Next::go_on);
	EXPECT_EQ(cap.out().find("carrier"), std::string::npos) << cap.out();
	EXPECT_EQ(run->link.phase, Phase::none);
	EXPECT_EQ(run->state, STATE_BOUND);
}

TEST_F(CarrierCheck, ALostCarrierKeepsTheLeaseAndItsTimer)
{
	bind();
	run->timeout = left_at_check_s;
	EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::up}), Next::go_on);
	EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::down}), Next::go_on);
	EXPECT_EQ(run->state, STATE_BOUND);
	EXPECT_EQ(run->timeout, left_at_check_s);
	EXPECT_EQ(run->lease().address, ip4("192.0.2.150"));
}

TEST_F(CarrierCheck, TheCarrierBackAsksForTheHeldAddressWithoutAServer)
{
	bind();
	run->timeout = left_at_check_s;
	std::string log;
	unplug_and_replug(&log);
	EXPECT_NE(log.find("broadcasting for a lease of 192.0.2.150"), std::string::npos) << log;
	EXPECT_NE(log.find("sending DHCP_REQUEST"), std::string::npos) << log;
	EXPECT_EQ(run->link.phase, Phase::verifying);
	EXPECT_EQ(run->state, STATE_REQUESTING);
	EXPECT_NE(run->xid, 0u);
	EXPECT_EQ(run->timeout, 4);
	// What the request is built from: the address, no server.
	EXPECT_EQ(run->lease().address, ip4("192.0.2.150"));
	EXPECT_EQ(run->lease().serveraddress, 0u);
	ASSERT_TRUE(run->link.held);
	EXPECT_EQ(run->link.held->serveraddress, ip4("192.0.2.1"));
}

TEST_F(CarrierCheck, SilenceDiscoversThenNoOfferPutsTheLeaseBackWithItsTimer)
{
	bind();
	run->timeout = left_at_check_s;
	unplug_and_replug();
	std::string log;
	// The check's window ends: a discovery, within the exchange's budget.
	EXPECT_EQ(expire(0, &log), Next::go_on);
	EXPECT_NE(log.find("broadcasting for a lease\n"), std::string::npos) << log;
	EXPECT_NE(log.find("sending DHCP_DISCOVER"), std::string::npos) << log;
	EXPECT_EQ(run->link.phase, Phase::discovering);
	EXPECT_EQ(run->state, STATE_INIT);
	EXPECT_EQ(run->lease().address, 0u);
	EXPECT_EQ(run->timeout, options.timeout);
	// Nobody offers: the held lease is back, its timer counted on.
	EXPECT_EQ(expire(0, &log), Next::go_on);
	EXPECT_NE(log.find("no offer, keeping the lease of 192.0.2.150"), std::string::npos) << log;
	EXPECT_EQ(log.find("lost lease"), std::string::npos) << log;
	EXPECT_EQ(log.find("timed out"), std::string::npos) << log;
	EXPECT_EQ(run->link.phase, Phase::none);
	EXPECT_EQ(run->state, STATE_BOUND);
	EXPECT_EQ(run->xid, 0u);
	EXPECT_EQ(run->lease().address, ip4("192.0.2.150"));
	EXPECT_EQ(run->lease().serveraddress, ip4("192.0.2.1"));
	EXPECT_EQ(run->timeout, left_at_check_s - 4 - options.timeout);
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
		bind();
		run->timeout = c.left_s;
		run->link = LinkCheck{};
		unplug_and_replug();
		std::string log;
		EXPECT_EQ(expire(0, &log), Next::go_on);
		if (c.discovery_s == 0) {
			EXPECT_EQ(run->link.phase, Phase::none);
			EXPECT_EQ(run->state, STATE_BOUND);
			EXPECT_EQ(run->timeout, 0);
			continue;
		}
		EXPECT_EQ(run->link.phase, Phase::discovering);
		EXPECT_EQ(run->timeout, c.discovery_s);
		EXPECT_EQ(expire(0, &log), Next::go_on);
		EXPECT_EQ(run->link.phase, Phase::none);
		EXPECT_EQ(run->state, STATE_BOUND);
	}
}

TEST_F(CarrierCheck, AnAckKeepsTheCheckedLease)
{
	bind();
	unplug_and_replug();
	Next next = Next::go_on;
	// The reply handler goes on with the acknowledgement as usual.
	EXPECT_FALSE(reply(DHCP_ACK, &next));
	EXPECT_EQ(run->link.phase, Phase::none);
	EXPECT_FALSE(run->link.held);
}

TEST_F(CarrierCheck, AnOfferDuringTheCheckLeavesItsRequestAlone)
{
	bind();
	unplug_and_replug();
	LeasePtr offer = new_lease();
	offer->address = ip4("192.0.2.99");
	offer->serveraddress = ip4("192.0.2.7");
	varnel_test::StdCapture cap;
	// The reply handler refuses an offer while a request waits, before the
	// check or the record sees it.
	EXPECT_EQ(handle_reply(*run, DHCP_OFFER, std::move(offer)), Next::go_on);
	EXPECT_NE(cap.out().find("got subsequent offer of 192.0.2.99, ignoring "), std::string::npos);
	// A resend still asks for the held address, of no server.
	EXPECT_EQ(run->lease().address, ip4("192.0.2.150"));
	EXPECT_EQ(run->lease().serveraddress, 0u);
	EXPECT_EQ(run->link.phase, Phase::verifying);
	EXPECT_EQ(run->state, STATE_REQUESTING);
}

TEST_F(CarrierCheck, ANakDropsTheLeaseAndStartsOverAtOnce)
{
	bind();
	unplug_and_replug();
	Next next = Next::stop;
	varnel_test::StdCapture cap;
	EXPECT_TRUE(reply(DHCP_NAK, &next));
	EXPECT_EQ(next, Next::go_on);
	EXPECT_NE(cap.out().find("received NAK: "), std::string::npos) << cap.out();
	EXPECT_EQ(run->link.phase, Phase::none);
	EXPECT_EQ(run->state, STATE_INIT);
	EXPECT_EQ(run->xid, 0u);
	EXPECT_EQ(run->timeout, 0);
	EXPECT_EQ(run->lease().address, 0u);
	// No pause: the next pass discovers.
	EXPECT_EQ(clock.paused_s, 0u);
}

TEST_F(CarrierCheck, ANakToTheDiscoverysRequestIsAnOrdinaryNak)
{
	bind();
	unplug_and_replug();
	std::string log;
	EXPECT_EQ(expire(0, &log), Next::go_on);
	ASSERT_EQ(run->link.phase, Phase::discovering);
	Next next = Next::go_on;
	EXPECT_FALSE(reply(DHCP_NAK, &next));
	EXPECT_EQ(run->link.phase, Phase::discovering);
}

TEST_F(CarrierCheck, ASignalActsOnTheHeldLease)
{
	bind();
	run->timeout = left_at_check_s;
	unplug_and_replug();
	end_link_check(*run);
	EXPECT_EQ(run->link.phase, Phase::none);
	EXPECT_EQ(run->state, STATE_BOUND);
	EXPECT_EQ(run->lease().serveraddress, ip4("192.0.2.1"));
	EXPECT_EQ(run->timeout, left_at_check_s);
	// SIGALRM now renews the held lease, as it would have without the check.
	EXPECT_EQ(handle_signal(SIGALRM, *run), Next::go_on);
	EXPECT_EQ(run->state, STATE_RENEW_REQUESTED);
}

TEST_F(CarrierCheck, AnInfiniteLeaseComesBackStillWaitingForever)
{
	bind(0xffffffffu);
	unplug_and_replug();
	std::string log;
	EXPECT_EQ(expire(0, &log), Next::go_on); // the window
	EXPECT_EQ(expire(0, &log), Next::go_on); // the discovery
	EXPECT_EQ(run->link.phase, Phase::none);
	EXPECT_EQ(run->state, STATE_BOUND);
	EXPECT_GT(run->timeout, 0);
	EXPECT_EQ(log.find("renewing"), std::string::npos) << log;
}

TEST_F(CarrierCheck, ACarrierBackDuringTheCheckStartsItAgain)
{
	bind();
	run->timeout = left_at_check_s;
	unplug_and_replug();
	const uint32_t first_xid = run->xid;
	EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::down}), Next::go_on);
	EXPECT_EQ(on_link_news(*run, LinkNews{Carrier::up}), Next::go_on);
	EXPECT_EQ(run->link.phase, Phase::verifying);
	EXPECT_NE(run->xid, first_xid);
	ASSERT_TRUE(run->link.held);
	EXPECT_EQ(run->link.held->serveraddress, ip4("192.0.2.1"));
	EXPECT_EQ(run->timeout, 4);
}

TEST_F(CarrierCheck, InformAndLinkLocalLeasesAreNotChecked)
{
	for (bool inform : {true, false}) {
		SCOPED_TRACE(inform);
		options.inform = inform;
		bind();
		run->link = LinkCheck{};
		if (!inform)
			run->iface().previous_address = ip4("169.254.3.4");
		unplug_and_replug();
		EXPECT_EQ(run->link.phase, Phase::none);
		EXPECT_EQ(run->state, STATE_BOUND);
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
	EXPECT_EQ(run->state, STATE_BOUND);
}

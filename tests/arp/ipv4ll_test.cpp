// SPDX-License-Identifier: MIT
// ipv4ll_get_address on a real veth link: the lease it fills, a second draw
// after a conflict with a peer that holds the first candidate, and the
// lease left alone when a signal or a failure ends the search.
#include "arp/arp.hpp"
#include "tests/arp/arp_peer.hpp"
#include "tests/support/sandbox.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

using namespace arp_test;

namespace {

// Runs the link-local address search on the near end of a veth pair while a capture on the far end
// records its ARP frames. The tests of a successful search replay the seeded random() sequence to
// learn the candidates beforehand, then compare the result with a lease built by hand. The derived
// fixture covers searches that end early, and compares the lease with a copy taken before the
// call. A PeerCapture must be created after the link, whose namespace it enters.
class Ipv4ll : public ::testing::Test {
protected:
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		process_setup();
		link_ = std::make_unique<PeerLink>();
		ASSERT_TRUE(link_->ok());
		iface_ = local_iface();
		// memset also clears padding, which matters because the tests compare whole leases with
		// memcmp.
		std::memset(&lease_, 0, sizeof lease_);
	}

	// The candidates random() will give after srandom(seed).
	static std::vector<uint32_t> draws(unsigned seed, size_t n)
	{
		srandom(seed);
		std::vector<uint32_t> out;
		for (size_t i = 0; i < n; ++i)
			out.push_back(varnel::ipv4ll::candidate_address(random()));
		// Seeding again rewinds the sequence, so the search draws the same candidates. Nothing
		// else may call random() in between.
		srandom(seed);
		return out;
	}

	static dhcp_lease link_local_lease(uint32_t address)
	{
		dhcp_lease l;
		std::memset(&l, 0, sizeof l);
		l.address = address;
		l.netmask = ip("255.255.0.0");
		l.broadcast = ip("169.254.255.255");
		l.leasetime = 20;
		// Renewal is at half of the 20 seconds, and rebinding at seven eighths, 17.5, cut to 17.
		l.renewaltime = 10;
		l.rebindtime = 17;
		return l;
	}

	std::unique_ptr<PeerLink> link_;
	interface_info iface_{};
	dhcp_lease lease_;
};

TEST_F(Ipv4ll, FreeCandidateGetsTheShortLease)
{
	struct Case {
		int line;
		bool arpable;
		size_t frames;
	} cases[] = {
		{__LINE__, true, 5},
		// Without ARP the first candidate is taken unchecked.
		{__LINE__, false, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		iface_.arpable = c.arpable;
		std::memset(&lease_, 0, sizeof lease_);
		const uint32_t first = draws(7, 1)[0];
		PeerCapture capture;
		ASSERT_TRUE(capture.ok());
		LogCapture log;
		EXPECT_EQ(ipv4ll_get_address(&iface_, &lease_), 0);
		// Capturing ends before the checks below, so that their failure messages reach the real
		// output.
		const std::string lines = log.stop();
		const auto frames = capture.stop();

		const dhcp_lease expected = link_local_lease(first);
		EXPECT_EQ(dotted(lease_.address), dotted(first));
		EXPECT_EQ(lease_.leasetime, 20u);
		EXPECT_EQ(lease_.renewaltime, 10u);
		EXPECT_EQ(lease_.rebindtime, 17u);
		EXPECT_EQ(std::memcmp(&lease_, &expected, sizeof lease_), 0)
			<< "fields beyond address, netmask, broadcast and times changed";
		EXPECT_EQ(iface_.fd, -1);
		ASSERT_EQ(frames.size(), c.frames);
		for (const auto &f : frames)
			EXPECT_EQ(decode(f.bytes).tpa, first);
		// A link-local candidate is checked without the info line.
		EXPECT_EQ(count(lines, "is available on attached networks"), 0u) << lines;
	}
}

TEST_F(Ipv4ll, TakenCandidateLeadsToAnotherDrawWithoutAMessage)
{
	const auto candidates = draws(11, 2);
	// With equal draws the second candidate would be taken as well, and the expectations below
	// would not hold.
	ASSERT_NE(candidates[0], candidates[1]);
	// The peer's kernel now owns the address and answers probes for it by itself, so the capture
	// needs no callback.
	ASSERT_EQ(link_->peer_sh("ip addr add " + dotted(candidates[0]) + "/16 dev arp0p"), 0);

	PeerCapture capture;
	ASSERT_TRUE(capture.ok());
	LogCapture log;
	EXPECT_EQ(ipv4ll_get_address(&iface_, &lease_), 0);
	const std::string lines = log.stop();
	const auto frames = capture.stop();

	EXPECT_EQ(dotted(lease_.address), dotted(candidates[1]));
	const dhcp_lease expected = link_local_lease(candidates[1]);
	EXPECT_EQ(std::memcmp(&lease_, &expected, sizeof lease_), 0);

	// Two checks, the first ended by the peer's reply; nothing else is said.
	const std::string conflict =
		"err, ARPOP_REPLY received from " + dotted(candidates[0]) + " (02:00:5e:10:00:02)";
	EXPECT_EQ(count(lines, conflict), 1u) << lines;
	// Numbering restarts with each candidate, so two first probes mean two checks.
	EXPECT_EQ(count(lines, "sending ARP probe #1"), 2u) << lines;
	std::istringstream in(lines);
	for (std::string line; std::getline(in, line);) {
		// rfind with position 0 matches only at the start of the line, making this a prefix test.
		const bool arp_line = line.rfind("debug, sending ARP probe #", 0) == 0 ||
				      line.rfind("debug, sending ARP claim #", 0) == 0 || line == conflict;
		EXPECT_TRUE(arp_line) << line;
	}

	ASSERT_FALSE(frames.empty());
	EXPECT_EQ(decode(frames.front().bytes).tpa, candidates[0]);
	size_t for_second = 0;
	for (const auto &f : frames) {
		const Arp a = decode(f.bytes);
		// Only the free address is ever claimed.
		if (a.spa != 0) {
			EXPECT_EQ(a.spa, candidates[1]);
		}
		for_second += a.tpa == candidates[1];
	}
	// The same five frames as for a free candidate: the earlier conflict does not shorten the
	// second check.
	EXPECT_EQ(for_second, 5u);
}

class Ipv4llStopped : public Ipv4ll {
protected:
	void SetUp() override
	{
		Ipv4ll::SetUp();
		// A skip or fatal failure in the base SetUp only returns from that function, so it has to
		// be tested here.
		if (IsSkipped() || HasFatalFailure())
			return;
		// Whatever the caller left in the record must survive.
		std::memset(&lease_, 0x5a, sizeof lease_);
		// With a non-zero pattern, even a stray write of zeros shows up in the comparison.
		std::memcpy(&before_, &lease_, sizeof lease_);
	}
	bool lease_untouched() const { return std::memcmp(&lease_, &before_, sizeof lease_) == 0; }

	dhcp_lease before_;
};

TEST_F(Ipv4llStopped, SignalEndsTheSearchWithEintr)
{
	ASSERT_EQ(signal_init(), 0);
	ASSERT_EQ(signal_setup(), 0);
	const pthread_t main_thread = pthread_self();
	// The callback runs on the capture thread, so the signal is aimed at the main thread, where
	// the search is running. Testing for index 0 sends it just once.
	PeerCapture capture([main_thread](PeerCapture &, size_t index, const Frame &) {
		if (index == 0)
			pthread_kill(main_thread, SIGINT);
	});
	ASSERT_TRUE(capture.ok());
	errno = 0;
	const int result = ipv4ll_get_address(&iface_, &lease_);
	// Saved at once, because the cleanup calls below may overwrite errno.
	const int error = errno;
	const auto frames = capture.stop();
	const int pending = signal_read(nullptr);
	// Later tests share this process, so the signal state is set up afresh, with SIGCHLD restored
	// last because signal_init changes it.
	signal_reset();
	signal_init();
	restore_sigchld();

	EXPECT_EQ(result, -1);
	EXPECT_EQ(error, EINTR);
	EXPECT_TRUE(lease_untouched());
	EXPECT_EQ(pending, SIGINT);
	EXPECT_EQ(iface_.fd, -1);
	// Two frames at most, against five for a complete check, show that the search stopped early.
	EXPECT_LT(frames.size(), 3u);
}

TEST_F(Ipv4llStopped, FailedCheckEndsTheSearchInsteadOfDrawingAgain)
{
	// No interface has this name, so the check itself fails, which must not be treated as a
	// conflict that calls for another draw.
	std::strcpy(iface_.name, "nosuch0");
	errno = 0;
	EXPECT_EQ(ipv4ll_get_address(&iface_, &lease_), -1);
	EXPECT_NE(errno, 0);
	EXPECT_TRUE(lease_untouched());
}

} // namespace

// SPDX-License-Identifier: MIT
// arp_claim on a real veth link: what reaches the peer, which answers count
// as a conflict, how a signal ends a check, and that the ARP socket is gone
// afterwards whatever happened.
#include "arp/arp.hpp"
#include "tests/arp/arp_peer.hpp"
#include "tests/support/sandbox.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace arp_test;

namespace {

const Bytes zero_mac(6, 0);
const Bytes foreign_mac = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x99};

class ArpClaim : public ::testing::Test {
protected:
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		process_setup();
		link_ = std::make_unique<PeerLink>();
		ASSERT_TRUE(link_->ok());
		iface_ = local_iface();
	}

	std::unique_ptr<PeerLink> link_;
	interface_info iface_{};
	const uint32_t address_ = ip("192.0.2.7");
};

bool is_claim(const Arp &a) { return a.valid && a.op == 1 && a.spa != 0; }

size_t claims_in(const std::vector<Frame> &frames)
{
	size_t n = 0;
	for (const auto &f : frames)
		n += is_claim(decode(f.bytes));
	return n;
}

TEST_F(ArpClaim, QuietLinkSeesThreeProbesThenTwoClaims)
{
	PeerCapture capture;
	ASSERT_TRUE(capture.ok());
	LogCapture log;
	const size_t fds_before = open_fd_count();
	errno = ENOTTY; // a free address leaves the caller's errno alone
	const int result = arp_claim(&iface_, address_);
	const int error = errno;
	const size_t fds_after = open_fd_count();
	const std::string lines = log.stop();
	const auto frames = capture.stop();

	EXPECT_EQ(result, 0);
	EXPECT_EQ(error, ENOTTY);
	EXPECT_EQ(iface_.fd, -1);
	EXPECT_EQ(fds_after, fds_before);

	const Bytes probe = arp_packet(1, local_mac, 0, zero_mac, address_);
	const Bytes claim = arp_packet(1, local_mac, address_, local_mac, address_);
	const Bytes expected[] = {probe, probe, probe, claim, claim};
	ASSERT_EQ(frames.size(), 5u);
	for (size_t i = 0; i < frames.size(); ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(frames[i].bytes, expected[i]);
		EXPECT_TRUE(frames[i].broadcast);
		EXPECT_EQ(frames[i].source, local_mac);
		if (i > 0) {
			// 200 ms apart; the upper bound only guards against a
			// schedule that stalls.
			auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(
				frames[i].at - frames[i - 1].at);
			EXPECT_GE(gap.count(), 150);
			EXPECT_LE(gap.count(), 2000);
		}
	}

	const char *in_order[] = {
		"info, checking 192.0.2.7 is available on attached networks",
		"debug, sending ARP probe #1", "debug, sending ARP probe #2",
		"debug, sending ARP probe #3", "debug, sending ARP claim #1",
		"debug, sending ARP claim #2",
	};
	size_t at = 0;
	for (const char *line : in_order) {
		SCOPED_TRACE(line);
		at = lines.find(line, at);
		ASSERT_NE(at, std::string::npos) << lines;
	}
}

TEST_F(ArpClaim, FireWireSendsProbesButNoClaims)
{
	iface_.family = 24;
	iface_.hwlen = 8;
	const uint8_t eui64[8] = {0x02, 0x00, 0x5e, 0xff, 0xfe, 0x10, 0x00, 0x01};
	std::memcpy(iface_.hwaddr, eui64, 8);

	PeerCapture capture;
	ASSERT_TRUE(capture.ok());
	LogCapture log;
	EXPECT_EQ(arp_claim(&iface_, address_), 0);
	const std::string lines = log.stop();
	const auto frames = capture.stop();

	EXPECT_EQ(count(lines, "sending ARP probe #"), 3u);
	EXPECT_EQ(count(lines, "sending ARP claim #"), 0u) << lines;
	ASSERT_EQ(frames.size(), 3u);
	for (const auto &f : frames) {
		const Arp a = decode(f.bytes);
		ASSERT_TRUE(a.valid);
		EXPECT_EQ(f.bytes.size(), 32u);
		EXPECT_EQ(a.htype, 24);
		EXPECT_EQ(a.hlen, 8);
		EXPECT_EQ(a.sha, Bytes(eui64, eui64 + 8));
		EXPECT_EQ(a.tha, Bytes(8, 0));
		EXPECT_EQ(a.spa, 0u);
		EXPECT_EQ(a.tpa, address_);
	}
	EXPECT_EQ(iface_.fd, -1);
}

TEST_F(ArpClaim, AddressHeldByThePeerIsAConflict)
{
	// The peer's kernel answers our probe for an address it holds.
	ASSERT_EQ(link_->peer_sh("ip addr add 192.0.2.7/24 dev arp0p"), 0);
	PeerCapture capture;
	ASSERT_TRUE(capture.ok());
	LogCapture log;
	const size_t fds_before = open_fd_count();
	errno = 0;
	const int result = arp_claim(&iface_, address_);
	const int error = errno;
	const size_t fds_after = open_fd_count();
	const std::string lines = log.stop();
	const auto frames = capture.stop();

	EXPECT_EQ(result, -1);
	EXPECT_EQ(error, 0);
	EXPECT_NE(lines.find("err, ARPOP_REPLY received from 192.0.2.7 (02:00:5e:10:00:02)"),
		  std::string::npos)
		<< lines;
	EXPECT_EQ(claims_in(frames), 0u);
	EXPECT_EQ(count(lines, "sending ARP claim"), 0u);
	EXPECT_EQ(iface_.fd, -1);
	EXPECT_EQ(fds_after, fds_before);
}

TEST_F(ArpClaim, OnlyAForeignReplyForTheAddressEndsTheCheck)
{
	const uint32_t other = ip("192.0.2.8");
	struct Case {
		int line;
		Bytes packet;
		bool conflict;
	} cases[] = {
		{__LINE__, arp_packet(2, foreign_mac, address_, local_mac, 0), true},
		// Another host probing for, or asking about, the same address.
		{__LINE__, arp_packet(1, foreign_mac, 0, zero_mac, address_), false},
		{__LINE__, arp_packet(1, foreign_mac, other, zero_mac, address_), false},
		// A reply in our own name.
		{__LINE__, arp_packet(2, local_mac, address_, zero_mac, 0), false},
		// A reply about a different address.
		{__LINE__, arp_packet(2, foreign_mac, other, local_mac, address_), false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		// Answer 50 ms after the second probe, mid-way through its period.
		PeerCapture capture([&c](PeerCapture &self, size_t index, const Frame &) {
			if (index != 1)
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
			self.send(local_mac, c.packet);
		});
		ASSERT_TRUE(capture.ok());
		LogCapture log;
		errno = 0;
		const int result = arp_claim(&iface_, address_);
		const int error = errno;
		const std::string lines = log.stop();
		const auto frames = capture.stop();

		EXPECT_EQ(error, 0);
		EXPECT_EQ(iface_.fd, -1);
		if (c.conflict) {
			EXPECT_EQ(result, -1);
			EXPECT_NE(lines.find("ARPOP_REPLY received from 192.0.2.7 (02:00:5e:10:00:99)"),
				  std::string::npos)
				<< lines;
			EXPECT_EQ(claims_in(frames), 0u);
		} else {
			EXPECT_EQ(result, 0);
			EXPECT_EQ(count(lines, "ARPOP_REPLY"), 0u) << lines;
			EXPECT_EQ(frames.size(), 5u);
		}
	}
}

TEST_F(ArpClaim, LinkLocalAddressesAreCheckedWithoutTheInfoLine)
{
	// A name without an index makes the check fail right after the line
	// would have been logged, so each case costs no schedule.
	std::strcpy(iface_.name, "nosuch0");
	struct Case {
		int line;
		uint32_t previous;
		uint32_t address;
		bool info_line;
	} cases[] = {
		{__LINE__, 0, ip("192.0.2.7"), true},
		{__LINE__, ip("192.0.2.1"), ip("192.0.2.7"), true},
		{__LINE__, 0, ip("169.254.7.7"), false},
		{__LINE__, ip("169.254.7.7"), ip("192.0.2.7"), false},
		{__LINE__, 0, ip("169.255.0.1"), true},
		{__LINE__, 0, ip("169.253.255.255"), true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		iface_.previous_address = c.previous;
		LogCapture log;
		EXPECT_EQ(arp_claim(&iface_, c.address), -1);
		const std::string lines = log.stop();
		EXPECT_EQ(count(lines, "is available on attached networks"), c.info_line ? 1u : 0u)
			<< lines;
		EXPECT_EQ(count(lines, "checking " + dotted(c.address) + " is available"),
			  c.info_line ? 1u : 0u);
	}
}

TEST_F(ArpClaim, InterfacesWithoutArpReturnAtOnceWithoutASocket)
{
	ASSERT_EQ(varnel_test::sh("ip link add noarp0 type veth peer name noarp1 && "
				  "ip link set noarp0 arp off up"),
		  0);
	interface_info *noarp = read_interface("noarp0");
	ASSERT_NE(noarp, nullptr);
	// read_interface turns loopback links down (their hardware type is
	// not one we serve), so a loopback record is made by hand.
	interface_info lo = iface_;
	std::strcpy(lo.name, "lo");
	lo.family = 772;
	lo.hwlen = 6;
	std::memset(lo.hwaddr, 0, sizeof lo.hwaddr);
	lo.arpable = false;
	interface_info hand = iface_;
	hand.arpable = false;
	interface_info control = iface_; // ARPable: must open a socket

	// With the descriptor limit at the lowest free number no socket can be
	// opened: a check that tried would fail, as the control case shows.
	int lowest = dup(0);
	ASSERT_GE(lowest, 0);
	close(lowest);
	rlimit saved{};
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);

	struct Case {
		int line;
		interface_info *iface;
		int result;
	} cases[] = {
		{__LINE__, &lo, 0},
		{__LINE__, noarp, 0},
		{__LINE__, &hand, 0},
		{__LINE__, &control, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		LogCapture log;
		rlimit tight = saved;
		tight.rlim_cur = rlim_t(lowest);
		ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
		errno = 0;
		const int result = arp_claim(c.iface, address_);
		const int error = errno;
		setrlimit(RLIMIT_NOFILE, &saved);
		const std::string lines = log.stop();

		EXPECT_EQ(result, c.result);
		EXPECT_EQ(c.iface->fd, -1);
		if (c.result == 0) {
			EXPECT_EQ(error, 0);
			EXPECT_NE(lines.find(std::string("debug, interface `") + c.iface->name +
					     "' is not ARPable"),
				  std::string::npos)
				<< lines;
			EXPECT_EQ(count(lines, "sending ARP"), 0u);
		} else {
			// The C library's if_nametoindex reports a socket it could
			// not open as ENOENT, not EMFILE: any failure will do.
			EXPECT_NE(error, 0);
		}
	}
	free(noarp);
	varnel_test::sh("ip link del noarp0");
}

TEST_F(ArpClaim, FailuresSetErrnoAndLeaveNoPacketSocket)
{
	EXPECT_EQ(arp_claim(nullptr, address_), -1);
	EXPECT_NE(errno, 0);

	// A packet socket left from before goes even when the ARP socket
	// cannot be opened: the caller opens its own again afterwards.
	int earlier[2];
	ASSERT_EQ(pipe(earlier), 0);
	close(earlier[1]);
	std::strcpy(iface_.name, "nosuch0");
	iface_.fd = earlier[0];
	errno = 0;
	EXPECT_EQ(arp_claim(&iface_, address_), -1);
	EXPECT_NE(errno, 0);
	EXPECT_EQ(iface_.fd, -1);
	EXPECT_EQ(fcntl(earlier[0], F_GETFD), -1);
}

// Checks with the signal handlers installed, as during a run.
class ArpClaimSignal : public ArpClaim {
protected:
	void SetUp() override
	{
		ArpClaim::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		ASSERT_EQ(signal_init(), 0);
		ASSERT_EQ(signal_setup(), 0);
		main_thread_ = pthread_self();
	}
	void TearDown() override
	{
		signal_reset();
		restore_sigchld();
		// A fresh pipe, so no test inherits another's signals.
		signal_init();
		restore_sigchld();
	}

	// The pipe's read end has something for the engine's next poll.
	static bool pipe_readable()
	{
		pollfd p = {signal_fd(), POLLIN, 0};
		return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
	}

	pthread_t main_thread_{};
};

TEST_F(ArpClaimSignal, SignalDuringTheCheckEndsItAndStaysForTheEngine)
{
	PeerCapture capture([this](PeerCapture &, size_t index, const Frame &) {
		if (index == 0)
			pthread_kill(main_thread_, SIGTERM);
	});
	ASSERT_TRUE(capture.ok());
	const size_t fds_before = open_fd_count();
	errno = 0;
	const int result = arp_claim(&iface_, address_);
	const int error = errno;
	const size_t fds_after = open_fd_count();
	const auto frames = capture.stop();

	EXPECT_EQ(result, -1);
	EXPECT_EQ(error, EINTR);
	EXPECT_EQ(iface_.fd, -1);
	EXPECT_EQ(fds_after, fds_before);
	EXPECT_EQ(claims_in(frames), 0u);
	EXPECT_LT(frames.size(), 3u);
	// The check took nothing from the queue or the pipe.
	EXPECT_TRUE(pipe_readable());
	EXPECT_EQ(signal_exists(nullptr), 0);
	EXPECT_EQ(signal_read(nullptr), SIGTERM);
}

TEST_F(ArpClaimSignal, SignalQueuedBeforeTheCheckEndsItToo)
{
	// A signal that arrives outside the poll (here: before the check)
	// must not wait for the whole schedule.
	raise(SIGHUP);
	PeerCapture capture;
	ASSERT_TRUE(capture.ok());
	errno = 0;
	const int result = arp_claim(&iface_, address_);
	const int error = errno;
	const auto frames = capture.stop();

	EXPECT_EQ(result, -1);
	EXPECT_EQ(error, EINTR);
	EXPECT_EQ(iface_.fd, -1);
	EXPECT_LE(frames.size(), 1u);
	EXPECT_TRUE(pipe_readable());
	EXPECT_EQ(signal_read(nullptr), SIGHUP);
}

TEST_F(ArpClaimSignal, LeftoverPipeCopyNeitherEndsTheCheckNorSpins)
{
	// The engine took the signal from the queue without reading the pipe;
	// the copy left there is the engine's to read on its next poll.
	raise(SIGALRM);
	ASSERT_EQ(signal_read(nullptr), SIGALRM);
	ASSERT_TRUE(pipe_readable());

	PeerCapture capture;
	ASSERT_TRUE(capture.ok());
	rusage before{}, after{};
	getrusage(RUSAGE_THREAD, &before);
	const auto start = Clock::now();
	const int result = arp_claim(&iface_, address_);
	const auto wall = Clock::now() - start;
	getrusage(RUSAGE_THREAD, &after);
	const auto frames = capture.stop();

	EXPECT_EQ(result, 0);
	EXPECT_EQ(frames.size(), 5u);
	EXPECT_TRUE(pipe_readable());
	// A poll that returns at once for the readable pipe would burn the
	// whole second of the check; sleeping through it costs next to
	// nothing. Half the wall time is a wide margin either way.
	auto cpu_us = [](const rusage &r) {
		return int64_t(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000 + r.ru_utime.tv_usec +
		       r.ru_stime.tv_usec;
	};
	const int64_t wall_us = std::chrono::duration_cast<std::chrono::microseconds>(wall).count();
	EXPECT_LT(cpu_us(after) - cpu_us(before), wall_us / 2);
}

} // namespace

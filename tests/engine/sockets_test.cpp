// SPDX-License-Identifier: MIT
// The run's packet sockets on a real veth link inside the test sandbox: a
// parked socket lets nothing through, the next exchange re-arms the same
// socket and hears only what came after it, an ARP check leaves no socket in
// the record, and a client without the privilege for a packet socket stops
// at once with a line that names it instead of waiting for its timer.
#include "client/client.hpp"
#include "tests/common/capture.hpp"
#include "tests/common/manual_clock.hpp"
#include "tests/socket/peer.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using namespace socket_test;
using varnel::client::InterfacePtr;
using varnel::client::SocketResult;

namespace {

// A DHCP-port datagram whose payload starts with `tag`, so frames can be
// told apart when they are read back.
Bytes frame_to_client(uint8_t tag)
{
	FrameSpec spec;
	spec.payload = pattern(300, tag);
	spec.source_port = DHCP_SERVER_PORT;
	spec.destination_port = DHCP_CLIENT_PORT;
	return build_frame(spec);
}

Bytes recv_frame(int fd)
{
	Bytes frame(2048);
	ssize_t n = ::recv(fd, frame.data(), frame.size(), MSG_DONTWAIT);
	frame.resize(n < 0 ? 0 : size_t(n));
	return frame;
}

ino_t inode_of(int fd)
{
	struct stat st {};
	return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

class RunSockets : public PeerLinkSuite {
protected:
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		ASSERT_TRUE(link_ready_);
		setloglevel(LOG_DEBUG);
		std::strcpy(options.interface, local_link);
		InterfacePtr iface(read_interface(local_link));
		ASSERT_NE(iface, nullptr);
		run = std::make_unique<varnel::client::Run>(options, std::move(iface), nullptr, clock);
	}

	varnel_test::ManualClock clock;
	client_options options{};
	std::unique_ptr<varnel::client::Run> run;
};

TEST_F(RunSockets, ParkedSocketHearsNothingAndIsReArmedClean)
{
	ASSERT_EQ(run->open_dhcp_socket(), SocketResult::ready);
	const int fd = run->iface().fd;
	ASSERT_GE(fd, 0);
	EXPECT_GE(run->iface().listen_fd, 0);
	const ino_t socket_inode = inode_of(fd);

	// Queued before the exchange ends: never read by the next one.
	ASSERT_TRUE(inject(ETH_P_IP, frame_to_client(0xa0)));
	ASSERT_TRUE(readable(fd, 2000));
	run->close_dhcp_socket();
	EXPECT_EQ(run->iface().fd, -1);
	EXPECT_EQ(run->iface().listen_fd, -1);
	EXPECT_EQ(run->socket_open(), varnel::client::SOCKET_CLOSED);
	// Kept, not closed: a close waits for the kernel's grace period.
	EXPECT_EQ(inode_of(fd), socket_inode);
	// Silenced at the loop's next wait, which drops what was queued.
	run->transport().settle();
	EXPECT_FALSE(readable(fd, 0)) << "the parked socket still holds a frame";

	// Arrives while parked: dropped by the kernel.
	ASSERT_TRUE(inject(ETH_P_IP, frame_to_client(0xb0)));

	ASSERT_EQ(run->open_dhcp_socket(), SocketResult::ready);
	ASSERT_GE(run->iface().fd, 0);
	EXPECT_EQ(inode_of(run->iface().fd), socket_inode) << "the same socket serves the run";
	EXPECT_GE(run->iface().listen_fd, 0);
	EXPECT_EQ(run->iface().socket_protocol, 0x0800);

	const Bytes marker = frame_to_client(0xc0);
	ASSERT_TRUE(inject(ETH_P_IP, marker));
	ASSERT_TRUE(readable(run->iface().fd, 2000));
	EXPECT_EQ(recv_frame(run->iface().fd), marker);
	EXPECT_FALSE(readable(run->iface().fd, 0));
}

// The silencing of a park is left to the loop's next wait; a new exchange
// that starts before any wait must still not read the old one's frames.
TEST_F(RunSockets, SocketReArmedBeforeAnyWaitHearsOnlyTheNewExchange)
{
	ASSERT_EQ(run->open_dhcp_socket(), SocketResult::ready);
	const int fd = run->iface().fd;
	ASSERT_GE(fd, 0);
	ASSERT_TRUE(inject(ETH_P_IP, frame_to_client(0xa0)));
	ASSERT_TRUE(readable(fd, 2000));
	run->close_dhcp_socket();

	ASSERT_EQ(run->open_dhcp_socket(), SocketResult::ready);
	ASSERT_EQ(run->iface().fd, fd);
	const Bytes marker = frame_to_client(0xc0);
	ASSERT_TRUE(inject(ETH_P_IP, marker));
	ASSERT_TRUE(readable(fd, 2000));
	EXPECT_EQ(recv_frame(fd), marker);
	EXPECT_FALSE(readable(fd, 0));
}

TEST_F(RunSockets, ArpCheckOnAQuietLinkLeavesNoSocketInTheRecord)
{
	ASSERT_EQ(run->open_dhcp_socket(), SocketResult::ready);
	// No host answers on the peer side; the run's clock makes the five
	// periods pass without waiting.
	EXPECT_EQ(run->claim(htonl(0x0a4d0009)), varnel::arp::ClaimResult::free);
	EXPECT_EQ(run->iface().fd, -1);
	// The exchange's mode is the caller's to change, not the check's.
	EXPECT_EQ(run->socket_open(), varnel::client::SOCKET_OPEN);

	// And the DHCP socket comes back for the decline or the next exchange.
	ASSERT_EQ(run->open_dhcp_socket(), SocketResult::ready);
	EXPECT_EQ(run->iface().socket_protocol, 0x0800);
	const Bytes marker = frame_to_client(0xd0);
	ASSERT_TRUE(inject(ETH_P_IP, marker));
	ASSERT_TRUE(readable(run->iface().fd, 2000));
	EXPECT_EQ(recv_frame(run->iface().fd), marker);
}

// Drops CAP_NET_RAW from this process's effective, permitted and
// inheritable sets; root keeps every other capability.
bool drop_net_raw()
{
	__user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct data[2] = {};
	if (::syscall(SYS_capget, &header, data) != 0)
		return false;
	const unsigned bit = 1u << (CAP_NET_RAW % 32);
	auto &word = data[CAP_NET_RAW / 32];
	word.effective &= ~bit;
	word.permitted &= ~bit;
	word.inheritable &= ~bit;
	return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(RunSockets, WithoutThePrivilegeForAPacketSocketTheRunEndsAtOnce)
{
	run.reset();
	char path[] = "/tmp/engine-noraw-XXXXXX";
	const int out = ::mkstemp(path);
	ASSERT_GE(out, 0);
	pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		::dup2(out, STDOUT_FILENO);
		::dup2(out, STDERR_FILENO);
		if (!drop_net_raw())
			::_exit(10);
		// No timer: the old client would have waited for a socket forever.
		client_options no_raw{};
		std::strcpy(no_raw.interface, local_link);
		no_raw.timeout = 0;
		const int rc = dhcp_run(&no_raw, nullptr);
		std::fflush(nullptr);
		::_exit(rc == -1 ? 0 : 11);
	}
	// Guard only: a client that hangs fails here instead of at the suite's
	// timeout.
	int status = 0;
	pid_t done = 0;
	for (int i = 0; i < 300 && done == 0; ++i) {
		done = ::waitpid(child, &status, WNOHANG);
		if (done == 0)
			::poll(nullptr, 0, 100);
	}
	if (done == 0) {
		::kill(child, SIGKILL);
		::waitpid(child, &status, 0);
	}
	const std::string log = varnel_test::read_file(path);
	::close(out);
	::unlink(path);
	ASSERT_NE(done, 0) << "the client kept running without its socket:\n" << log;
	ASSERT_TRUE(WIFEXITED(status)) << log;
	ASSERT_NE(WEXITSTATUS(status), 10) << "could not drop CAP_NET_RAW";
	EXPECT_EQ(WEXITSTATUS(status), 0) << "dhcp_run did not return -1\n" << log;
	EXPECT_NE(log.find("err, socket: Operation not permitted"), std::string::npos) << log;
	EXPECT_NE(log.find("err, cannot open a packet socket: the client needs CAP_NET_RAW "
			   "(and CAP_NET_ADMIN to configure the interface)"),
		  std::string::npos)
		<< log;
	// It stopped before any send or timeout could be reached.
	EXPECT_EQ(log.find("sendto"), std::string::npos) << log;
	EXPECT_EQ(log.find("timed out"), std::string::npos) << log;
}

} // namespace

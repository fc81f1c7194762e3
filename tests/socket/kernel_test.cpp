// SPDX-License-Identifier: MIT
// The packet transport against the real kernel: sockets opened on one end of
// a veth pair, frames sent from a peer namespace through the link, and the
// kernel's own view of what was attached and bound.
#include "socket/socket.hpp"
#include "tests/socket/frames.hpp"
#include "tests/socket/peer.hpp"
#include "tests/support/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace socket_test;
using varnel::UniqueFd;

namespace {

using varnel::socket::protocol_arp;
using varnel::socket::protocol_ip;

int open_fd_count()
{
	int n = 0;
	DIR *dir = ::opendir("/proc/self/fd");
	while (dir && ::readdir(dir))
		++n;
	if (dir)
		::closedir(dir);
	return n;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

int int_option(int fd, int level, int name)
{
	int value = -1;
	socklen_t len = sizeof value;
	EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
	return value;
}

// The program the kernel holds for the socket, as it reports it back.
std::vector<sock_filter> attached_program(int fd)
{
	socklen_t count = 0;
	EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, nullptr, &count), 0);
	std::vector<sock_filter> program(count);
	EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_GET_FILTER, program.data(), &count), 0);
	return program;
}

void expect_same_program(const std::vector<sock_filter> &got, std::span<const sock_filter> want)
{
	ASSERT_EQ(got.size(), want.size());
	for (size_t i = 0; i < got.size(); ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(got[i].code, want[i].code);
		EXPECT_EQ(got[i].jt, want[i].jt);
		EXPECT_EQ(got[i].jf, want[i].jf);
		EXPECT_EQ(got[i].k, want[i].k);
	}
}

// A DHCP reply as a server on the peer would frame it.
Bytes reply(size_t length, uint8_t seed = 1)
{
	FrameSpec spec;
	spec.payload = pattern(length, seed);
	spec.source = ip(peer_address);
	spec.source_port = DHCP_SERVER_PORT;
	spec.destination_port = DHCP_CLIENT_PORT;
	return build_frame(spec);
}

Bytes arp_packet(uint16_t operation, uint8_t sender_last_octet)
{
	Bytes p = {0x00, 0x01, 0x08, 0x00, 6, 4, uint8_t(operation >> 8), uint8_t(operation),
		   0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 10, 77, 0, sender_last_octet,
		   0, 0, 0, 0, 0, 0, 10, 77, 0, 2};
	return p;
}

// Frames as the socket delivers them, read directly (no framing checks).
Bytes recv_raw(int fd)
{
	Bytes b(4096);
	ssize_t n = ::recv(fd, b.data(), b.size(), MSG_DONTWAIT);
	b.resize(n < 0 ? 0 : size_t(n));
	return b;
}

// An independent packet socket on the local link that reports the kernel's
// per-frame status, to show which frames arrive with checksum offload
// pending.
struct Observer {
	Observer()
	{
		fd.reset(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
		int one = 1;
		EXPECT_EQ(::setsockopt(fd.get(), SOL_PACKET, PACKET_AUXDATA, &one, sizeof one), 0);
		sockaddr_ll link{};
		link.sll_family = AF_PACKET;
		link.sll_protocol = htons(ETH_P_IP);
		link.sll_ifindex = int(if_nametoindex(local_link));
		EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr *>(&link), sizeof link), 0);
	}
	// Next UDP frame to port 68, with whether the kernel marked it.
	bool next(Bytes &frame, bool &csum_not_ready)
	{
		while (readable(fd.get(), 2000)) {
			frame.assign(4096, 0);
			alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
			iovec iov{frame.data(), frame.size()};
			msghdr msg{};
			msg.msg_iov = &iov;
			msg.msg_iovlen = 1;
			msg.msg_control = control;
			msg.msg_controllen = sizeof control;
			ssize_t n = ::recvmsg(fd.get(), &msg, 0);
			if (n < 28)
				continue;
			frame.resize(size_t(n));
			if (frame[9] != 17 || get16(frame, 22) != DHCP_CLIENT_PORT)
				continue;
			csum_not_ready = false;
			for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
				if (c->cmsg_level == SOL_PACKET && c->cmsg_type == PACKET_AUXDATA) {
					tpacket_auxdata aux;
					std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
					csum_not_ready = aux.tp_status & TP_STATUS_CSUMNOTREADY;
				}
			return true;
		}
		return false;
	}
	UniqueFd fd;
};

class Transport : public PeerLinkSuite {
protected:
	static void SetUpTestSuite()
	{
		// Twice (once more in the suite's own set-up): a host that calls it
		// again must not shift the programs off their fields, and every
		// filter test below would show it.
		if (varnel_test::sandboxed())
			setup_packet_filters();
		PeerLinkSuite::SetUpTestSuite();
	}
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		ASSERT_TRUE(link_ready_);
		iface_ = local_interface();
	}
	void TearDown() override
	{
		if (iface_.fd >= 0)
			::close(iface_.fd);
		if (iface_.listen_fd >= 0)
			::close(iface_.listen_fd);
	}

	static interface_info local_interface()
	{
		interface_info iface{};
		std::strcpy(iface.name, local_link);
		iface.family = ARPHRD_ETHER;
		iface.hwlen = 6;
		iface.fd = -1;
		iface.listen_fd = -1;
		return iface;
	}

	// get_packet on the record's socket once it is readable.
	ssize_t receive(Bytes &data, int timeout_ms = 2000)
	{
		if (!readable(iface_.fd, timeout_ms))
			return -2;
		data.assign(iface_.buffer_length, 0);
		Bytes buffer(iface_.buffer_length);
		int32_t len = 0, pos = 1;
		ssize_t n = get_packet(&iface_, data.data(), buffer.data(), &len, &pos);
		EXPECT_EQ(pos, 0);
		return n;
	}

	interface_info iface_{};
};

// ---------------------------------------------------------------------------
// open_socket

TEST_F(Transport, OpenForIpv4SetsUpBothSockets)
{
	int fd = open_socket(&iface_, protocol_ip);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(iface_.fd, fd);
	EXPECT_EQ(iface_.socket_protocol, protocol_ip);
	EXPECT_EQ(iface_.buffer_length, 4096u);
	ASSERT_GE(iface_.listen_fd, 0);
	EXPECT_TRUE(close_on_exec(fd));
	EXPECT_TRUE(close_on_exec(iface_.listen_fd));

	// The packet socket: bound to the link for IPv4, DHCP program attached,
	// per-frame status on.
	sockaddr_ll bound{};
	socklen_t len = sizeof bound;
	ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len), 0);
	EXPECT_EQ(bound.sll_protocol, htons(protocol_ip));
	EXPECT_EQ(bound.sll_ifindex, int(if_nametoindex(local_link)));
	EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
	expect_same_program(attached_program(fd), varnel::socket::dhcp_filter());
	EXPECT_EQ(int_option(fd, SOL_PACKET, PACKET_AUXDATA), 1);

	// The listen socket: port 68 on the interface, address reusable, the
	// smallest receive buffer the kernel allows.
	sockaddr_in local{};
	len = sizeof local;
	ASSERT_EQ(::getsockname(iface_.listen_fd, reinterpret_cast<sockaddr *>(&local), &len), 0);
	EXPECT_EQ(ntohs(local.sin_port), DHCP_CLIENT_PORT);
	EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
	EXPECT_EQ(int_option(iface_.listen_fd, SOL_SOCKET, SO_REUSEADDR), 1);
	EXPECT_LT(int_option(iface_.listen_fd, SOL_SOCKET, SO_RCVBUF), 8192);
	char device[IFNAMSIZ] = {};
	len = sizeof device;
	ASSERT_EQ(::getsockopt(iface_.listen_fd, SOL_SOCKET, SO_BINDTODEVICE, device, &len), 0);
	EXPECT_STREQ(device, local_link);
}

TEST_F(Transport, SecondIpv4OpenReplacesPacketSocketAndKeepsListenSocket)
{
	int first = open_socket(&iface_, protocol_ip);
	ASSERT_GE(first, 0);
	int listen_fd = iface_.listen_fd;
	ASSERT_GE(listen_fd, 0);

	int second = open_socket(&iface_, protocol_ip);
	ASSERT_GE(second, 0);
	EXPECT_NE(second, first);
	EXPECT_EQ(iface_.fd, second);
	EXPECT_FALSE(is_open(first));
	EXPECT_EQ(iface_.listen_fd, listen_fd);
	EXPECT_TRUE(is_open(listen_fd));
}

TEST_F(Transport, ArpOpenNeverOpensListenSocket)
{
	// Without a listen socket...
	ASSERT_GE(open_socket(&iface_, protocol_arp), 0);
	EXPECT_EQ(iface_.listen_fd, -1);
	EXPECT_EQ(iface_.socket_protocol, protocol_arp);
	EXPECT_EQ(iface_.buffer_length, 4096u);
	expect_same_program(attached_program(iface_.fd), varnel::socket::arp_filter());

	// ...and with one from an earlier IPv4 open, which it leaves alone.
	ASSERT_GE(open_socket(&iface_, protocol_ip), 0);
	int listen_fd = iface_.listen_fd;
	ASSERT_GE(listen_fd, 0);
	ASSERT_GE(open_socket(&iface_, protocol_arp), 0);
	EXPECT_EQ(iface_.listen_fd, listen_fd);
	EXPECT_TRUE(is_open(listen_fd));
	expect_same_program(attached_program(iface_.fd), varnel::socket::arp_filter());
}

TEST_F(Transport, SendOnlyOpenReceivesNothing)
{
	ASSERT_GE(open_socket(&iface_, 0), 0);
	EXPECT_EQ(iface_.socket_protocol, 0);
	EXPECT_EQ(iface_.listen_fd, -1);
	expect_same_program(attached_program(iface_.fd), varnel::socket::dhcp_filter());
	ASSERT_TRUE(inject(ETH_P_IP, reply(300)));
	EXPECT_FALSE(readable(iface_.fd, 300));
}

TEST_F(Transport, InterfaceWithoutIndexLeavesRecordAsItWas)
{
	// A record with a working packet socket, then renamed to a missing link.
	int fd = open_socket(&iface_, protocol_arp);
	ASSERT_GE(fd, 0);
	std::strcpy(iface_.name, "nosuch0");
	for (int protocol : {protocol_arp, 0}) {
		SCOPED_TRACE(protocol);
		int before = open_fd_count();
		LogCapture logs;
		EXPECT_EQ(open_socket(&iface_, protocol), -1);
		logs.stop();
		EXPECT_EQ(logs.err(), "err, if_nametoindex: no index for interface `nosuch0'\n");
		EXPECT_EQ(open_fd_count(), before);
		EXPECT_EQ(iface_.fd, fd);
		EXPECT_TRUE(is_open(fd));
		EXPECT_EQ(iface_.socket_protocol, protocol_arp);
		EXPECT_EQ(iface_.buffer_length, 4096u);
	}
}

TEST_F(Transport, InterfaceWithoutIndexStillKeepsTheListenSocket)
{
	std::strcpy(iface_.name, "nosuch0");
	iface_.socket_protocol = protocol_arp;
	iface_.buffer_length = 77;
	int before = open_fd_count();
	LogCapture logs;
	EXPECT_EQ(open_socket(&iface_, protocol_ip), -1);
	logs.stop();
	EXPECT_EQ(logs.err(), "err, SO_SOBINDTODEVICE: No such device\n"
			      "err, if_nametoindex: no index for interface `nosuch0'\n");
	EXPECT_EQ(iface_.fd, -1);
	EXPECT_EQ(iface_.socket_protocol, protocol_arp);
	EXPECT_EQ(iface_.buffer_length, 77u);
	ASSERT_GE(iface_.listen_fd, 0);
	EXPECT_EQ(open_fd_count(), before + 1); // the listen socket, nothing else
}

TEST_F(Transport, TakenClientPortIsLoggedAndPacketSocketStillOpens)
{
	UniqueFd holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	sockaddr_in any{};
	any.sin_family = AF_INET;
	any.sin_port = htons(DHCP_CLIENT_PORT);
	ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr *>(&any), sizeof any), 0);

	LogCapture logs;
	int fd = open_socket(&iface_, protocol_ip);
	logs.stop();
	EXPECT_EQ(logs.err(), "err, bind: Address already in use\n");
	EXPECT_EQ(iface_.listen_fd, -1);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(iface_.fd, fd);
	EXPECT_EQ(iface_.socket_protocol, protocol_ip);
}

// ---------------------------------------------------------------------------
// Receiving over the link

TEST_F(Transport, DatagramFromPeerArrivesWithOrWithoutChecksumOffload)
{
	for (bool offload : {true, false}) {
		SCOPED_TRACE(offload ? "tx checksum offload on" : "tx checksum offload off");
		ASSERT_TRUE(set_peer_tx_checksum(offload));
		Observer observer;
		ASSERT_GE(open_socket(&iface_, protocol_ip), 0);

		Bytes message = pattern(300, offload ? 0x11 : 0x22);
		ASSERT_TRUE(send_udp_from_peer(message));
		Bytes data;
		ASSERT_EQ(receive(data), 300);
		EXPECT_EQ(Bytes(data.begin(), data.begin() + 300), message);

		// What made the difference: with offload the kernel marks the frame,
		// and its UDP checksum field would fail the full check.
		Bytes frame;
		bool csum_not_ready = false;
		ASSERT_TRUE(observer.next(frame, csum_not_ready));
		EXPECT_EQ(csum_not_ready, offload);
		LogCapture quiet;
		int strict = valid_dhcp_packet(frame.data());
		quiet.stop();
		EXPECT_EQ(strict, offload ? -1 : 0);
	}
	set_peer_tx_checksum(true);
}

TEST_F(Transport, FrameWithWrongUdpChecksumFromPeerIsDropped)
{
	ASSERT_TRUE(set_peer_tx_checksum(true));
	Observer observer;
	ASSERT_GE(open_socket(&iface_, protocol_ip), 0);

	// A packet socket fills nothing in, so the frame is not marked and gets
	// the full check even though offload is on.
	Bytes bad = reply(300);
	bad[200] ^= 0x5a;
	ASSERT_TRUE(inject(ETH_P_IP, bad));
	Bytes data;
	LogCapture logs;
	EXPECT_EQ(receive(data), -1);
	logs.stop();
	EXPECT_EQ(logs.err(), "err, bad UDP checksum, ignoring\n");
	Bytes frame;
	bool csum_not_ready = true;
	ASSERT_TRUE(observer.next(frame, csum_not_ready));
	EXPECT_FALSE(csum_not_ready);

	// The same frame with its checksum intact passes.
	ASSERT_TRUE(inject(ETH_P_IP, reply(300)));
	EXPECT_EQ(receive(data), 300);
}

struct FilterCase {
	int line;
	const char *what;
	std::function<Bytes()> frame;
	bool passes;
};

// Each case frame goes out followed by a marker that always passes; the first
// frame read shows whether the case frame got through.
TEST_F(Transport, DhcpFilterPassesOnlyUdpToPort68WithoutFragmentOffset)
{
	auto with = [](auto change) {
		return [change] {
			FrameSpec s;
			s.payload = pattern(40);
			s.source = ip(peer_address);
			s.source_port = DHCP_SERVER_PORT;
			s.destination_port = DHCP_CLIENT_PORT;
			change(s);
			return build_frame(s);
		};
	};
	const FilterCase cases[] = {
		{__LINE__, "unfragmented", with([](FrameSpec &) {}), true},
		{__LINE__, "first fragment", with([](FrameSpec &s) { s.frag = 0x2000; }), true},
		{__LINE__, "later fragment", with([](FrameSpec &s) { s.frag = 0x2001; }), false},
		{__LINE__, "last fragment", with([](FrameSpec &s) { s.frag = 0x00b9; }), false},
		{__LINE__, "fragment offset high bit", with([](FrameSpec &s) { s.frag = 0x1000; }), false},
		{__LINE__, "to port 67", with([](FrameSpec &s) { s.destination_port = 67; }), false},
		{__LINE__, "to port 69", with([](FrameSpec &s) { s.destination_port = 69; }), false},
		{__LINE__, "from port 68 to port 67",
		 with([](FrameSpec &s) {
			 s.source_port = 68;
			 s.destination_port = 67;
		 }),
		 false},
		{__LINE__, "TCP", with([](FrameSpec &s) { s.protocol = 6; }), false},
		// The UDP header is found after the IP options.
		{__LINE__, "IP options, port 68", with([](FrameSpec &s) { s.options = 4; }), true},
		{__LINE__, "IP options, 68 where a header without options has its port",
		 [] {
			 FrameSpec s;
			 s.payload = pattern(40);
			 s.options = 4;
			 s.destination_port = 67;
			 Bytes f = build_frame(s);
			 f[22] = 0x00; // the last option bytes read 68
			 f[23] = 0x44;
			 refresh_ip_checksum(f);
			 return f;
		 },
		 false},
	};
	ASSERT_GE(open_socket(&iface_, protocol_ip), 0);
	const Bytes marker = reply(8, 0xc0);
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.line << ": " << c.what);
		Bytes frame = c.frame();
		ASSERT_TRUE(inject(ETH_P_IP, frame));
		ASSERT_TRUE(inject(ETH_P_IP, marker));
		ASSERT_TRUE(readable(iface_.fd, 2000));
		if (c.passes) {
			EXPECT_EQ(recv_raw(iface_.fd), frame);
			ASSERT_TRUE(readable(iface_.fd, 2000));
		}
		EXPECT_EQ(recv_raw(iface_.fd), marker);
		EXPECT_FALSE(readable(iface_.fd, 0));
	}
}

TEST_F(Transport, ArpSocketPassesRepliesAndDropsRequests)
{
	ASSERT_GE(open_socket(&iface_, protocol_arp), 0);
	const Bytes marker = arp_packet(2, 200);
	for (uint16_t operation : {1, 2, 3, 4, 8}) {
		SCOPED_TRACE(operation);
		Bytes packet = arp_packet(operation, uint8_t(operation));
		ASSERT_TRUE(inject(ETH_P_ARP, packet));
		ASSERT_TRUE(inject(ETH_P_ARP, marker));
		Bytes data;
		if (operation == 2) {
			ASSERT_EQ(receive(data), ssize_t(packet.size()));
			EXPECT_EQ(Bytes(data.begin(), data.begin() + long(packet.size())), packet);
		}
		// get_packet hands ARP bytes over as they came.
		ASSERT_EQ(receive(data), ssize_t(marker.size()));
		EXPECT_EQ(Bytes(data.begin(), data.begin() + long(marker.size())), marker);
		EXPECT_FALSE(readable(iface_.fd, 0));
	}
	// An IPv4 datagram to port 68 is not ARP: the bound protocol keeps it out.
	ASSERT_TRUE(inject(ETH_P_IP, reply(40)));
	EXPECT_FALSE(readable(iface_.fd, 200));
}

// ---------------------------------------------------------------------------
// Sending over the link

TEST_F(Transport, SendPacketBroadcastsAndThePeerStackAcceptsTheDatagram)
{
	ASSERT_GE(open_socket(&iface_, protocol_ip), 0);

	// The peer's own UDP stack checks both checksums before it delivers.
	UniqueFd server = peer_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	sockaddr_in any{};
	any.sin_family = AF_INET;
	any.sin_port = htons(DHCP_SERVER_PORT);
	ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr *>(&any), sizeof any), 0);
	// And a link-level view from the peer, to see the broadcast address.
	UniqueFd capture = peer_capture(SOCK_RAW, ETH_P_ALL);
	ASSERT_TRUE(capture);

	Bytes message = pattern(300, 0x42);
	udp_dhcp_packet packet{};
	make_dhcp_packet(&packet, message.data(), message.size(), 0, 0);
	ASSERT_EQ(send_packet(&iface_, protocol_ip, reinterpret_cast<unsigned char *>(&packet), 328), 328);

	ASSERT_TRUE(readable(server.get(), 2000));
	Bytes got(1500);
	got.resize(size_t(::recv(server.get(), got.data(), got.size(), 0)));
	EXPECT_EQ(got, message);

	const auto *frame = reinterpret_cast<const uint8_t *>(&packet);
	bool seen = false;
	while (!seen && readable(capture.get(), 2000)) {
		Bytes ether = recv_raw(capture.get());
		if (ether.size() < 14 || get16(ether, 12) != protocol_ip)
			continue;
		seen = true;
		EXPECT_EQ(Bytes(ether.begin(), ether.begin() + 6), Bytes(6, 0xff));
		EXPECT_EQ(Bytes(ether.begin() + 14, ether.end()), Bytes(frame, frame + 328));
	}
	EXPECT_TRUE(seen);
}

TEST_F(Transport, SendPacketCarriesArpAsArp)
{
	ASSERT_GE(open_socket(&iface_, protocol_arp), 0);
	UniqueFd capture = peer_capture(SOCK_DGRAM, ETH_P_ARP);
	ASSERT_TRUE(capture);

	Bytes probe = arp_packet(1, 0);
	ASSERT_EQ(send_packet(&iface_, protocol_arp, probe.data(), probe.size()), ssize_t(probe.size()));
	ASSERT_TRUE(readable(capture.get(), 2000));
	sockaddr_ll from{};
	socklen_t len = sizeof from;
	Bytes got(1500);
	got.resize(size_t(::recvfrom(capture.get(), got.data(), got.size(), 0,
				     reinterpret_cast<sockaddr *>(&from), &len)));
	EXPECT_EQ(got, probe);
	EXPECT_EQ(from.sll_pkttype, PACKET_BROADCAST);
}

} // namespace

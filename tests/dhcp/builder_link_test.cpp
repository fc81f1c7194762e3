// SPDX-License-Identifier: MIT
// The builder against real links in the test's own namespaces: option 57
// and the MTU raise on a veth link, and send_message putting the built
// message on a veth pair as a broadcast frame.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/unique_fd.hpp"
#include "dhcp/dhcp.hpp"
#include "tests/dhcp/bytes.hpp"
#include "tests/support/sandbox.hpp"

using namespace dhcp_test;
using varnel_test::sh;
using varnel_test::sh_out;

namespace {

struct Records {
	interface_info iface;
	dhcp_lease lease;
	client_options options;
	uint8_t clientid[3] = {0x00, 'i', 'd'};

	explicit Records(const char *ifname)
	{
		std::memset(&iface, 0, sizeof iface);
		std::memset(&lease, 0, sizeof lease);
		std::memset(&options, 0, sizeof options);
		std::strcpy(iface.name, ifname);
		iface.family = ARPHRD_ETHER;
		iface.hwlen = 6;
		iface.fd = -1;
		iface.listen_fd = -1;
		iface.clientid = clientid;
		iface.clientid_len = sizeof clientid;
		iface.start_uptime = uptime();
	}
};

int kernel_mtu(const char *ifname)
{
	std::string out = sh_out(std::string("cat /sys/class/net/") + ifname + "/mtu");
	return std::atoi(out.c_str());
}

// Option 57 of a built DHCPREQUEST: right after 53 (bytes 0..2).
int option57(const dhcpmessage &m)
{
	EXPECT_EQ(m.options[3], 57);
	EXPECT_EQ(m.options[4], 2);
	return m.options[5] << 8 | m.options[6];
}

} // namespace

TEST(BuilderLink, MaxMessageSizeFollowsAndRaisesMtu)
{
	VARNEL_REQUIRE_SANDBOX();
	ASSERT_EQ(sh("ip link add vd0 type veth peer name vd0p"), 0);
	Records r("vd0");
	dhcpmessage m;

	ASSERT_EQ(sh("ip link set vd0 mtu 1500"), 0);
	ASSERT_TRUE(varnel::dhcp::build_message(m, &r.iface, &r.lease, 1, DHCP_REQUEST, &r.options));
	EXPECT_EQ(option57(m), 1500);

	ASSERT_EQ(sh("ip link set vd0 mtu 576"), 0);
	ASSERT_TRUE(varnel::dhcp::build_message(m, &r.iface, &r.lease, 1, DHCP_REQUEST, &r.options));
	EXPECT_EQ(option57(m), 576);

	// Only a request touches the MTU.
	ASSERT_EQ(sh("ip link set vd0 mtu 500"), 0);
	ASSERT_TRUE(varnel::dhcp::build_message(m, &r.iface, &r.lease, 1, DHCP_DISCOVER, &r.options));
	EXPECT_EQ(kernel_mtu("vd0"), 500);

	ASSERT_TRUE(varnel::dhcp::build_message(m, &r.iface, &r.lease, 1, DHCP_REQUEST, &r.options));
	EXPECT_EQ(option57(m), 576);
	EXPECT_EQ(kernel_mtu("vd0"), 576) << "a request raises a low MTU to 576";
}

TEST(BuilderLink, MtuAboveSixteenBitsIsSentAs65535AndLeftAlone)
{
	// The sandbox's own loopback: 65536, one more than option 57 can say.
	// Cut to 16 bits it would be 0 and the request would "raise" it to 576.
	VARNEL_REQUIRE_SANDBOX();
	ASSERT_EQ(sh("ip link set lo mtu 65536"), 0);
	Records r("lo");
	dhcpmessage m;
	ASSERT_TRUE(varnel::dhcp::build_message(m, &r.iface, &r.lease, 1, DHCP_REQUEST, &r.options));
	EXPECT_EQ(option57(m), 65535);
	EXPECT_EQ(kernel_mtu("lo"), 65536);
}

TEST(BuilderLink, LowMtuThatCannotBeRaisedIsSentAsItIs)
{
	VARNEL_REQUIRE_SANDBOX();
	ASSERT_EQ(sh("ip link add vd1 type veth peer name vd1p"), 0);
	ASSERT_EQ(sh("ip link set vd1 mtu 400"), 0);
	Records r("vd1");
	dhcpmessage m;
	std::string err;
	{
		varnel_test::WithoutCapability lowered(CAP_NET_ADMIN);
		ASSERT_TRUE(lowered.ok());
		testing::internal::CaptureStderr();
		auto built = varnel::dhcp::build_message(m, &r.iface, &r.lease, 1, DHCP_REQUEST, &r.options);
		err = testing::internal::GetCapturedStderr();
		ASSERT_TRUE(built);
	}
	EXPECT_EQ(option57(m), 400);
	EXPECT_EQ(kernel_mtu("vd1"), 400);
	EXPECT_NE(err.find("err, ioctl SIOCSIFMTU: "), std::string::npos) << err;
}

TEST(BuilderLink, SendMessageBroadcastsTheBuiltFrame)
{
	VARNEL_REQUIRE_SANDBOX();
	ASSERT_EQ(sh("ip link add sv0 type veth peer name sv1 && ip link set sv0 up && ip link set sv1 up"), 0);
	ASSERT_TRUE(varnel_test::wait_link_ready("sv0") && varnel_test::wait_link_ready("sv1"));

	varnel::UniqueFd tx(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	varnel::UniqueFd rx(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP)));
	ASSERT_TRUE(tx && rx);
	sockaddr_ll bind_to{};
	bind_to.sll_family = AF_PACKET;
	bind_to.sll_protocol = htons(ETH_P_IP);
	bind_to.sll_ifindex = int(if_nametoindex("sv1"));
	ASSERT_EQ(::bind(rx.get(), reinterpret_cast<sockaddr *>(&bind_to), sizeof bind_to), 0);

	Records r("sv0");
	r.iface.fd = tx.get();
	r.iface.previous_address = ip("10.9.0.5");
	r.iface.previous_netmask = ip("255.255.255.0");
	r.lease.address = ip("10.9.0.5");
	r.lease.serveraddress = ip("10.9.0.1");
	// secs clamps at 65535, so the rebuilt copy below matches whatever the clock does
	r.iface.start_uptime = uptime() - 70000;

	ssize_t sent = send_message(&r.iface, &r.lease, 0xCAFE, DHCP_RELEASE, &r.options);
	ASSERT_EQ(sent, 328);

	pollfd p{rx.get(), POLLIN, 0};
	ASSERT_EQ(poll(&p, 1, 3000), 1);
	uint8_t frame[2048];
	sockaddr_ll from{};
	socklen_t from_len = sizeof from;
	ssize_t n = recvfrom(rx.get(), frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&from), &from_len);
	ASSERT_EQ(n, 328);
	EXPECT_EQ(from.sll_pkttype, PACKET_BROADCAST);

	// The IP header: unicast from the held address to the server, UDP 68 -> 67.
	uint32_t saddr, daddr;
	std::memcpy(&saddr, frame + 12, 4);
	std::memcpy(&daddr, frame + 16, 4);
	EXPECT_EQ(ntoa(saddr), "10.9.0.5");
	EXPECT_EQ(ntoa(daddr), "10.9.0.1");
	EXPECT_EQ(frame[9], 17);
	EXPECT_EQ(frame[20] << 8 | frame[21], 68);
	EXPECT_EQ(frame[22] << 8 | frame[23], 67);
	EXPECT_EQ(valid_dhcp_packet(frame), 0);

	// The payload is exactly what the builder makes.
	dhcpmessage m;
	auto built = varnel::dhcp::build_message(m, &r.iface, &r.lease, 0xCAFE, DHCP_RELEASE, &r.options);
	ASSERT_TRUE(built);
	ASSERT_EQ(built->length, 300u);
	EXPECT_EQ(std::memcmp(frame + 28, &m, 300), 0);
}

// SPDX-License-Identifier: MIT
// A peer network namespace for kernel tests: a veth pair whose one end
// (veth-dhcp) stays in the test's sandbox, where the library opens its
// sockets, and whose other end (veth-peer) lives in /run/netns/peer, where
// the tests play the server. Sockets for the peer side are created with the
// thread briefly inside the peer namespace; a socket keeps its namespace, so
// it is used from the sandbox afterwards like any other descriptor.
#pragma once

#include "common/unique_fd.hpp"
#include "tests/socket/frames.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>
#include <string>
#include <varnel.h>

namespace socket_test {

inline constexpr const char *local_link = "veth-dhcp";
inline constexpr const char *peer_link = "veth-peer";
inline constexpr const char *peer_address = "10.77.0.1";

// Builds the pair and the peer namespace (with peer_address/24 on its end);
// false with a test failure recorded when any step fails.
bool make_peer_link();
void remove_peer_link();

// A socket created inside the peer namespace.
varnel::UniqueFd peer_socket(int domain, int type, int protocol);

// Index of peer_link inside the peer namespace.
int peer_ifindex();

// A packet socket in the peer bound to peer_link for ethertype (SOCK_RAW
// keeps the link-level header); an invalid one with a test failure on error.
varnel::UniqueFd peer_capture(int type, int ethertype);

// Turns transmit checksum offload of peer_link on or off.
bool set_peer_tx_checksum(bool on);

// Sends frame (no link-level header) from the peer as link-level protocol
// ethertype to the broadcast address. Returns false on failure.
bool inject(int ethertype, const Bytes &frame);

// Sends payload from an ordinary UDP socket in the peer, from peer_address
// port 67 to 255.255.255.255 port dport: the peer's IP stack builds the
// headers and, with offload on, leaves the checksum to the link.
bool send_udp_from_peer(const Bytes &payload, uint16_t dport = DHCP_CLIENT_PORT);

// Waits up to timeout_ms for fd to become readable.
bool readable(int fd, int timeout_ms);

// A suite on the peer link: the packet filters set up and the link built
// once for the suite (inside the sandbox), removed after it. A test's SetUp
// asks for the sandbox and then for link_ready_.
class PeerLinkSuite : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (!varnel_test::sandboxed())
			return;
		setup_packet_filters();
		link_ready_ = make_peer_link();
	}
	static void TearDownTestSuite()
	{
		if (varnel_test::sandboxed())
			remove_peer_link();
	}

	static inline bool link_ready_ = false;
};

} // namespace socket_test

// SPDX-License-Identifier: MIT
// Peer namespace helpers for the kernel tests; see peer.hpp.
#include "tests/socket/peer.hpp"

#include "tests/support/sandbox.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/if_packet.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace socket_test {
namespace {

// Runs fn with this thread in the peer namespace and comes back after.
template <typename F> auto in_peer(F fn)
{
	// Opened before the first setns, because this path names whichever namespace is current at the
	// open; afterwards it would name the peer and leave no way back.
	varnel::UniqueFd home(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC));
	varnel::UniqueFd peer(::open("/run/netns/peer", O_RDONLY | O_CLOEXEC));
	EXPECT_TRUE(home && peer) << std::strerror(errno);
	EXPECT_EQ(::setns(peer.get(), CLONE_NEWNET), 0) << std::strerror(errno);
	auto result = fn();
	// Staying in the peer would silently move every later socket there.
	if (::setns(home.get(), CLONE_NEWNET) != 0)
		std::abort();
	return result;
}

} // namespace

bool make_peer_link()
{
	using varnel_test::sh;
	// Leftovers of an earlier run would make the "add" commands below fail because the names
	// exist.
	remove_peer_link();
	const std::string peer_cidr = std::string(peer_address) + "/24";
	// The chain stops at the first failure, and its order matters: moving a link to another
	// namespace takes it down and drops its addresses, so the address and "up" come after the
	// move.
	bool ok = sh("ip netns add peer") == 0 &&
		  sh(std::string("ip link add ") + local_link + " type veth peer name " + peer_link) == 0 &&
		  sh(std::string("ip link set ") + peer_link + " netns peer") == 0 &&
		  sh(std::string("ip link set ") + local_link + " up") == 0 &&
		  sh(std::string("ip -n peer link set lo up")) == 0 &&
		  sh(std::string("ip -n peer addr add ") + peer_cidr + " dev " + peer_link) == 0 &&
		  sh(std::string("ip -n peer link set ") + peer_link + " up") == 0;
	EXPECT_TRUE(ok) << "could not build the veth pair and the peer namespace";
	return ok;
}

void remove_peer_link()
{
	// Deleting one end of a veth pair deletes the other too, wherever it lives. Exit statuses are
	// ignored, since there may be nothing to remove.
	varnel_test::sh(std::string("ip link del ") + local_link + " 2>/dev/null");
	varnel_test::sh("ip netns del peer 2>/dev/null");
}

varnel::UniqueFd peer_socket(int domain, int type, int protocol)
{
	return in_peer([&] { return varnel::UniqueFd(::socket(domain, type | SOCK_CLOEXEC, protocol)); });
}

int peer_ifindex()
{
	// Interface indexes belong to a namespace, so the lookup has to run inside the peer; 0 means
	// no such link.
	return in_peer([] { return int(if_nametoindex(peer_link)); });
}

varnel::UniqueFd peer_capture(int type, int ethertype)
{
	varnel::UniqueFd fd = peer_socket(AF_PACKET, type, htons(uint16_t(ethertype)));
	sockaddr_ll link{};
	link.sll_family = AF_PACKET;
	link.sll_protocol = htons(uint16_t(ethertype));
	// Until the bind, a packet socket takes matching frames from every link in its namespace; the
	// index narrows it to peer_link.
	link.sll_ifindex = peer_ifindex();
	if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&link), sizeof link) != 0) {
		ADD_FAILURE() << "bind capture socket: " << std::strerror(errno);
		fd.reset();
	}
	return fd;
}

bool set_peer_tx_checksum(bool on)
{
	// The ioctl looks the link up by name in the namespace of the socket it is called on; this
	// socket is only that handle and carries no traffic.
	varnel::UniqueFd fd = peer_socket(AF_INET, SOCK_DGRAM, 0);
	ethtool_value value{};
	value.cmd = ETHTOOL_STXCSUM;
	value.data = on ? 1 : 0;
	ifreq request{};
	std::strncpy(request.ifr_name, peer_link, IFNAMSIZ - 1);
	request.ifr_data = reinterpret_cast<char *>(&value);
	bool ok = ::ioctl(fd.get(), SIOCETHTOOL, &request) == 0;
	EXPECT_TRUE(ok) << "ETHTOOL_STXCSUM: " << std::strerror(errno);
	return ok;
}

bool inject(int ethertype, const Bytes &frame)
{
	// With SOCK_DGRAM the kernel writes the link-level header itself, from the address and
	// protocol in `to`. Protocol 0 keeps the socket from receiving anything.
	varnel::UniqueFd fd = peer_socket(AF_PACKET, SOCK_DGRAM, 0);
	sockaddr_ll to{};
	to.sll_family = AF_PACKET;
	to.sll_protocol = htons(uint16_t(ethertype));
	to.sll_ifindex = peer_ifindex();
	to.sll_halen = 6;
	std::memset(to.sll_addr, 0xff, 6);
	ssize_t sent = ::sendto(fd.get(), frame.data(), frame.size(), 0,
				reinterpret_cast<const sockaddr *>(&to), sizeof to);
	EXPECT_EQ(sent, ssize_t(frame.size())) << std::strerror(errno);
	return sent == ssize_t(frame.size());
}

bool send_udp_from_peer(const Bytes &payload, uint16_t dport)
{
	varnel::UniqueFd fd = peer_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
	int one = 1;
	bool ok = ::setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == 0 &&
		  ::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, peer_link,
			       socklen_t(std::strlen(peer_link))) == 0;
	sockaddr_in from{};
	from.sin_family = AF_INET;
	from.sin_port = htons(DHCP_SERVER_PORT);
	from.sin_addr.s_addr = ip(peer_address);
	// Binding to peer_address works only once make_peer_link() has put it on the link.
	ok = ok && ::bind(fd.get(), reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0;
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(dport);
	to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
	ok = ok && ::sendto(fd.get(), payload.data(), payload.size(), 0,
			    reinterpret_cast<const sockaddr *>(&to), sizeof to) == ssize_t(payload.size());
	EXPECT_TRUE(ok) << "UDP send from the peer: " << std::strerror(errno);
	return ok;
}

bool readable(int fd, int timeout_ms)
{
	pollfd p{fd, POLLIN, 0};
	// poll also returns 1 for an error or hang-up alone, hence the POLLIN check; a timeout (0) and
	// a failure (-1) both give false.
	return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

} // namespace socket_test

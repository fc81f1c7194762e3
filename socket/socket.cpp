// SPDX-License-Identifier: MIT
// The link-level packet socket and the UDP socket that holds the client
// port. The packet socket is created for no protocol and bound with it only
// once its filter is attached: nothing unfiltered can arrive, and the bind
// need not unhook a handler first, which waits out a network grace period.
// Closing a packet socket waits one out too, so we close only what we replace.
#include <varnel.h>

#include "common/unique_fd.hpp"
#include "socket/socket.hpp"
#include "interface/interface.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

namespace varnel::socket {
namespace {

// The record's name is 16 bytes; take at most 15 and always end it.
struct IfName {
	explicit IfName(const interface_info &iface)
	{
		std::memcpy(text, iface.name, strnlen(iface.name, sizeof iface.name - 1));
	}
	char text[sizeof(interface_info::name)] = {};
};

} // namespace

// The UDP socket is never read. It holds port 68 on the interface so the
// host's IP stack does not answer a server's unicast reply with an ICMP
// port-unreachable, and it asks for the smallest receive buffer because
// whatever queues there is never wanted. Every failure here is logged only.
void open_listen_socket(interface_info &iface)
{
	UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
	if (!fd) {
		logger(LOG_ERR, "socket: %s", std::strerror(errno));
		return;
	}
	int one = 1;
	if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1)
		logger(LOG_ERR, "SO_REUSEADDR: %s", std::strerror(errno));
	if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &one, sizeof one) == -1)
		logger(LOG_ERR, "SO_RCVBUF: %s", std::strerror(errno));

	// A 32-byte interface request, zero-filled, with the name at its start.
	char request[32] = {};
	std::memcpy(request, iface.name, strnlen(iface.name, sizeof iface.name));
	if (::setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, request, sizeof request) == -1)
		logger(LOG_ERR, "SO_SOBINDTODEVICE: %s", std::strerror(errno));

	sockaddr_in any{};
	any.sin_family = AF_INET;
	any.sin_port = htons(DHCP_CLIENT_PORT);
	any.sin_addr.s_addr = htonl(INADDR_ANY);
	if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof any) == -1) {
		logger(LOG_ERR, "bind: %s", std::strerror(errno));
		return;
	}
	iface.listen_fd = fd.release();
}

} // namespace varnel::socket

extern "C" VARNEL_API int open_socket(interface_info *iface, int protocol)
{
	using namespace varnel::socket;
	if (!iface)
		return -1;

	if (iface->listen_fd == -1 && protocol == protocol_ip)
		open_listen_socket(*iface);

	// The index comes first: closing a packet socket, even one never bound,
	// waits out a grace period, so a missing interface should cost no socket.
	IfName name(*iface);
	sockaddr_ll link{};
	link.sll_family = AF_PACKET;
	link.sll_protocol = htons(static_cast<uint16_t>(protocol));
	link.sll_ifindex = static_cast<int>(varnel::interface::interface_index(name.text));
	if (link.sll_ifindex == 0) {
		logger(LOG_ERR, "if_nametoindex: no index for interface `%s'", name.text);
		return -1;
	}

	// Protocol 0 until the bind below: the socket receives nothing yet.
	varnel::UniqueFd fd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!fd) {
		// The caller tells a missing privilege from other failures by errno.
		int error = errno;
		logger(LOG_ERR, "socket: %s", std::strerror(error));
		errno = error;
		return -1;
	}

	sock_fprog program = filter_program(protocol);
	if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == -1) {
		logger(LOG_ERR, "SO_ATTACH_FILTER: %s", std::strerror(errno));
		return -1;
	}

	// A DHCP server on the same host (over veth, or a virtio NIC) hands its
	// UDP checksum to offload, and a packet socket sees the frame before
	// anything fills it in. The kernel says so per frame in the auxiliary
	// data, which get_packet reads. Without it every frame gets the full
	// check, so a failure here costs only those local replies.
	if (protocol == protocol_ip) {
		int one = 1;
		if (::setsockopt(fd.get(), SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) == -1)
			logger(LOG_ERR, "PACKET_AUXDATA: %s", std::strerror(errno));
	}

	if (::bind(fd.get(), reinterpret_cast<const sockaddr *>(&link), sizeof link) == -1) {
		if (errno == ENODEV || errno == ENXIO)
			varnel::interface::forget_interface_index();
		logger(LOG_ERR, "bind: %s", std::strerror(errno));
		return -1;
	}

	if (iface->fd >= 0)
		::close(iface->fd);
	iface->fd = fd.release();
	iface->socket_protocol = protocol;
	iface->buffer_length = receive_buffer_size;
	return iface->fd;
}

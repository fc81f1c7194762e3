// SPDX-License-Identifier: MIT
// The kernel's DHCP transport: the run's packet sockets, one owner for all
// of them, and the UDP socket a renewal goes out on. Closing a packet
// socket waits for a network grace period in the kernel (20 ms and more), so
// a run never closes one on its way to a lease: between exchanges and after
// an ARP check the socket is parked, with a filter that passes nothing, and
// re-armed with its real filter for the next exchange, which costs a
// setsockopt. Both packet sockets close only when the run ends. A parked
// socket is not in the interface record (fd -1), so the loop and its resends
// see exactly what they would see with the socket closed. Its silencing
// filter goes on at the loop's next wait, not on the way from the ACK to the
// configured host: attaching a filter compiles it, which costs tens of
// microseconds, and a foreground that leaves after the fork never waits
// again (the background child does it). The UDP socket
// that holds port 68 closes when the exchange ends, as it costs nothing; a
// renewal, which has an address to speak from, is sent on it to its server.
#include "client/client.hpp"

#include "interface/interface.hpp"
#include "socket/socket.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <net/if.h>
#include <sys/socket.h>
#include <syslog.h>
#include <utility>

namespace varnel::client {

namespace {

// The program of a parked socket: drop every packet.
constexpr sock_filter drop_all_code[] = {
	BPF_STMT(BPF_RET | BPF_K, 0),
};

bool attach(int fd, const sock_fprog &program)
{
	if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == -1) {
		logger(LOG_ERR, "SO_ATTACH_FILTER: %s", std::strerror(errno));
		return false;
	}
	return true;
}

// What the old filter let through before the swap is still queued.
void drain(int fd)
{
	unsigned char scratch[64];
	while (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT | MSG_TRUNC) >= 0) {
	}
}

unsigned interface_index(const interface_info &iface)
{
	char name[sizeof iface.name] = {};
	std::memcpy(name, iface.name, strnlen(iface.name, sizeof iface.name - 1));
	return interface::interface_index(name);
}

} // namespace

LeasePtr new_lease()
{
	return LeasePtr(static_cast<dhcp_lease *>(xzalloc(sizeof(dhcp_lease))));
}

namespace {

class PacketTransport final : public Transport {
public:
	PacketTransport(interface_info &iface, Clock &clock) : iface_(iface), clock_(clock) {}

	SocketResult open() override { return arm(Purpose::dhcp); }
	void park() override;
	void settle() override;
	int fd() const override { return iface_.fd; }
	void send(const Outgoing &request, int64_t elapsed_s) override;
	bool receive(dhcpmessage &message) override;
	arp::ClaimResult claim(uint32_t address) override;

private:
	enum class Purpose { dhcp, arp };
	struct PacketSocket {
		UniqueFd fd;
		unsigned ifindex = 0; // the index it is bound to
	};
	SocketResult arm(Purpose purpose);
	// The one place the interface record's socket fields are written.
	void publish(int fd, int protocol);

	interface_info &iface_;
	Clock &clock_;
	PacketSocket dhcp_;
	PacketSocket arp_;
	UniqueFd listen_;
	std::unique_ptr<unsigned char, FreeDeleter> buffer_;
	// Parked but not yet silenced.
	PacketSocket *unsilenced_ = nullptr;
};

void PacketTransport::publish(int fd, int protocol)
{
	iface_.fd = fd;
	iface_.socket_protocol = protocol;
	iface_.listen_fd = listen_.get();
}

SocketResult PacketTransport::arm(Purpose purpose)
{
	const bool dhcp = purpose == Purpose::dhcp;
	const int protocol = dhcp ? socket::protocol_ip : socket::protocol_arp;
	PacketSocket &packet = dhcp ? dhcp_ : arp_;

	park();
	settle();
	const unsigned ifindex = interface_index(iface_);
	if (packet.fd && ifindex != 0 && ifindex == packet.ifindex) {
		if (!attach(packet.fd.get(), socket::filter_program(protocol)))
			return SocketResult::failed;
		if (dhcp && !listen_) {
			socket::open_listen_socket(iface_);
			listen_ = UniqueFd(std::exchange(iface_.listen_fd, -1));
		}
		publish(packet.fd.get(), protocol);
		return SocketResult::ready;
	}

	// First use, or the interface is gone or came back under a new index:
	// a socket bound to the old one would never hear a reply.
	packet.fd.reset();
	iface_.fd = -1;
	iface_.listen_fd = listen_.get();
	if (open_socket(&iface_, protocol) == -1) {
		const int error = errno;
		listen_ = UniqueFd(std::exchange(iface_.listen_fd, -1));
		publish(-1, iface_.socket_protocol);
		return error == EPERM || error == EACCES ? SocketResult::not_permitted
							 : SocketResult::failed;
	}
	packet.fd = UniqueFd(std::exchange(iface_.fd, -1));
	packet.ifindex = ifindex;
	listen_ = UniqueFd(std::exchange(iface_.listen_fd, -1));
	publish(packet.fd.get(), protocol);
	return SocketResult::ready;
}

void PacketTransport::park()
{
	const int fd = iface_.fd;
	listen_.reset();
	publish(-1, iface_.socket_protocol);
	if (fd >= 0)
		unsilenced_ = fd == dhcp_.fd.get() ? &dhcp_ : &arp_;
}

void PacketTransport::settle()
{
	PacketSocket *parked = std::exchange(unsilenced_, nullptr);
	// Published again meanwhile (armed anew), or closed: nothing to do.
	if (!parked || !parked->fd || parked->fd.get() == iface_.fd)
		return;
	PacketSocket &packet = *parked;
	const int fd = packet.fd.get();
	static const sock_fprog drop_all = {std::size(drop_all_code), const_cast<sock_filter *>(drop_all_code)};
	if (!attach(fd, drop_all)) {
		// Cannot silence it: give it up, grace period and all.
		packet.fd.reset();
		return;
	}
	drain(fd);
}

// A renewal goes to its server alone, through the kernel's UDP stack from
// the leased address: the kernel resolves the server's link address (or its
// router's), and no other host on the link learns the xid it could answer
// under. false when that cannot be done; the caller broadcasts instead.
bool send_to_server(int udp_fd, const dhcpmessage &message, size_t length, uint32_t server)
{
	if (udp_fd < 0)
		return false;
	sockaddr_in to{};
	to.sin_family = AF_INET;
	to.sin_port = htons(DHCP_SERVER_PORT);
	to.sin_addr.s_addr = server;
	if (::sendto(udp_fd, &message, length, 0, reinterpret_cast<const sockaddr *>(&to), sizeof to) ==
	    -1) {
		logger(LOG_DEBUG, "sendto %s: %s, broadcasting instead", address_text(server).c_str(),
		       std::strerror(errno));
		return false;
	}
	return true;
}

void PacketTransport::send(const Outgoing &request, int64_t elapsed_s)
{
	dhcpmessage message = request.message;
	// The elapsed-seconds field is the one that moves between resends.
	const auto secs = static_cast<uint16_t>(std::clamp<int64_t>(elapsed_s, 0, 0xffff));
	message.secs = htons(secs);
	if (request.unicast() && send_to_server(listen_.get(), message, request.length, request.to))
		return;
	// The frame record must start zeroed: the UDP checksum runs over it.
	udp_dhcp_packet frame;
	std::memset(&frame, 0, sizeof frame);
	make_dhcp_packet(&frame, reinterpret_cast<const unsigned char *>(&message), request.length,
			 request.from, request.to);
	(void)send_packet(&iface_, socket::protocol_ip, reinterpret_cast<const unsigned char *>(&frame),
			  request.length + sizeof frame.ip + sizeof frame.udp);
}

bool PacketTransport::receive(dhcpmessage &message)
{
	if (!buffer_)
		buffer_.reset(static_cast<unsigned char *>(xmalloc(iface_.buffer_length)));
	int32_t buffer_len = static_cast<int32_t>(iface_.buffer_length);
	int32_t buffer_pos = 0;
	return socket::read_packet(&iface_, reinterpret_cast<unsigned char *>(&message), buffer_.get(),
				   &buffer_len, &buffer_pos, clock_) != -1;
}

arp::ClaimResult PacketTransport::claim(uint32_t address)
{
	if (!arp::announce_check(iface_, address))
		return arp::ClaimResult::free;
	if (arm(Purpose::arp) != SocketResult::ready)
		return arp::ClaimResult::failed;
	const arp::Claim claim = arp::check_address(iface_, address, clock_);
	// Afterwards the client has no packet socket open, as after arp_claim.
	park();
	return claim.result;
}

} // namespace

void TransportDeleter::operator()(Transport *transport) const
{
	delete transport;
}

TransportPtr packet_transport(interface_info &iface, Clock &clock)
{
	return TransportPtr(new PacketTransport(iface, clock));
}

SocketResult Run::open_dhcp_socket()
{
	const SocketResult result = transport_->open();
	if (result == SocketResult::ready)
		socket_open_ = SOCKET_OPEN;
	return result;
}

void Run::close_dhcp_socket()
{
	transport_->park();
	socket_open_ = SOCKET_CLOSED;
}

arp::ClaimResult Run::claim(uint32_t address)
{
	// The exchange's mode is the caller's to change, not the check's.
	return transport_->claim(address);
}

} // namespace varnel::client

// SPDX-License-Identifier: MIT
// IPv4/UDP framing for the packet socket: we build and check the IP and UDP
// headers ourselves because the client has no address while it talks DHCP.
// The receive side drops anything short, truncated or with a bad checksum,
// each with a line saying why; the only frames that skip the UDP checksum are
// the ones the kernel marks as still waiting for checksum offload.
#include <varnel.h>

#include "socket/socket.hpp"
#include "interface/interface.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if_arp.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

static_assert(sizeof(udp_dhcp_packet) == 1484);
static_assert(sizeof(dhcpmessage) == 1456);
static_assert(offsetof(udp_dhcp_packet, dhcp) == varnel::socket::frame_header_length);

extern "C" {

// Queue pair 0xFFFFFF, then the IPv4 broadcast GID ff12:401b::ffff:ffff with
// the partition key bytes left 0.
const uint8_t ipv4_bcast_addr[20] = {
	0x00, 0xff, 0xff, 0xff, 0xff, 0x12, 0x40, 0x1b, 0x00, 0x00,
	0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
};

} // extern "C"

namespace varnel::socket {
namespace {

// The frames go to the library's own copy: a host that defines an
// ipv4_bcast_addr of its own takes over the exported name, not this.
extern const uint8_t own_bcast_addr[20] __attribute__((alias("ipv4_bcast_addr")));

// Header offsets within the frame (IP header without options, then UDP).
namespace at {
constexpr size_t ip_total_length = 2;
constexpr size_t ip_fragment = 6;
constexpr size_t ip_protocol = 9;
constexpr size_t ip_checksum = 10;
constexpr size_t ip_source = 12;
constexpr size_t ip_destination = 16;
constexpr size_t udp_source_port = 20;
constexpr size_t udp_destination_port = 22;
constexpr size_t udp_length = 24;
constexpr size_t udp_checksum = 26;
} // namespace at

constexpr size_t ip_header_length = 20;
constexpr uint8_t ip_protocol_udp = 17;

uint16_t get_be16(const unsigned char *p) { return uint16_t(p[0] << 8 | p[1]); }
void put_be16(unsigned char *p, size_t v)
{
	p[0] = uint8_t(v >> 8);
	p[1] = uint8_t(v);
}
// Checksums are kept as computed, in the machine's order, which is the wire
// order once stored unchanged.
uint16_t get_raw16(const unsigned char *p)
{
	uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}
void put_raw16(unsigned char *p, uint16_t v) { std::memcpy(p, &v, 2); }

// In one's complement 0x0000 and 0xFFFF are the same sum. A sender that
// computes 0 transmits 0xFFFF, since 0 on the wire means "no checksum", so a
// received 0xFFFF matches a computed 0.
bool same_checksum(uint16_t computed, uint16_t received)
{
	return computed == received || (computed == 0 && received == 0xffff);
}

// True when the kernel marks the frame as sent from this host with its
// checksum left to offload: the UDP checksum field then holds only the
// pseudo-header sum.
bool checksum_not_ready(const msghdr &msg)
{
	for (const cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(const_cast<msghdr *>(&msg), const_cast<cmsghdr *>(c))) {
		if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
		    c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata)))
			continue;
		tpacket_auxdata aux;
		std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
		return (aux.tp_status & TP_STATUS_CSUMNOTREADY) != 0;
	}
	return false;
}

} // namespace

int validate_frame(unsigned char *frame, bool udp_csum_trusted)
{
	const uint16_t total_length = get_be16(frame + at::ip_total_length);
	const uint16_t ip_checksum = get_raw16(frame + at::ip_checksum);
	const uint16_t udp_checksum = get_raw16(frame + at::udp_checksum);
	int result = -1;

	// Only the 20 bytes of a header without options are summed, so a header
	// that carries options fails here; DHCP servers send none.
	put_raw16(frame + at::ip_checksum, 0);
	if (checksum(frame, ip_header_length) != ip_checksum) {
		logger(LOG_DEBUG, "bad IP header checksum, ignoring");
	} else {
		// Turn the IP header into the UDP pseudo-header in place: the
		// addresses stay, the protocol and the UDP length go in, the rest
		// is zero.
		const uint16_t udp_length = get_be16(frame + at::udp_length);
		std::memset(frame, 0, at::ip_source);
		frame[at::ip_protocol] = ip_protocol_udp;
		put_be16(frame + at::ip_total_length, udp_length);
		put_raw16(frame + at::udp_checksum, 0);

		if (!udp_csum_trusted && udp_checksum != 0 &&
		    !same_checksum(checksum(frame, total_length), udp_checksum))
			logger(LOG_ERR, "bad UDP checksum, ignoring");
		else
			result = 0;
	}

	// Readers use the total length, the addresses and the payload, so
	// those are what we put back; the rest of the IP header stays zeroed.
	put_raw16(frame + at::ip_checksum, ip_checksum);
	put_be16(frame + at::ip_total_length, total_length);
	put_raw16(frame + at::udp_checksum, udp_checksum);
	return result;
}

void fill_broadcast_address(const interface_info &iface, int protocol, unsigned ifindex,
			    std::span<uint8_t, link_address_area> area)
{
	sockaddr_ll link{};
	link.sll_family = AF_PACKET;
	link.sll_protocol = htons(static_cast<uint16_t>(protocol));
	link.sll_ifindex = static_cast<int>(ifindex);
	link.sll_hatype = htons(iface.family);
	link.sll_halen = static_cast<unsigned char>(iface.hwlen);
	std::memcpy(area.data(), &link, offsetof(sockaddr_ll, sll_addr));

	// The InfiniBand address is longer than sll_addr and runs on into the
	// rest of the area, which is why the whole area goes to sendto.
	uint8_t *address = area.data() + offsetof(sockaddr_ll, sll_addr);
	if (iface.family == ARPHRD_INFINIBAND)
		std::memcpy(address, own_bcast_addr, sizeof own_bcast_addr);
	else
		std::memset(address, 0xff, std::min<size_t>(iface.hwlen, VARNEL_HWADDR_LEN));
}

} // namespace varnel::socket

extern "C" {

VARNEL_API uint16_t checksum(const unsigned char *data, uint16_t length)
{
	uint32_t sum = 0;
	size_t left = length;
	for (; left > 1; left -= 2, data += 2) {
		uint16_t word;
		std::memcpy(&word, data, 2);
		sum += word;
	}
	if (left) {
		const unsigned char last[2] = {data[0], 0};
		uint16_t word;
		std::memcpy(&word, last, 2);
		sum += word;
	}
	sum = (sum >> 16) + (sum & 0xffff);
	sum += sum >> 16;
	return static_cast<uint16_t>(~sum);
}

VARNEL_API void make_dhcp_packet(udp_dhcp_packet *packet, const unsigned char *data,
				 size_t length, uint32_t source, uint32_t destination)
{
	using namespace varnel::socket;
	// The frame record holds one message; a longer one is cut rather than
	// written past the record.
	length = std::min(length, sizeof(dhcpmessage));
	auto *frame = reinterpret_cast<unsigned char *>(packet);
	std::memset(frame, 0, frame_header_length);
	if (length)
		std::memcpy(frame + frame_header_length, data, length);
	if (destination == 0)
		destination = htonl(INADDR_BROADCAST);

	// The UDP checksum covers a pseudo-header, built where the IP header
	// goes and overwritten by it afterwards.
	frame[at::ip_protocol] = ip_protocol_udp;
	std::memcpy(frame + at::ip_source, &source, 4);
	std::memcpy(frame + at::ip_destination, &destination, 4);
	put_be16(frame + at::ip_total_length, length + 8);

	put_be16(frame + at::udp_source_port, DHCP_CLIENT_PORT);
	put_be16(frame + at::udp_destination_port, DHCP_SERVER_PORT);
	put_be16(frame + at::udp_length, length + 8);
	put_raw16(frame + at::udp_checksum,
		  checksum(frame, static_cast<uint16_t>(frame_header_length + length)));

	frame[0] = 0x45; // version 4, five-word header
	frame[1] = 0x10; // type of service: low delay
	put_be16(frame + at::ip_total_length, length + frame_header_length);
	put_be16(frame + at::ip_fragment, 0x4000); // don't fragment
	frame[8] = 64; // time to live
	put_raw16(frame + at::ip_checksum, checksum(frame, ip_header_length));
}

VARNEL_API int valid_dhcp_packet(unsigned char *data)
{
	return varnel::socket::validate_frame(data, false);
}

VARNEL_API ssize_t send_packet(const interface_info *iface, int protocol,
			       const unsigned char *data, size_t length)
{
	using namespace varnel::socket;
	if (!iface)
		return -1;

	char name[sizeof iface->name] = {};
	std::memcpy(name, iface->name, strnlen(iface->name, sizeof iface->name - 1));
	unsigned ifindex = varnel::interface::interface_index(name);

	alignas(sockaddr_ll) uint8_t area[link_address_area] = {};
	fill_broadcast_address(*iface, protocol, ifindex, area);
	if (ifindex == 0) {
		logger(LOG_ERR, "if_nametoindex: no index for interface `%s'", name);
		return -1;
	}

	ssize_t sent = ::sendto(iface->fd, data, length, 0, reinterpret_cast<const sockaddr *>(area),
				sizeof area);
	if (sent == -1) {
		if (errno == ENXIO || errno == ENODEV)
			varnel::interface::forget_interface_index();
		logger(LOG_ERR, "sendto: %s", std::strerror(errno));
	}
	return sent;
}

VARNEL_API ssize_t get_packet(const interface_info *iface, unsigned char *data,
			      unsigned char *buffer, int32_t *buffer_len, int32_t *buffer_pos)
{
	return varnel::socket::read_packet(iface, data, buffer, buffer_len, buffer_pos,
					   varnel::system_clock());
}

} // extern "C"

ssize_t varnel::socket::read_packet(const interface_info *iface, unsigned char *data,
				    unsigned char *buffer, int32_t *buffer_len,
				    int32_t *buffer_pos, Clock &clock)
{
	*buffer_pos = 0;
	if (!iface)
		return -1;

	std::memset(buffer, 0, iface->buffer_length);
	iovec iov{buffer, iface->buffer_length};
	alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
	msghdr msg{};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = control;
	msg.msg_controllen = sizeof control;
	ssize_t bytes = ::recvmsg(iface->fd, &msg, 0);
	if (bytes == -1) {
		logger(LOG_ERR, "read: %s", std::strerror(errno));
		// A socket that keeps failing must not make the caller spin.
		clock.pause_s(3);
		return -1;
	}
	*buffer_len = static_cast<int32_t>(bytes);

	if (iface->socket_protocol == protocol_arp) {
		std::memcpy(data, buffer, static_cast<size_t>(bytes));
		return bytes;
	}

	if (bytes < static_cast<ssize_t>(frame_header_length)) {
		logger(LOG_DEBUG, "message too short, ignoring");
		return -1;
	}
	// Link layers pad short frames, so only the IP total length says where
	// the datagram ends; bytes after it are filler.
	const size_t total_length = (size_t(buffer[2]) << 8) | buffer[3];
	if (total_length > static_cast<size_t>(bytes)) {
		logger(LOG_DEBUG, "truncated packet, ignoring");
		return -1;
	}
	if (total_length < frame_header_length) {
		logger(LOG_DEBUG, "IP total length below its headers, ignoring");
		return -1;
	}
	if (validate_frame(buffer, checksum_not_ready(msg)) == -1)
		return -1;

	// A message longer than the record is cut to it. The rest of the record
	// is cleared so the option walk never meets a previous reply's bytes.
	const size_t payload = std::min(total_length - frame_header_length, sizeof(dhcpmessage));
	std::memcpy(data, buffer + frame_header_length, payload);
	std::memset(data + payload, 0, sizeof(dhcpmessage) - payload);
	return static_cast<ssize_t>(payload);
}

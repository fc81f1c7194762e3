// SPDX-License-Identifier: MIT
// Internal view of the packet transport: the link-level protocol numbers,
// the filter programs as chosen so far, the frame check with its offload knowledge, and the
// link-level broadcast address that send_packet passes to the kernel.
#pragma once

#include <varnel.h>

#include "common/clock.hpp"

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel::socket {

// Link-level protocols (EtherTypes) a packet socket is opened for; IPv4 is
// also what an ARP packet names as its protocol address type.
inline constexpr int protocol_ip = 0x0800;
inline constexpr int protocol_arp = 0x0806;

// Receive buffer size that open_socket records in buffer_length.
inline constexpr uint32_t receive_buffer_size = 4096;

// IPv4 header without options plus UDP header: what precedes the message.
inline constexpr size_t frame_header_length = 28;

// Size of the address area send_packet hands to sendto: room for the
// 20-byte InfiniBand broadcast address past the end of sockaddr_ll.
inline constexpr size_t link_address_area = 128;

// The process-wide filter programs: the link-level form until the host calls
// setup_packet_filters, the network-level form after.
std::span<const sock_filter> dhcp_filter();
std::span<const sock_filter> arp_filter();
// The program open_socket attaches for protocol: the ARP program for 0x0806,
// the DHCP program for anything else (0 included).
sock_fprog filter_program(int protocol);

// Checks both checksums of a received IPv4/UDP frame of at least 28 bytes
// whose total length does not exceed the bytes at frame. With
// udp_csum_trusted the UDP checksum is not examined: the kernel marks frames
// whose checksum a local sender left to offload (not filled in yet), and
// those carry only the pseudo-header sum. Returns 0 or -1 like
// valid_dhcp_packet, which is this with udp_csum_trusted false.
int validate_frame(unsigned char *frame, bool udp_csum_trusted);

// Fills the zeroed link-level address area for a broadcast of protocol on
// the interface with index ifindex.
void fill_broadcast_address(const interface_info &iface, int protocol, unsigned ifindex,
			    std::span<uint8_t, link_address_area> area);

// Opens the UDP socket that holds port 68 on the interface into listen_fd;
// its failures are logged only (listen_fd then stays as it was).
void open_listen_socket(interface_info &iface);

// get_packet, with the pause after a failed read taken from `clock`, so the
// caller's clock decides how long a failing socket holds it up.
ssize_t read_packet(const interface_info *iface, unsigned char *data, unsigned char *buffer,
		    int32_t *buffer_len, int32_t *buffer_pos, Clock &clock);

} // namespace varnel::socket

// SPDX-License-Identifier: MIT
// The two kernel socket filters: DHCP replies to the client port and ARP
// replies. Each program is written once, for a frame whose network header
// starts at a given byte, and kept in two forms: behind a 14-byte Ethernet
// header (the form a socket gets until the host calls setup_packet_filters)
// and at offset 0, which is what our SOCK_DGRAM packet sockets hand the
// filter. setup_packet_filters picks the second form; nothing is rewritten.
#include <varnel.h>

#include "socket/socket.hpp"

#include <array>
#include <cstddef>
#include <linux/if_ether.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

namespace varnel::socket {
namespace {

template <size_t N> using Program = std::array<sock_filter, N>;

// Behind a link-level header the EtherType decides; on our sockets, which
// are bound to the one protocol, both outcomes of that test go on.
constexpr uint8_t unless_linked(uint32_t network, uint8_t jump) { return network ? jump : 0; }

// DHCP replies for a frame whose IP header starts at byte `ip`.
template <uint32_t ip> constexpr Program<11> dhcp_program()
{
	return {{
		// A = EtherType. On our sockets this reads inside the IP header,
		// and the test that follows lets both outcomes go on.
		BPF_STMT(BPF_LD | BPF_H | BPF_ABS, offsetof(ethhdr, h_proto)),
		// IPv4 goes on; anything else is dropped (when there is a link header).
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, protocol_ip, 0, unless_linked(ip, 8)),
		// A = IP protocol.
		BPF_STMT(BPF_LD | BPF_B | BPF_ABS, ip + offsetof(iphdr, protocol)),
		// UDP goes on, else drop.
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, 6),
		// A = IP flags and fragment offset.
		BPF_STMT(BPF_LD | BPF_H | BPF_ABS, ip + offsetof(iphdr, frag_off)),
		// A later fragment carries no UDP header: drop it. A first one passes.
		BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, IP_OFFMASK, 4, 0),
		// X = 4 * the header length nibble of the first IP byte, so that
		// the UDP header is found after any IP options.
		BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, ip),
		// A = UDP destination port.
		BPF_STMT(BPF_LD | BPF_H | BPF_IND, ip + offsetof(udphdr, dest)),
		// Port 68 goes on, else drop.
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, DHCP_CLIENT_PORT, 0, 1),
		// Accept the whole packet.
		BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
		// Drop.
		BPF_STMT(BPF_RET | BPF_K, 0),
	}};
}

// ARP replies for a frame whose ARP header starts at byte `arp`.
template <uint32_t arp> constexpr Program<6> arp_program()
{
	return {{
		// A = EtherType. On our sockets this reads inside the ARP header,
		// and the test that follows lets both outcomes go on.
		BPF_STMT(BPF_LD | BPF_H | BPF_ABS, offsetof(ethhdr, h_proto)),
		// ARP goes on; anything else is dropped (when there is a link header).
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, protocol_arp, 0, unless_linked(arp, 3)),
		// A = ARP operation.
		BPF_STMT(BPF_LD | BPF_H | BPF_ABS, arp + offsetof(arphdr, ar_op)),
		// Probing only listens for answers: a reply goes on, else drop.
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ARPOP_REPLY, 0, 1),
		// Accept the whole packet.
		BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
		// Drop.
		BPF_STMT(BPF_RET | BPF_K, 0),
	}};
}

constexpr Program<11> dhcp_linked = dhcp_program<ETH_HLEN>();
constexpr Program<11> dhcp_unlinked = dhcp_program<0>();
constexpr Program<6> arp_linked = arp_program<ETH_HLEN>();
constexpr Program<6> arp_unlinked = arp_program<0>();

// Every jump must land inside the program and the program must end in the
// drop, or the kernel refuses it when the socket is opened.
template <size_t N> constexpr bool jumps_stay_inside(const Program<N> &program)
{
	for (size_t i = 0; i < N; ++i) {
		const sock_filter &insn = program[i];
		if (BPF_CLASS(insn.code) == BPF_JMP && (i + 1 + insn.jt >= N || i + 1 + insn.jf >= N))
			return false;
	}
	return program[N - 1].code == (BPF_RET | BPF_K) && program[N - 1].k == 0;
}
static_assert(jumps_stay_inside(dhcp_linked) && jumps_stay_inside(dhcp_unlinked));
static_assert(jumps_stay_inside(arp_linked) && jumps_stay_inside(arp_unlinked));

// Every "else drop" leads to the drop at the end.
template <size_t N> constexpr size_t landing(const Program<N> &program, size_t i, bool taken)
{
	return i + 1 + (taken ? program[i].jt : program[i].jf);
}
static_assert(landing(dhcp_linked, 1, false) == 10 && landing(dhcp_linked, 3, false) == 10 &&
	      landing(dhcp_linked, 5, true) == 10 && landing(dhcp_linked, 8, false) == 10);
static_assert(landing(arp_linked, 1, false) == 5 && landing(arp_linked, 3, false) == 5);
// The two forms differ only in the offsets and the EtherType test.
static_assert(dhcp_unlinked[1].jf == 0 && dhcp_unlinked[2].k == 9 && dhcp_unlinked[7].k == 2);
static_assert(arp_unlinked[1].jf == 0 && arp_unlinked[2].k == 6);

// The programs every socket this module opens gets, shared process-wide.
// The kernel copies a program when it is attached, so a later choice does
// not touch sockets already open.
constinit std::span<const sock_filter> dhcp_bpf_filter = dhcp_linked;
constinit std::span<const sock_filter> arp_bpf_filter = arp_linked;

sock_fprog as_fprog(std::span<const sock_filter> program)
{
	// The kernel only reads the program; sock_fprog merely lacks the const.
	return {static_cast<unsigned short>(program.size()), const_cast<sock_filter *>(program.data())};
}

} // namespace

std::span<const sock_filter> dhcp_filter() { return dhcp_bpf_filter; }
std::span<const sock_filter> arp_filter() { return arp_bpf_filter; }

sock_fprog filter_program(int protocol)
{
	return as_fprog(protocol == protocol_arp ? arp_bpf_filter : dhcp_bpf_filter);
}

} // namespace varnel::socket

// A second call chooses the same form again, so it is as harmless as the first.
extern "C" VARNEL_API void setup_packet_filters(void)
{
	using namespace varnel::socket;
	dhcp_bpf_filter = dhcp_unlinked;
	arp_bpf_filter = arp_unlinked;
}

// The two kernel socket filters: DHCP replies to the client port and ARP
// replies. Both are written with link-level offsets, as for a frame that
// starts with its 14-byte Ethernet header, and setup_packet_filters shifts
// them once to the network-level offsets that our SOCK_DGRAM packet sockets
// present to the filter (the frame starts at the IP or ARP header there).
#include <varnel.h>

#include "socket/socket.hpp"

#include <array>

namespace varnel::socket {
namespace {

constexpr uint32_t kEthernetHeader = 14;

template <size_t N> using Program = std::array<sock_filter, N>;

constexpr Program<11> kDhcpProgram = {{
	{0x28, 0, 0, 12},         // ldh [12]: EtherType
	{0x15, 0, 8, 0x0800},     // jeq #IPv4, else drop
	{0x30, 0, 0, 23},         // ldb [23]: IP protocol
	{0x15, 0, 6, 17},         // jeq #UDP, else drop
	{0x28, 0, 0, 20},         // ldh [20]: IP flags and fragment offset
	{0x45, 4, 0, 0x1fff},     // jset #fragment offset: a later fragment has no UDP header, drop
	{0xb1, 0, 0, 14},         // ldxb 4*([14]&0xf): IP header length, so options are skipped
	{0x48, 0, 0, 16},         // ldh [x+16]: UDP destination port
	{0x15, 0, 1, DHCP_CLIENT_PORT}, // jeq #68, else drop
	{0x06, 0, 0, 0xffffffff}, // ret #-1: accept the whole packet
	{0x06, 0, 0, 0},          // ret #0: drop
}};

constexpr Program<6> kArpProgram = {{
	{0x28, 0, 0, 12},         // ldh [12]: EtherType
	{0x15, 0, 3, 0x0806},     // jeq #ARP, else drop
	{0x28, 0, 0, 20},         // ldh [20]: ARP operation
	{0x15, 0, 1, 2},          // jeq #reply: probing only listens for answers, else drop
	{0x06, 0, 0, 0xffffffff}, // ret #-1: accept the whole packet
	{0x06, 0, 0, 0},          // ret #0: drop
}};

// Every jump must land inside the program, and the program must end in a
// return, or the kernel refuses it when the socket is opened.
template <size_t N> constexpr bool jumps_stay_inside(const Program<N> &program)
{
	for (size_t i = 0; i < N; ++i) {
		const sock_filter &insn = program[i];
		if ((insn.code & 0x07) == 0x05 && (i + 1 + insn.jt >= N || i + 1 + insn.jf >= N))
			return false;
	}
	return program[N - 1].code == 0x06 && program[N - 1].k == 0;
}
static_assert(jumps_stay_inside(kDhcpProgram));
static_assert(jumps_stay_inside(kArpProgram));
// Every "else drop" of the stored form leads to the last instruction.
static_assert(1 + 1 + kDhcpProgram[1].jf == 10 && 3 + 1 + kDhcpProgram[3].jf == 10 &&
	      5 + 1 + kDhcpProgram[5].jt == 10 && 8 + 1 + kDhcpProgram[8].jf == 10);
static_assert(1 + 1 + kArpProgram[1].jf == 5 && 3 + 1 + kArpProgram[3].jf == 5);

// The live programs, shared by every socket this module opens. The kernel
// copies a program when it is attached, so adapting these later does not
// touch sockets already open.
constinit Program<11> dhcp_bpf_filter = kDhcpProgram;
constinit Program<6> arp_bpf_filter = kArpProgram;
bool filters_adapted = false;

} // namespace

std::span<const sock_filter> dhcp_filter() { return dhcp_bpf_filter; }
std::span<const sock_filter> arp_filter() { return arp_bpf_filter; }

sock_fprog filter_program(int protocol)
{
	if (protocol == kProtocolArp)
		return {static_cast<unsigned short>(arp_bpf_filter.size()), arp_bpf_filter.data()};
	return {static_cast<unsigned short>(dhcp_bpf_filter.size()), dhcp_bpf_filter.data()};
}

} // namespace varnel::socket

extern "C" VARNEL_API void setup_packet_filters(void)
{
	using namespace varnel::socket;
	// Shifting the offsets twice would make the programs read the wrong
	// bytes and silently drop every reply, so only the first call adapts.
	if (filters_adapted)
		return;
	filters_adapted = true;

	// Our sockets deliver only one protocol, so the EtherType test has no
	// value left to test: both outcomes go on.
	dhcp_bpf_filter[1].jf = 0;
	for (size_t i : {2, 4, 6, 7})
		dhcp_bpf_filter[i].k -= kEthernetHeader;
	arp_bpf_filter[1].jf = 0;
	arp_bpf_filter[2].k -= kEthernetHeader;
}

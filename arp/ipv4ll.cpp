// SPDX-License-Identifier: MIT
// Link-local fallback: draw a random 169.254.x.y, check it with ARP, draw
// again for as long as other hosts answer for it. The first and last 256
// addresses of the block are reserved and never drawn, and neither is
// 169.254.254.x. The lease is short, so the client soon looks for a server.
#include "arp/arp.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>

namespace varnel::ipv4ll {

namespace {
constexpr uint32_t link_local_block = 0xA9FE0000u;     // 169.254.0.0
constexpr uint32_t first_host = 0x0100u;               // 169.254.1.0
constexpr uint32_t candidates = 0xFD00u;               // 64768: up to 169.254.253.255
constexpr uint32_t link_local_netmask = 0xFFFF0000u;   // 255.255.0.0
constexpr uint32_t link_local_broadcast = 0xA9FEFFFFu; // 169.254.255.255
constexpr uint32_t lease_time = 20;
} // namespace

uint32_t candidate_address(long draw)
{
	// random() never returns a negative value; the magnitude is taken in
	// unsigned arithmetic all the same, where even LONG_MIN has one.
	const unsigned long magnitude =
		draw < 0 ? 0UL - static_cast<unsigned long>(draw) : static_cast<unsigned long>(draw);
	return htonl(link_local_block | (first_host + uint32_t(magnitude % candidates)));
}

void fill_lease(dhcp_lease &lease, uint32_t address)
{
	lease.address = address;
	lease.netmask = htonl(link_local_netmask);
	lease.broadcast = htonl(link_local_broadcast);
	lease.leasetime = lease_time;
	lease.renewaltime = lease_time / 2;     // 0.5 of the lease
	lease.rebindtime = lease_time * 7 / 8; // 0.875 of the lease, fraction dropped
}

} // namespace varnel::ipv4ll

extern "C" int ipv4ll_get_address(interface_info *iface, dhcp_lease *lease)
{
	using namespace varnel;
	if (!iface || !lease) {
		errno = EINVAL;
		return -1;
	}
	arp::Claim last{arp::ClaimResult::free};
	auto claim = [&](uint32_t address) {
		last = arp::claim_on_own_socket(*iface, address);
		return last.result;
	};
	switch (ipv4ll::choose_address(*lease, claim)) {
	case ipv4ll::Choice::chosen:
		return 0;
	case ipv4ll::Choice::interrupted:
		errno = EINTR;
		return -1;
	case ipv4ll::Choice::failed:
		errno = last.error;
		return -1;
	}
	return -1;
}

// SPDX-License-Identifier: MIT
// Addresses a server's lease can never rightly hold, whatever its netmask:
// refused before they reach the interface, as the engine refuses the
// loopback, multicast and broadcast addresses. The engine's own check calls
// this one, so a stored lease and a server's go through the same rules.
#include "dhcp/dhcp.hpp"

#include "common/common.hpp"

#include <arpa/inet.h>

namespace varnel::dhcp {

const char *impossible_address(const dhcp_lease &lease)
{
	// 0.0.0.0/8 names "this host on this network": a source for a host
	// that has no address yet, never an address to hold.
	if ((ntohl(lease.address) >> 24) == 0)
		return "an address in 0.0.0.0/8";
	// 169.254.0.0/16 is the host's own fallback, chosen and defended by the
	// host itself. A stored lease may hold one that the fallback took.
	if (is_link_local(lease.address) && !lease.frominfo)
		return "a link-local address";
	return nullptr;
}

} // namespace varnel::dhcp

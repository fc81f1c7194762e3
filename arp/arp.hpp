// SPDX-License-Identifier: MIT
// Internals of address conflict detection and link-local selection, shared
// with the tests: the ARP packet builder, the rule that decides whether a
// received packet means someone else owns the address, and the mapping from
// one random draw to a link-local candidate.
#pragma once

#include "common/clock.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <span>
#include <sys/types.h>
#include <varnel.h>

namespace varnel::arp {

inline constexpr int ethertype_arp = 0x0806;
inline constexpr uint16_t op_request = 1;
inline constexpr uint16_t op_reply = 2;
// Fixed header (8) plus two protocol addresses (2 x 4); the two hardware
// addresses come on top.
inline constexpr size_t fixed_length = 16;
inline constexpr size_t max_packet_length = fixed_length + 2 * VARNEL_HWADDR_LEN;

inline constexpr size_t packet_length(size_t hwlen) { return fixed_length + 2 * hwlen; }

// Writes one ARP packet for the interface into `out` (zero-filled first) and
// returns its length, or 0 when `out` is too small or the record's hwlen is
// out of range. Without `target_hw` the target hardware address stays zero.
size_t build_packet(const interface_info &iface, uint16_t op, uint32_t sender_ip,
		    const unsigned char *target_hw, uint32_t target_ip,
		    std::span<uint8_t> out);

// Builds and broadcasts one ARP packet on iface->fd; the result is that of
// send_packet (bytes sent, or -1).
ssize_t send_arp(const interface_info *iface, uint16_t op, uint32_t sender_ip,
		 const unsigned char *target_hw, uint32_t target_ip);

// What a conflicting reply told us about its sender.
struct Sender {
	uint32_t ip = 0; // network order
	const uint8_t *hw = nullptr;
	size_t hwlen = 0;
};

// True when `packet` is an ARP reply in which a host other than us claims
// `address` (network order); `sender` then describes that host.
bool is_conflict(const interface_info &iface, uint32_t address,
		 std::span<const uint8_t> packet, Sender *sender = nullptr);

// How a check ended. `error` is the system's error of a failure (never 0),
// kept for arp_claim, which hands it to its caller in errno.
enum class [[nodiscard]] ClaimResult { free, taken, interrupted, failed };
struct Claim {
	ClaimResult result;
	int error = 0;
};

// The lines a check starts with; false when the interface does not use ARP,
// which needs no check at all.
[[nodiscard]] bool announce_check(const interface_info &iface, uint32_t address);

// Probes and claims `address` on iface.fd, a packet socket opened for ARP
// that the caller owns before and after: the check neither opens nor closes
// one, so a caller can keep it for the next check.
Claim check_address(interface_info &iface, uint32_t address, Clock &clock);

// arp_claim without errno: a whole check on a socket of its own, opened for
// it and closed after it.
Claim claim_on_own_socket(interface_info &iface, uint32_t address);

} // namespace varnel::arp

namespace varnel::ipv4ll {

// The candidate for one value of random(): 169.254.1.0 to 169.254.253.255,
// in network order.
uint32_t candidate_address(long draw);

enum class [[nodiscard]] Choice { chosen, interrupted, failed };

// Draws candidates until `claim(address)` finds one free, then fills the
// lease with it. `claim` returns an arp::ClaimResult; a taken address means
// another draw, however often it takes.
template <typename ClaimFn>
Choice choose_address(dhcp_lease &lease, ClaimFn &&claim);

// Fills the lease for a free candidate.
void fill_lease(dhcp_lease &lease, uint32_t address);

template <typename ClaimFn>
Choice choose_address(dhcp_lease &lease, ClaimFn &&claim)
{
	for (;;) {
		const uint32_t address = candidate_address(::random());
		switch (claim(address)) {
		case arp::ClaimResult::free:
			fill_lease(lease, address);
			return Choice::chosen;
		case arp::ClaimResult::taken:
			continue;
		case arp::ClaimResult::interrupted:
			return Choice::interrupted;
		case arp::ClaimResult::failed:
			return Choice::failed;
		}
	}
}

} // namespace varnel::ipv4ll

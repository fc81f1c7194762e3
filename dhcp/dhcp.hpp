// SPDX-License-Identifier: MIT
// Internal interface of the DHCP protocol module: option codes, the
// message builder that fills a record without sending it (send_message and
// the tests use it), the few facts about the message layout that the
// parser, the engine and the fuzzers share, and the addresses no lease may
// hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include <varnel.h>

namespace varnel::dhcp {

// Option codes we write or read.
namespace option {
constexpr uint8_t pad = 0;
constexpr uint8_t netmask = 1;
constexpr uint8_t routers = 3;
constexpr uint8_t dns_servers = 6;
constexpr uint8_t hostname = 12;
constexpr uint8_t dns_domain = 15;
constexpr uint8_t root_path = 17;
constexpr uint8_t mtu = 26;
constexpr uint8_t broadcast = 28;
constexpr uint8_t static_routes = 33;
constexpr uint8_t requested_address = 50;
constexpr uint8_t lease_time = 51;
constexpr uint8_t overload = 52;
constexpr uint8_t message_type = 53;
constexpr uint8_t server_id = 54;
constexpr uint8_t parameter_request = 55;
constexpr uint8_t message = 56;
constexpr uint8_t max_message_size = 57;
constexpr uint8_t renewal_time = 58;
constexpr uint8_t rebind_time = 59;
constexpr uint8_t class_id = 60;
constexpr uint8_t client_id = 61;
constexpr uint8_t user_class = 77;
constexpr uint8_t fqdn = 81;
constexpr uint8_t domain_search = 119;
constexpr uint8_t sip_servers = 120;
constexpr uint8_t classless_routes = 121;
constexpr uint8_t ms_classless_routes = 249;
constexpr uint8_t end = 255;
} // namespace option

// Option 52 bits: which of the two fixed fields carry options.
constexpr uint8_t overload_file = 0x01;
constexpr uint8_t overload_sname = 0x02;

constexpr uint8_t bootrequest = 1;
constexpr uint16_t broadcast_flag = 0x8000;
// Offset of the options area inside dhcpmessage: the fixed part and cookie.
constexpr size_t options_offset = 240;
// The smallest message any DHCP server must accept, and the MTU we raise a
// smaller interface to so that the reply fits.
constexpr uint16_t min_message_size = DHCP_MESSAGE_MIN_LEN;
constexpr uint16_t min_mtu = VARNEL_MTU_MIN;

// One built client message: its length on the wire (never below 300) and
// the IP source and destination for the frame (network order; a zero
// destination is framed as the limited broadcast address).
struct Built {
	size_t length;
	uint32_t from;
	uint32_t to;
};

// Fill `message` (zeroed here) with a client message of `type`. Reads the
// clock through uptime() and may raise the interface MTU for option 57
// (DHCPREQUEST). Empty when a record is missing; nothing is written then.
std::optional<Built> build_message(dhcpmessage &message, const interface_info *iface,
				   const dhcp_lease *lease, uint32_t xid, uint8_t type,
				   const client_options *options);

// The same with the elapsed seconds given, so the secs clamp can be driven
// directly; build_message passes uptime() - start_uptime.
std::optional<Built> build_message_at(dhcpmessage &message, const interface_info *iface,
				      const dhcp_lease *lease, uint32_t xid, uint8_t type,
				      const client_options *options, int64_t elapsed_s);

// The value sent in option 57 when the interface MTU cannot be read: the
// size every DHCP peer must accept, so a large reply is never invited on a
// link whose real MTU is unknown.
constexpr uint16_t unknown_mtu_message_size = min_mtu;

// lease_check.cpp
// Why a lease's address is one no server may hand out on any subnet
// (0.0.0.0/8; 169.254.0.0/16 unless the lease was read from the
// information file), or nullptr.
const char *impossible_address(const dhcp_lease &lease);

} // namespace varnel::dhcp

// SPDX-License-Identifier: MIT
// Builds the client's DHCP messages. build_message_at fills a record and
// decides the IP addresses without touching a socket, so every byte can be
// checked in tests; send_message only adds framing and the send. Options
// are written in one fixed order through a bounded Writer, and the request
// lists are constexpr tables so their order is visible in one place.
#include "dhcp/dhcp.hpp"

#include <array>
#include <cstring>
#include <span>
#include <syslog.h>
#include <arpa/inet.h>
#include <net/if_arp.h>

#include "common/common.hpp"
#include "common/wire.hpp"
#include "interface/interface.hpp"
#include "socket/socket.hpp"

namespace varnel::dhcp {
namespace {

namespace opt = option;

// Parameter request lists. Discovery outside test mode asks only for DNS
// servers: the request that follows asks for the full list. 121/249 are
// spliced in before codes[split], by the classless_routes setting.
struct RequestList {
	std::span<const uint8_t> codes;
	size_t split; // no_split: the list carries no classless route codes
};
constexpr size_t no_split = ~size_t(0);
constexpr std::array<uint8_t, 1> discover_codes = {opt::dns_servers};
constexpr std::array<uint8_t, 13> request_codes = {
	opt::renewal_time, opt::rebind_time, opt::netmask, opt::broadcast,
	opt::static_routes, opt::routers, opt::hostname, opt::domain_search,
	opt::dns_domain, opt::dns_servers, opt::mtu, opt::root_path, opt::sip_servers};
constexpr size_t request_split = 4; // after 58, 59, 1, 28
// An INFORM asks for the same minus the lease times, which it has no use for.
constexpr std::span<const uint8_t> inform_codes{request_codes.data() + 2, request_codes.size() - 2};
constexpr size_t inform_split = request_split - 2;
static_assert(request_codes[request_split - 1] == opt::broadcast &&
		      request_codes[request_split] == opt::static_routes,
	      "classless routes are requested between 28 and 33");
static_assert(inform_codes.front() == opt::netmask);

// Option 57. A link whose MTU is below 576 cannot carry a reply that every
// server may send, so it is raised first; if that fails we tell the truth
// about the low MTU. An MTU we cannot read gets the 576 every peer accepts.
// An MTU above what the 16-bit field holds (loopback has 65536) is sent as
// 65535: cut to 16 bits it would read as tiny and we would lower the link.
uint16_t max_message_size(const interface_info *iface)
{
	int mtu = varnel::interface::known_mtu(iface);
	if (mtu < 0)
		return unknown_mtu_message_size;
	if (mtu > 0xFFFF)
		return 0xFFFF;
	auto value = uint16_t(mtu);
	if (value < min_mtu && set_mtu(iface, short(min_mtu)) == 0)
		value = min_mtu;
	return value;
}

void put_option(Writer &w, uint8_t code, const void *data, size_t length)
{
	w.put_u8(code);
	w.put_u8(uint8_t(length));
	w.put(data, length);
}

// Lengths that come from the caller's records are cut to what one length
// byte can say; otherwise the data would spill into the next option.
size_t option_length(size_t length) { return length > 255 ? 255 : length; }

void put_request_list(Writer &w, uint8_t type, const client_options &options)
{
	RequestList list{request_codes, request_split};
	if (type == DHCP_INFORM)
		list = {inform_codes, inform_split};
	else if (type == DHCP_DISCOVER && !options.test)
		list = {discover_codes, no_split};

	std::array<uint8_t, request_codes.size() + 2> codes{};
	size_t n = 0;
	for (size_t i = 0; i < list.codes.size(); i++) {
		if (i == list.split) {
			if (options.classless_routes <= 1)
				codes[n++] = opt::classless_routes;
			if (options.classless_routes > 0)
				codes[n++] = opt::ms_classless_routes;
		}
		codes[n++] = list.codes[i];
	}
	put_option(w, opt::parameter_request, codes.data(), n);
}

void put_hostname(Writer &w, const client_options &options)
{
	size_t length = strnlen(options.hostname, sizeof options.hostname);
	if (options.fqdn == 0) {
		put_option(w, opt::hostname, options.hostname, length);
		return;
	}
	// The name goes as plain ASCII, so the E (canonical wire format) bit is
	// never set; only S and N are ours to pass on.
	uint8_t header[3] = {uint8_t(options.fqdn & 0x09), 0, 0};
	w.put_u8(opt::fqdn);
	w.put_u8(uint8_t(length + 3)); // at most 64 + 3
	w.put(header, sizeof header);
	w.put(options.hostname, length);
}

// Options 50 and 54 carry one IPv4 address, in network order as held.
void put_address(Writer &w, uint8_t code, uint32_t address)
{
	w.put_u8(code);
	w.put_u8(4);
	w.put_raw_u32(address);
}

// Which addresses a message speaks from and to, and its ciaddr.
struct Addresses {
	uint32_t from = 0;
	uint32_t to = 0;
	uint32_t ciaddr = 0;
};

// A renewal or an inform speaks from the address it holds; a link-local
// address is never one a server should answer to.
Addresses choose_addresses(const interface_info &iface, const dhcp_lease &lease, uint8_t type)
{
	Addresses a;
	if (type == DHCP_RELEASE)
		a.to = lease.serveraddress;
	if ((type == DHCP_REQUEST || type == DHCP_RELEASE || type == DHCP_INFORM) &&
	    !is_link_local(iface.previous_address)) {
		a.ciaddr = a.from = iface.previous_address;
		if (type == DHCP_INFORM && iface.previous_address == 0)
			a.ciaddr = lease.address;
		// A changed netmask means the lease on offer is not the one we
		// hold, so this is a fresh request and goes out as one.
		if (type == DHCP_REQUEST && iface.previous_netmask != lease.netmask)
			a.from = a.ciaddr = 0;
		if (a.from != 0)
			a.to = lease.serveraddress;
	}
	return a;
}

// Everything before the options: zeroed, then the fields a client sets.
void fill_fixed_part(dhcpmessage &message, const interface_info &iface, uint32_t xid,
		     uint32_t ciaddr, int64_t elapsed_s)
{
	std::memset(&message, 0, sizeof message);
	message.op = bootrequest;
	message.htype = uint8_t(iface.family);
	switch (iface.family) {
	case ARPHRD_ETHER:
	case ARPHRD_IEEE802:
		message.hlen = 6;
		std::memcpy(message.chaddr, iface.hwaddr, 6);
		break;
	case ARPHRD_IEEE1394:
	case ARPHRD_INFINIBAND:
		// Their addresses do not fit chaddr; the server cannot unicast
		// to us at link level, so ask for a broadcast reply until we have
		// an address the IP stack answers on.
		message.hlen = 0;
		if (ciaddr == 0)
			message.flags = htons(broadcast_flag);
		break;
	default:
		logger(LOG_ERR, "dhcp: unknown hardware type %d", iface.family);
		break;
	}
	message.secs = htons(elapsed_s < 0 || elapsed_s > 0xFFFF ? 0xFFFF : uint16_t(elapsed_s));
	message.xid = xid;
	message.ciaddr = ciaddr;
	message.cookie = htonl(DHCP_MAGIC);
}

// Options 77 and 60: who we are beyond the client identifier.
void put_class_options(Writer &w, const client_options &options)
{
	if (options.userclass_len > 0)
		put_option(w, opt::user_class, options.userclass,
			   option_length(size_t(options.userclass_len)));
	auto first = static_cast<unsigned char>(options.classid[0]);
	if (first >= 1 && first <= 127)
		put_option(w, opt::class_id, options.classid,
			   strnlen(options.classid, sizeof options.classid));
}

// Options 50, 54 and 51: the lease a DISCOVER or REQUEST asks for.
void put_lease_request(Writer &w, const interface_info &iface, const dhcp_lease &lease,
		       const client_options &options)
{
	if (lease.address != 0 && is_link_local(lease.address)) {
		logger(LOG_ERR, "cannot request a link local address");
	} else if (lease.address != 0 && lease.address != iface.previous_address) {
		put_address(w, opt::requested_address, lease.address);
		if (lease.serveraddress != 0)
			put_address(w, opt::server_id, lease.serveraddress);
	}
	if (options.leasetime != 0) {
		w.put_u8(opt::lease_time);
		w.put_u8(4);
		w.put_u32(options.leasetime);
	}
}

// A decline names the address it refuses and the server that offered it,
// and a release names its server: without them a server cannot tell which
// binding to drop, and some servers ignore a release that has no server
// identifier.
void put_binding(Writer &w, const dhcp_lease &lease, uint8_t type)
{
	if (type == DHCP_DECLINE && lease.address != 0)
		put_address(w, opt::requested_address, lease.address);
	if (lease.serveraddress != 0)
		put_address(w, opt::server_id, lease.serveraddress);
}

// The options area in its fixed order; returns the bytes written.
size_t put_options(std::span<uint8_t> area, const interface_info &iface, const dhcp_lease &lease,
		   uint8_t type, const client_options &options)
{
	Writer w(area);
	w.put_u8(opt::message_type);
	w.put_u8(1);
	w.put_u8(type);
	if (type == DHCP_REQUEST) {
		w.put_u8(opt::max_message_size);
		w.put_u8(2);
		w.put_u16(max_message_size(&iface));
	}
	put_option(w, opt::client_id, iface.clientid, option_length(iface.clientid_len));

	const bool lean = type == DHCP_DECLINE || type == DHCP_RELEASE;
	if (!lean)
		put_class_options(w, options);
	if (type == DHCP_DISCOVER || type == DHCP_REQUEST)
		put_lease_request(w, iface, lease, options);
	else if (lean)
		put_binding(w, lease, type);
	if (type == DHCP_DISCOVER || type == DHCP_REQUEST || type == DHCP_INFORM) {
		if (options.hostname[0] != 0)
			put_hostname(w, options);
		put_request_list(w, type, options);
	}
	w.put_u8(opt::end);
	return w.pos();
}

} // namespace

std::optional<Built> build_message_at(dhcpmessage &message, const interface_info *iface,
				      const dhcp_lease *lease, uint32_t xid, uint8_t type,
				      const client_options *options, int64_t elapsed_s)
{
	if (!iface || !lease || !options)
		return std::nullopt;
	Addresses a = choose_addresses(*iface, *lease, type);
	fill_fixed_part(message, *iface, xid, a.ciaddr, elapsed_s);
	// Every option is bounded (at most ~700 bytes in all), so the 1214-byte
	// area always has room.
	size_t length = options_offset + put_options(message.options, *iface, *lease, type, *options);
	if (length < min_message_size)
		length = min_message_size; // the record is zeroed: the padding is there
	return Built{length, a.from, a.to};
}

std::optional<Built> build_message(dhcpmessage &message, const interface_info *iface,
				   const dhcp_lease *lease, uint32_t xid, uint8_t type,
				   const client_options *options)
{
	int64_t elapsed_s = int64_t(uptime()) - (iface ? iface->start_uptime : 0);
	return build_message_at(message, iface, lease, xid, type, options, elapsed_s);
}

} // namespace varnel::dhcp

extern "C" {

const dhcp_message_name dhcp_messages[] = {
	{DHCP_DISCOVER, "DHCP_DISCOVER"},
	{DHCP_OFFER, "DHCP_OFFER"},
	{DHCP_REQUEST, "DHCP_REQUEST"},
	{DHCP_DECLINE, "DHCP_DECLINE"},
	{DHCP_ACK, "DHCP_ACK"},
	{DHCP_NAK, "DHCP_NAK"},
	{DHCP_RELEASE, "DHCP_RELEASE"},
	{DHCP_INFORM, "DHCP_INFORM"},
	{-1, nullptr},
};

} // extern "C"

namespace {

// Names are looked up in the library's own table: a host that defines a
// dhcp_messages of its own takes over the exported name, not this.
extern const dhcp_message_name own_messages[9] __attribute__((alias("dhcp_messages")));
static_assert(sizeof(dhcp_messages) == sizeof(own_messages));

} // namespace

extern "C" {

const char *dhcp_message(int type)
{
	for (const dhcp_message_name *m = own_messages; m->value != -1; m++)
		if (m->value == type)
			return m->name;
	return nullptr;
}

ssize_t send_message(const interface_info *iface, const dhcp_lease *lease, uint32_t xid,
		     char type, const client_options *options)
{
	dhcpmessage message;
	auto built = varnel::dhcp::build_message(message, iface, lease, xid, uint8_t(type), options);
	if (!built)
		return -1;

	// The frame record must start zeroed: the UDP checksum runs over it.
	udp_dhcp_packet frame;
	std::memset(&frame, 0, sizeof frame);
	make_dhcp_packet(&frame, reinterpret_cast<const unsigned char *>(&message), built->length,
			 built->from, built->to);

	const char *name = dhcp_message(uint8_t(type));
	logger(LOG_DEBUG, "sending %s with xid 0x%x", name ? name : "(unknown)", xid);
	return send_packet(iface, varnel::socket::protocol_ip, reinterpret_cast<const unsigned char *>(&frame),
			   built->length + sizeof frame.ip + sizeof frame.udp);
}

} // extern "C"

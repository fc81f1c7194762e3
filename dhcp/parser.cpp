// SPDX-License-Identifier: MIT
// Reads a server's reply into a lease record. Every area (options, then the
// overloaded file and sname fields) is walked with a bounded Reader; each
// option is looked up in one table of code, length rule and decoder, and its
// decoder gets exactly the option's data, so no input can make a decoder
// look past an option or an area. A reply we cannot make sense of loses the
// option, not the process. Lists being built are owned here until the lease
// takes them, so a dropped option leaves nothing behind.
#include "dhcp/dhcp.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <syslog.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include "common/lists.hpp"
#include "common/wire.hpp"

namespace varnel::dhcp {
namespace {

namespace opt = option;

Reader reader_of(const unsigned char *data, int length)
{
	if (!data || length <= 0)
		return Reader();
	return Reader(data, size_t(length));
}

void replace_text(char *&field, std::span<const uint8_t> bytes)
{
	std::free(field);
	field = static_cast<char *>(xmalloc(bytes.size() + 1));
	std::memcpy(field, bytes.data(), bytes.size());
	field[bytes.size()] = 0;
}

// The route lists of options 3 and 33, appended to `list` in option order.
void append_routers(RouteListPtr &list, Reader r)
{
	while (r.remaining() >= 4)
		append_route(list, 0, 0, r.read_raw_u32());
}

void append_static_routes(RouteListPtr &list, Reader r)
{
	while (r.remaining() >= 8) {
		uint32_t destination = r.read_raw_u32();
		uint32_t gateway = r.read_raw_u32();
		append_route(list, destination, route_netmask(destination), gateway);
	}
}

// Whole addresses only; false when bytes are left over.
bool append_addresses(address_list *&list, Reader r)
{
	while (r.remaining() >= 4)
		append_address(list, r.read_raw_u32());
	return r.empty();
}

// What walk_search returns, with an output of `room` bytes, for a valid
// text that would not fit.
constexpr unsigned int search_too_long = ~0u;

// Walks the names of a search list (RFC 1035 labels, RFC 3397 compression
// with offsets from the start of the list). Returns the size of the text
// with its terminator, 0 when the list is invalid or has no labels. A label
// or pointer that runs past the list's data, or a name that reaches the end
// of the data without its terminating zero, makes the whole list invalid:
// a server that gets the encoding wrong once cannot be trusted for the
// names we did read. The text is never longer than the count, so writing
// stops before `room` is passed.
template <bool write>
unsigned int walk_search(std::span<const uint8_t> list, char *out, size_t room)
{
	constexpr unsigned max_pointers = 255; // the 256th pointer of a name is a loop
	const size_t length = list.size();
	unsigned int count = 0;
	char *separator_end = nullptr; // just past the separator of the last label written
	Reader r(list);
	size_t next = 0;
	while (next < length) {
		r.seek(next);
		size_t resume = 0; // after the name's first pointer; never 0 once set
		unsigned pointers = 0;
		for (uint8_t len = r.read_u8(); len != 0; len = r.read_u8()) {
			if (len < 0x40) {
				auto label = r.read_bytes(len);
				if (!r.ok())
					return 0;
				count += len + 1u;
				if constexpr (write) {
					if (count > room)
						return search_too_long;
					std::memcpy(out, label.data(), len);
					out += len;
					*out++ = '.';
					separator_end = out;
				}
			} else if (len >= 0xC0) {
				size_t offset = size_t(len & 0x3F) << 8 | r.read_u8();
				if (!r.ok())
					return 0;
				if (resume == 0)
					resume = r.pos();
				if (++pointers > max_pointers || offset >= length)
					return 0;
				r.seek(offset);
			} else {
				return 0; // label types 01 and 10 are reserved
			}
		}
		if (!r.ok())
			return 0; // the data ended inside a name
		// The name's last dot becomes the space between names. A name
		// without labels finds the previous name's space there already.
		if constexpr (write)
			if (separator_end)
				separator_end[-1] = ' ';
		next = resume ? resume : r.pos();
	}
	if constexpr (write)
		if (separator_end)
			separator_end[-1] = 0;
	return count;
}

// A search list as a new text, or none when it is invalid or empty. Nearly
// every list's text fits the stack buffer and is walked once; one whose
// pointers repeat labels past it is counted first and walked again.
char *search_text(std::span<const uint8_t> list)
{
	char text[512];
	unsigned int size = walk_search<true>(list, text, sizeof text);
	if (size == 0)
		return nullptr;
	if (size == search_too_long) {
		size = walk_search<false>(list, nullptr, 0);
		if (size == 0)
			return nullptr;
		auto *long_text = static_cast<char *>(xmalloc(size));
		walk_search<true>(list, long_text, size);
		return long_text;
	}
	auto *copy = static_cast<char *>(xmalloc(size));
	std::memcpy(copy, text, size);
	return copy;
}

// The option walk of one reply and what it has found beyond the lease.
struct ReplyWalk {
	explicit ReplyWalk(dhcp_lease &lease) : lease(lease) {}

	void walk(Reader area);
	void option(uint8_t code, std::span<const uint8_t> data);
	void choose_routes();

	dhcp_lease &lease;
	int result = -1;
	bool file_flagged = false;
	bool sname_flagged = false;
	bool in_overload = false;
	// Options 3 and 33 are only needed when no classless routes came, and
	// their decoders cannot fail or log, so the last of each is decoded at
	// the end rather than built and thrown away.
	std::span<const uint8_t> routers;
	std::span<const uint8_t> statics;
	RouteListPtr classless;
	RouteListPtr ms_classless;
};

// Pads run to the end of the received payload and beyond (the record is
// zero past it); skip a run at once rather than one option at a time.
void skip_pad(Reader &area)
{
	auto rest = area.data().subspan(area.pos());
	size_t n = 0;
	while (n < rest.size() && rest[n] == opt::pad)
		n++;
	area.skip(n);
}

void ReplyWalk::walk(Reader area)
{
	while (!area.empty()) {
		uint8_t code = area.read_u8();
		if (code == opt::pad) {
			skip_pad(area);
			continue;
		}
		if (code == opt::end)
			return;
		// A code in the last byte of an area has no room for its length,
		// which is the same fault as data running past the area.
		uint8_t length = area.read_u8();
		if (!area.ok()) {
			logger(LOG_ERR, "dhcp option exceeds message length");
			result = -1;
			return;
		}
		if (length == 0) {
			logger(LOG_ERR, "option %d has zero length", code);
			result = -1;
			return;
		}
		// Data that would end on the area's last byte is refused as well as
		// data past it: a well-formed area always has room for the end option.
		if (length >= area.remaining()) {
			logger(LOG_ERR, "dhcp option exceeds message length");
			result = -1;
			return;
		}
		option(code, area.read_bytes(length));
	}
}

// ------------------------------------------------------------------
// The options we read: code, length rule and decoder, in one table.

// How long an option's data may be, as bounds and a multiple, so that one
// test serves every rule. Zero lengths end the area before a rule is asked,
// so "not empty" is `any`.
struct LengthRule {
	uint8_t min;
	uint8_t max;
	uint8_t multiple_mask; // multiple - 1; multiples are powers of two
	constexpr bool allows(size_t length) const
	{
		return length >= min && length <= max && (length & multiple_mask) == 0;
	}
};
constexpr LengthRule any{1, 255, 0};
constexpr LengthRule exactly(uint8_t n) { return {n, n, 0}; }
constexpr LengthRule multiple_of(uint8_t n) { return {1, 255, uint8_t(n - 1)}; }
constexpr LengthRule more_than(uint8_t n) { return {uint8_t(n + 1), 255, 0}; }
static_assert(multiple_of(4).allows(8) && !multiple_of(8).allows(12) && !more_than(4).allows(4) &&
	      exactly(2).allows(2) && !exactly(2).allows(3));

// A decoder gets the option's data, already of a length its rule allows. A
// span, not a Reader: two registers rather than a record built on the stack.
using Data = std::span<const uint8_t>;
using Decoder = void (*)(ReplyWalk &, Data);

// Addresses stay in network order as they came; times turn to host order.
template <uint32_t dhcp_lease::*field> void address_field(ReplyWalk &w, Data data)
{
	std::memcpy(&(w.lease.*field), data.data(), 4);
}

template <uint32_t dhcp_lease::*field> void seconds_field(ReplyWalk &w, Data data)
{
	w.lease.*field = Reader(data).read_u32();
}

// A later option of the same code replaces the text of an earlier one.
template <char *dhcp_lease::*field> void text_field(ReplyWalk &w, Data data)
{
	replace_text(w.lease.*field, data);
}

template <Data ReplyWalk::*field> void keep_field(ReplyWalk &w, Data data)
{
	w.*field = data;
}

template <RouteListPtr ReplyWalk::*field> void classless_field(ReplyWalk &w, Data data)
{
	(w.*field).reset(decode_CSR(data.data(), int(data.size())));
}

void message_type(ReplyWalk &w, Data data)
{
	w.result = data[0]; // any extra bytes are ignored
}

void mtu(ReplyWalk &w, Data data)
{
	uint16_t value = Reader(data).read_u16();
	if (value < min_mtu) {
		logger(LOG_DEBUG, "MTU %d is too low, minimum is %d; ignoring", value, min_mtu);
		value = 0;
	}
	w.lease.mtu = value;
}

// Only the main options area may say where more options are; an option 52
// inside file or sname would let them point at each other.
void overload(ReplyWalk &w, Data data)
{
	if (w.in_overload)
		return;
	uint8_t value = data[0];
	if (value & overload_file)
		w.file_flagged = true;
	if (value & overload_sname)
		w.sname_flagged = true;
}

// A second option 6 adds to the first; its rule leaves no partial address.
void dns_servers(ReplyWalk &w, Data data) { append_addresses(w.lease.dnsservers, Reader(data)); }

void domain_search(ReplyWalk &w, Data data)
{
	std::free(w.lease.dnssearch);
	w.lease.dnssearch = search_text(data);
}

void sip_servers(ReplyWalk &w, Data data)
{
	std::free(w.lease.sipservers);
	w.lease.sipservers = decode_sipservers(data.data(), int(data.size()));
}

// We send our name; what the server made of it is not used.
void ignore(ReplyWalk &, Data) {}

struct OptionRule {
	uint8_t code;
	LengthRule length;
	Decoder decode;
};

constexpr OptionRule option_rules[] = {
	{opt::netmask, exactly(4), address_field<&dhcp_lease::netmask>},
	{opt::routers, multiple_of(4), keep_field<&ReplyWalk::routers>},
	{opt::dns_servers, multiple_of(4), dns_servers},
	{opt::hostname, any, text_field<&dhcp_lease::hostname>},
	{opt::dns_domain, any, text_field<&dhcp_lease::dnsdomain>},
	{opt::root_path, any, text_field<&dhcp_lease::rootpath>},
	{opt::mtu, exactly(2), mtu},
	{opt::broadcast, exactly(4), address_field<&dhcp_lease::broadcast>},
	{opt::static_routes, multiple_of(8), keep_field<&ReplyWalk::statics>},
	{opt::requested_address, exactly(4), address_field<&dhcp_lease::address>},
	{opt::lease_time, exactly(4), seconds_field<&dhcp_lease::leasetime>},
	{opt::overload, exactly(1), overload},
	{opt::message_type, any, message_type},
	{opt::server_id, exactly(4), address_field<&dhcp_lease::serveraddress>},
	{opt::message, any, text_field<&dhcp_lease::message>},
	{opt::renewal_time, exactly(4), seconds_field<&dhcp_lease::renewaltime>},
	{opt::rebind_time, exactly(4), seconds_field<&dhcp_lease::rebindtime>},
	{opt::fqdn, any, ignore},
	{opt::domain_search, any, domain_search},
	{opt::sip_servers, any, sip_servers},
	{opt::classless_routes, more_than(4), classless_field<&ReplyWalk::classless>},
	{opt::ms_classless_routes, more_than(4), classless_field<&ReplyWalk::ms_classless>},
};

// Option code to its place in option_rules plus one; 0 for codes we do not read.
constexpr auto rule_index = [] {
	std::array<uint8_t, 256> index{};
	for (size_t i = 0; i < std::size(option_rules); i++)
		index[option_rules[i].code] = uint8_t(i + 1);
	return index;
}();

constexpr bool codes_unique_and_known()
{
	for (size_t i = 0; i < std::size(option_rules); i++) {
		uint8_t code = option_rules[i].code;
		if (code == opt::pad || code == opt::end || rule_index[code] != i + 1)
			return false;
	}
	return true;
}
constexpr bool multiples_are_powers_of_two()
{
	for (const OptionRule &rule : option_rules)
		if ((rule.length.multiple_mask & (rule.length.multiple_mask + 1)) != 0)
			return false;
	return true;
}
static_assert(codes_unique_and_known(), "one rule per option code, none for pad or end");
static_assert(multiples_are_powers_of_two(), "a multiple is tested as a mask");

void ReplyWalk::option(uint8_t code, std::span<const uint8_t> data)
{
	uint8_t index = rule_index[code];
	if (index == 0) {
		logger(LOG_DEBUG, "no facility to parse DHCP code %u", code);
		return;
	}
	const OptionRule &rule = option_rules[index - 1];
	if (!rule.length.allows(data.size())) {
		logger(LOG_ERR, "invalid length %d for option %d", int(data.size()), code);
		return;
	}
	rule.decode(*this, data);
}

// Classless routes replace everything else when the server sends them; the
// older static routes come before the default routes they may depend on,
// and both go into one list.
void ReplyWalk::choose_routes()
{
	if (classless) {
		lease.routes = classless.release();
		return;
	}
	if (ms_classless) {
		lease.routes = ms_classless.release();
		return;
	}
	RouteListPtr routes;
	append_static_routes(routes, Reader(statics));
	append_routers(routes, Reader(routers));
	lease.routes = routes.release();
}

void copy_servername(dhcp_lease &lease, const unsigned char (&sname)[64])
{
	size_t n = strnlen(reinterpret_cast<const char *>(sname), sizeof lease.servername - 1);
	std::memcpy(lease.servername, sname, n);
	lease.servername[n] = 0;
}

} // namespace
} // namespace varnel::dhcp

using namespace varnel;
using namespace varnel::dhcp;

extern "C" {

int parse_dhcpmessage(dhcp_lease *lease, const dhcpmessage *message)
{
	// Whole seconds of the wall clock are all a lease start needs; the
	// coarse clock gives them without a hardware clock read per reply.
	struct timespec now;
	if (clock_gettime(CLOCK_REALTIME_COARSE, &now) == -1) {
		logger(LOG_ERR, "gettimeofday: %s", strerror(errno));
		return -1;
	}
	lease->address = message->yiaddr;
	lease->leasedfrom = uint32_t(now.tv_sec);
	lease->frominfo = false;
	copy_servername(*lease, message->sname);

	ReplyWalk walk(*lease);
	walk.walk(Reader(message->options, sizeof message->options));
	for (;;) {
		if (walk.file_flagged) {
			walk.file_flagged = false;
			walk.in_overload = true;
			walk.walk(Reader(message->file, sizeof message->file));
		} else if (walk.sname_flagged) {
			walk.sname_flagged = false;
			walk.in_overload = true;
			std::memset(lease->servername, 0, sizeof lease->servername);
			walk.walk(Reader(message->sname, sizeof message->sname));
		} else {
			break;
		}
	}

	if (lease->netmask == 0)
		lease->netmask = get_netmask(lease->address);
	if (lease->broadcast == 0)
		lease->broadcast = lease->address | ~lease->netmask;
	walk.choose_routes();
	return walk.result;
}

route_list *decode_routes(const unsigned char *data, int length)
{
	RouteListPtr list;
	append_static_routes(list, reader_of(data, length));
	return list.release();
}

route_list *decode_routers(const unsigned char *data, int length)
{
	RouteListPtr list;
	append_routers(list, reader_of(data, length));
	return list.release();
}

// Option 33 carries no netmask: take the class of the destination and
// widen it while the destination has host bits set.
uint32_t route_netmask(uint32_t destination)
{
	uint32_t host = ntohl(destination);
	uint32_t host_mask;
	if ((host & 0x80000000u) == 0)
		host_mask = 0x00FFFFFFu;
	else if ((host & 0xC0000000u) == 0x80000000u)
		host_mask = 0x0000FFFFu;
	else if ((host & 0xE0000000u) == 0xC0000000u)
		host_mask = 0x000000FFu;
	else
		host_mask = 0;
	while (host & host_mask)
		host_mask >>= 1;
	return htonl(~host_mask);
}

// Classless static routes: a prefix length, the significant bytes of the
// destination, a gateway. An entry cut short by the end of the option drops
// the whole option, as an invalid prefix length does: a partial route table
// could send traffic the server meant for another gateway.
route_list *decode_CSR(const unsigned char *data, int length)
{
	if (!data || length <= 4)
		return nullptr;
	Reader r(data, size_t(length));
	RouteListPtr list;
	while (!r.empty()) {
		uint8_t width = r.read_u8();
		if (width > 32) {
			logger(LOG_ERR, "invalid CIDR of %d in classless static route", width);
			return nullptr;
		}
		uint8_t destination[4] = {0, 0, 0, 0};
		auto significant = r.read_bytes((width + 7u) / 8u);
		if (!significant.empty())
			std::memcpy(destination, significant.data(), significant.size());
		uint32_t gateway = r.read_raw_u32();
		if (!r.ok()) {
			logger(LOG_ERR, "classless static route runs past its option, ignoring");
			return nullptr;
		}
		uint32_t dest;
		std::memcpy(&dest, destination, 4);
		uint32_t netmask = width == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - width));
		append_route(list, dest, netmask, gateway);
	}
	return list.release();
}

unsigned int decode_search(const unsigned char *data, int length, char *out)
{
	if (!data || length <= 0)
		return 0;
	std::span<const uint8_t> list{data, size_t(length)};
	return out ? walk_search<true>(list, out, SIZE_MAX) : walk_search<false>(list, nullptr, 0);
}

char *decode_sipservers(const unsigned char *data, int length)
{
	Reader r = reader_of(data, length);
	if (r.empty())
		return nullptr;
	int encoding = static_cast<signed char>(r.read_u8());
	auto payload = r.read_bytes(r.remaining());
	switch (encoding) {
	case 0:
		return search_text(payload);
	case 1: {
		if (payload.empty() || payload.size() % 4 != 0) {
			logger(LOG_ERR, "invalid length %d for option 120", length);
			return nullptr;
		}
		size_t n = payload.size() / 4;
		auto *text = static_cast<char *>(xmalloc(16 * n + 1));
		char *p = text;
		for (size_t i = 0; i < n; i++) {
			struct in_addr address;
			std::memcpy(&address, payload.data() + 4 * i, 4);
			p = stpcpy(p, inet_ntoa(address));
			*p++ = ' ';
		}
		p[-1] = 0;
		return text;
	}
	default:
		logger(LOG_ERR, "unknown sip encoding %d", encoding);
		return nullptr;
	}
}

bool dhcp_add_address(address_list **list, const unsigned char *data, int length)
{
	if (length < 0 || !append_addresses(*list, reader_of(data, length))) {
		logger(LOG_ERR, "invalid address length");
		return false;
	}
	return true;
}

} // extern "C"

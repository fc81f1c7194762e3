// Reads a server's reply into a lease record. Every area (options, then the
// overloaded file and sname fields) is walked with a bounded Reader and each
// option's data is handed to its decoder as a sub-reader of exactly its
// length, so no input can make a decoder look past an option or an area.
// A reply we cannot make sense of loses the option, not the process.
#include "dhcp/dhcp.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <syslog.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <time.h>

#include "common/wire.hpp"

namespace varnel::dhcp {
namespace {

namespace opt = option;

route_list *new_route_list()
{
	auto *list = static_cast<route_list *>(xzalloc(sizeof(route_list)));
	list->tail_link = &list->head;
	return list;
}

void append_route(route_list *&list, uint32_t destination, uint32_t netmask, uint32_t gateway)
{
	if (!list)
		list = new_route_list();
	auto *entry = static_cast<route_entry *>(xmalloc(sizeof(route_entry)));
	entry->destination = destination;
	entry->netmask = netmask;
	entry->gateway = gateway;
	entry->next = nullptr;
	*list->tail_link = entry;
	list->tail_link = &entry->next;
}

Reader reader_of(const unsigned char *data, int length)
{
	if (!data || length <= 0)
		return Reader();
	return Reader(data, size_t(length));
}

char *copy_text(std::span<const uint8_t> bytes)
{
	auto *text = static_cast<char *>(xmalloc(bytes.size() + 1));
	std::memcpy(text, bytes.data(), bytes.size());
	text[bytes.size()] = 0;
	return text;
}

void replace_text(char *&field, std::span<const uint8_t> bytes)
{
	std::free(field);
	field = copy_text(bytes);
}

// Walks the names of a search list (RFC 1035 labels, RFC 3397 compression
// with offsets from the start of the list). Returns the size of the text
// with its terminator, 0 when the list is invalid or has no labels. A label
// or pointer that runs past the list's data, or a name that reaches the end
// of the data without its terminating zero, makes the whole list invalid:
// a server that gets the encoding wrong once cannot be trusted for the
// names we did read.
template <bool write> unsigned int walk_search(std::span<const uint8_t> list, char *out)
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

unsigned int walk_search(std::span<const uint8_t> list, char *out)
{
	return out ? walk_search<true>(list, out) : walk_search<false>(list, nullptr);
}

// The option walk of one reply and what it has found so far.
class ReplyWalk {
public:
	explicit ReplyWalk(dhcp_lease &lease) : lease_(lease) {}
	~ReplyWalk()
	{
		free_route(classless_);
		free_route(ms_classless_);
	}
	ReplyWalk(const ReplyWalk &) = delete;
	ReplyWalk &operator=(const ReplyWalk &) = delete;

	void walk(Reader area);
	void choose_routes();
	int result() const { return result_; }

	bool file_flagged = false;
	bool sname_flagged = false;
	bool in_overload = false;

private:
	bool option(uint8_t code, Reader data);

	dhcp_lease &lease_;
	int result_ = -1;
	// Options 3 and 33 are only needed when no classless routes came, and
	// their decoders cannot fail or log, so the last of each is decoded at
	// the end rather than built and thrown away.
	std::span<const uint8_t> routers_;
	std::span<const uint8_t> static_;
	route_list *classless_ = nullptr;
	route_list *ms_classless_ = nullptr;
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
		if (area.empty()) {
			logger(LOG_ERR, "dhcp option exceeds message length");
			result_ = -1;
			return;
		}
		uint8_t length = area.read_u8();
		if (length == 0) {
			logger(LOG_ERR, "option %d has zero length", code);
			result_ = -1;
			return;
		}
		// Data that would end on the area's last byte is refused as well as
		// data past it: a well-formed area always has room for the end option.
		if (length >= area.remaining()) {
			logger(LOG_ERR, "dhcp option exceeds message length");
			result_ = -1;
			return;
		}
		if (!option(code, area.sub(length)))
			return;
	}
}

// Length rules of the fixed-size and list options.
bool length_ok(uint8_t code, size_t length)
{
	switch (code) {
	case opt::netmask:
	case opt::broadcast:
	case opt::requested_address:
	case opt::lease_time:
	case opt::server_id:
	case opt::renewal_time:
	case opt::rebind_time:
		return length == 4;
	case opt::mtu:
		return length == 2;
	case opt::overload:
		return length == 1;
	case opt::routers:
	case opt::dns_servers:
		return length % 4 == 0;
	case opt::static_routes:
		return length % 8 == 0;
	case opt::classless_routes:
	case opt::ms_classless_routes:
		return length > 4;
	default:
		return true; // zero lengths never reach here
	}
}

// False when the option ends the area.
bool ReplyWalk::option(uint8_t code, Reader data)
{
	const size_t length = data.size();
	const unsigned char *bytes = data.data().data();
	if (!length_ok(code, length)) {
		logger(LOG_ERR, "invalid length %d for option %d", int(length), code);
		return true;
	}
	switch (code) {
	case opt::message_type:
		result_ = data.read_u8(); // any extra bytes are ignored
		break;
	case opt::netmask:
		lease_.netmask = data.read_raw_u32();
		break;
	case opt::broadcast:
		lease_.broadcast = data.read_raw_u32();
		break;
	case opt::requested_address:
		lease_.address = data.read_raw_u32();
		break;
	case opt::server_id:
		lease_.serveraddress = data.read_raw_u32();
		break;
	case opt::lease_time:
		lease_.leasetime = data.read_u32();
		break;
	case opt::renewal_time:
		lease_.renewaltime = data.read_u32();
		break;
	case opt::rebind_time:
		lease_.rebindtime = data.read_u32();
		break;
	case opt::mtu: {
		uint16_t mtu = data.read_u16();
		if (mtu < min_mtu) {
			logger(LOG_DEBUG, "MTU %d is too low, minimum is %d; ignoring", mtu, min_mtu);
			mtu = 0;
		}
		lease_.mtu = mtu;
		break;
	}
	case opt::overload:
		// Only the main options area may say where more options are; an
		// option 52 inside file or sname would let them point at each other.
		if (!in_overload) {
			uint8_t value = data.read_u8();
			if (value & overload_file)
				file_flagged = true;
			if (value & overload_sname)
				sname_flagged = true;
		}
		break;
	case opt::routers:
		routers_ = data.data();
		break;
	case opt::static_routes:
		static_ = data.data();
		break;
	case opt::classless_routes:
		free_route(classless_);
		classless_ = decode_CSR(bytes, int(length));
		break;
	case opt::ms_classless_routes:
		free_route(ms_classless_);
		ms_classless_ = decode_CSR(bytes, int(length));
		break;
	case opt::dns_servers:
		if (!dhcp_add_address(&lease_.dnsservers, bytes, int(length))) {
			result_ = -1;
			return false;
		}
		break;
	case opt::hostname:
		replace_text(lease_.hostname, data.data());
		break;
	case opt::dns_domain:
		replace_text(lease_.dnsdomain, data.data());
		break;
	case opt::root_path:
		replace_text(lease_.rootpath, data.data());
		break;
	case opt::message:
		replace_text(lease_.message, data.data());
		break;
	case opt::domain_search: {
		std::free(lease_.dnssearch);
		lease_.dnssearch = nullptr;
		unsigned int size = decode_search(bytes, int(length), nullptr);
		if (size) {
			lease_.dnssearch = static_cast<char *>(xmalloc(size));
			decode_search(bytes, int(length), lease_.dnssearch);
		}
		break;
	}
	case opt::sip_servers:
		std::free(lease_.sipservers);
		lease_.sipservers = decode_sipservers(bytes, int(length));
		break;
	case opt::fqdn:
		break; // we send our name; what the server made of it is not used
	default:
		logger(LOG_DEBUG, "no facility to parse DHCP code %u", code);
		break;
	}
	return true;
}

// Classless routes replace everything else when the server sends them; the
// older static routes come before the default routes they may depend on.
void ReplyWalk::choose_routes()
{
	if (classless_) {
		lease_.routes = std::exchange(classless_, nullptr);
		return;
	}
	if (ms_classless_) {
		lease_.routes = std::exchange(ms_classless_, nullptr);
		return;
	}
	route_list *routers = decode_routers(routers_.data(), int(routers_.size()));
	route_list *statics = decode_routes(static_.data(), int(static_.size()));
	if (!statics) {
		lease_.routes = routers;
		return;
	}
	if (routers && routers->head) {
		*statics->tail_link = routers->head;
		statics->tail_link = routers->tail_link;
		routers->head = nullptr;
		routers->tail_link = &routers->head;
	}
	free_route(routers);
	lease_.routes = statics;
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
	return walk.result();
}

route_list *decode_routes(const unsigned char *data, int length)
{
	Reader r = reader_of(data, length);
	route_list *list = nullptr;
	while (r.remaining() >= 8) {
		uint32_t destination = r.read_raw_u32();
		uint32_t gateway = r.read_raw_u32();
		append_route(list, destination, route_netmask(destination), gateway);
	}
	return list;
}

route_list *decode_routers(const unsigned char *data, int length)
{
	Reader r = reader_of(data, length);
	route_list *list = nullptr;
	while (r.remaining() >= 4)
		append_route(list, 0, 0, r.read_raw_u32());
	return list;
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
	route_list *list = nullptr;
	while (!r.empty()) {
		uint8_t width = r.read_u8();
		if (width > 32) {
			logger(LOG_ERR, "invalid CIDR of %d in classless static route", width);
			free_route(list);
			return nullptr;
		}
		uint8_t destination[4] = {0, 0, 0, 0};
		auto significant = r.read_bytes((width + 7u) / 8u);
		if (!significant.empty())
			std::memcpy(destination, significant.data(), significant.size());
		uint32_t gateway = r.read_raw_u32();
		if (!r.ok()) {
			logger(LOG_ERR, "classless static route runs past its option, ignoring");
			free_route(list);
			return nullptr;
		}
		uint32_t dest;
		std::memcpy(&dest, destination, 4);
		uint32_t netmask = width == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - width));
		append_route(list, dest, netmask, gateway);
	}
	return list;
}

unsigned int decode_search(const unsigned char *data, int length, char *out)
{
	if (!data || length <= 0)
		return 0;
	return walk_search({data, size_t(length)}, out);
}

char *decode_sipservers(const unsigned char *data, int length)
{
	Reader r = reader_of(data, length);
	if (r.empty())
		return nullptr;
	int encoding = static_cast<signed char>(r.read_u8());
	auto payload = r.read_bytes(r.remaining());
	switch (encoding) {
	case 0: {
		unsigned int size = walk_search(payload, nullptr);
		if (size == 0)
			return nullptr;
		auto *text = static_cast<char *>(xmalloc(size));
		walk_search(payload, text);
		return text;
	}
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
	Reader r = reader_of(data, length);
	if (length < 0) {
		logger(LOG_ERR, "invalid address length");
		return false;
	}
	while (r.remaining() >= 4) {
		if (!*list) {
			*list = static_cast<address_list *>(xzalloc(sizeof(address_list)));
			(*list)->tail_link = &(*list)->head;
		}
		auto *entry = static_cast<address_entry *>(xmalloc(sizeof(address_entry)));
		entry->address = r.read_raw_u32();
		entry->next = nullptr;
		*(*list)->tail_link = entry;
		(*list)->tail_link = &entry->next;
	}
	if (!r.empty()) {
		logger(LOG_ERR, "invalid address length");
		return false;
	}
	return true;
}

} // extern "C"

// SPDX-License-Identifier: MIT
// Internal interface of the interface-and-kernel module: the pieces
// read_interface is made of, the MTU a request reports, the rtnetlink request
// builders, the netlink session and the address walker. The builders are
// split from the senders so the exact bytes of a request can be checked
// without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/netlink.h>
#include <net/if.h>

#include <varnel.h>

#include "common/unique_fd.hpp"

namespace varnel::interface {

// ------------------------------------------------------------------
// Discovery

// The device an alias label such as eth0:1 belongs to: the name before the
// colon.
struct BaseName {
	explicit BaseName(const char *ifname)
	{
		strlcpy(text, ifname, sizeof text);
		if (char *colon = std::strchr(text, ':'))
			*colon = '\0';
	}
	char text[IFNAMSIZ];
};

// Address length for a reported hardware type, 0 when we do not serve it.
size_t hwaddr_length_for(unsigned int type);
// False for loopback and no-ARP interfaces: nobody answers ARP there.
bool arpable_from_flags(unsigned int flags);
// The interface name check of read_interface: non-empty, shorter than
// IFNAMSIZ, no '/' and no white space, base name before any colon non-empty.
bool valid_interface_name(const char *name);
// Read a hardware address written as colon-separated hex pairs (the sysfs
// "address" file) into `out`; true only when it has exactly `length` bytes.
bool read_hwaddr_file(const char *path, unsigned char *out, size_t length);

// The index of an interface by name. While a run holds an IndexMemory,
// read_interface learns the index of the interface it reads, and every later
// lookup of that name (the packet sockets, every frame sent, the netlink
// requests, the link watch) is answered from memory instead of a socket and
// an ioctl each. Any other name, and any lookup outside a run, is asked of
// the kernel: an interface can come back under a new index between runs.
// 0 when the kernel knows no such interface.
unsigned int interface_index(const char *name);
class IndexMemory {
public:
	IndexMemory();
	IndexMemory(const IndexMemory &) = delete;
	IndexMemory &operator=(const IndexMemory &) = delete;
	~IndexMemory();
};
// The interface went away (its link was deleted, a send or bind found no
// device): the next lookup asks the kernel, which may know it under a new
// index.
void forget_interface_index();

// The interface MTU as the run knows it, for option 57 of every request:
// previous_mtu, which read_interface sets and configure moves with each MTU
// it sets, so no request has to ask the kernel. A record that does not know
// it (previous_mtu 0: not made by read_interface, or an MTU beyond 16 bits)
// asks with get_mtu, and gets -1 when that fails. An MTU someone else sets
// during the run is not seen.
int known_mtu(const interface_info *iface);

// ------------------------------------------------------------------
// rtnetlink

// Whether a route goes through a router: one that names none, or names its
// own destination as its router, goes out on the link.
inline bool via_router(uint32_t gateway, uint32_t destination)
{
	return gateway != 0 && gateway != destination;
}

constexpr size_t address_request_size = 88;
constexpr size_t route_request_size = 284;

// One zero-filled request block, aligned for the netlink header.
template <size_t N> struct alignas(nlmsghdr) Request {
	unsigned char bytes[N] = {};
	nlmsghdr *header() { return reinterpret_cast<nlmsghdr *>(bytes); }
};
using AddressRequest = Request<address_request_size>;
using RouteRequest = Request<route_request_size>;

// The process-wide sequence counter: the number the last request carried.
uint32_t netlink_seq();

// A bound rtnetlink socket and the port id the kernel gave it.
struct NetlinkChannel {
	UniqueFd fd;
	uint32_t port = 0;
};

// A socket opened ahead, while the client waits for a server, for the
// first session that needs one: the session takes it over instead of
// opening its own on the way from the ACK to the configured host. Kept
// while a NetlinkSpare lives (a client run), closed with it.
class NetlinkSpare {
public:
	NetlinkSpare();
	NetlinkSpare(const NetlinkSpare &) = delete;
	NetlinkSpare &operator=(const NetlinkSpare &) = delete;
	~NetlinkSpare();
};
// Opens the spare if a NetlinkSpare lives and none is ready; a failure is
// left for the session to meet (and log) when it opens its own.
void prepare_netlink_spare();

// One rtnetlink socket, and the index of one interface, for a run of
// requests (one configure call, one client run). While a session is open,
// every request of this module goes out on its socket, opened by the first
// request that needs it and closed with the session, and requests for its
// interface skip the index lookup. Without one, each request opens and
// closes a socket of its own. Sessions nest: the newest one serves, with
// its own interface's index but the socket of the outermost, and the one it
// covers serves again when it ends. Process-wide like seq, so one thread
// only.
class NetlinkSession {
public:
	// ifname: the interface whose index to keep, or none.
	explicit NetlinkSession(const char *ifname);
	~NetlinkSession();
	NetlinkSession(const NetlinkSession &) = delete;
	NetlinkSession &operator=(const NetlinkSession &) = delete;

	// The session that serves now, or none.
	static NetlinkSession *current();

	// For the request code: the socket, and the kept index of name (0 when
	// none is kept or name is not the session's interface).
	NetlinkChannel &channel();
	unsigned int index_for(const char *name) const;
	void remember_index(const char *name, unsigned int index);

private:
	NetlinkChannel channel_;
	char name_[sizeof(interface_info::name)] = {};
	unsigned int index_ = 0;
	NetlinkSession *outer_;
};

// What one receive held for the request with sequence number seq from a
// socket with this port id: nothing yet (read again), the acknowledgement,
// or a failure with the errno to report (the kernel's error, or EPROTO for
// a reply we cannot read). Logs as send_netlink does; EEXIST is not logged.
struct ReplyVerdict {
	enum Kind { more, ack, failed } kind;
	int error;
};
ReplyVerdict judge_replies(const unsigned char *data, size_t size, bool truncated,
			   uint32_t sender, uint32_t port, uint32_t seq);

int add_attr_l(nlmsghdr *request, unsigned int bound, int type, const void *data,
	       size_t length);
int add_attr_32(nlmsghdr *request, unsigned int bound, int type, uint32_t value);

// Fill a request as do_address/do_route send it (without the ACK flag and
// sequence number, which send_netlink adds). False, with nothing logged,
// only for a missing request or name; the index is passed in.
bool build_address_request(AddressRequest &request, const char *name, unsigned int index,
			   uint32_t address, uint32_t netmask, uint32_t broadcast, bool del);
bool build_route_request(RouteRequest &request, unsigned int index, uint32_t destination,
			 uint32_t netmask, uint32_t gateway, int metric, bool change, bool del);

int do_address(const char *name, uint32_t address, uint32_t netmask, uint32_t broadcast,
	       bool del);
int do_route(const char *name, uint32_t destination, uint32_t netmask, uint32_t gateway,
	     int metric, bool change, bool del);
void log_route(uint32_t destination, uint32_t netmask, uint32_t gateway, int metric,
	       bool change, bool del);

// ------------------------------------------------------------------
// Address enumeration: what the walker does with the interface's addresses.
enum class AddressWalk {
	flush, // delete every one; 0, or -1 when a deletion failed
	test,  // 1 when *address is among them, else 0
	get,   // store the first in *address and give 1, else 0
};
// -1 when the list cannot be fetched, whatever the walk.
int _do_interface(const char *name, uint32_t *address, AddressWalk walk);

} // namespace varnel::interface

// SPDX-License-Identifier: MIT
// Addresses and routes through rtnetlink. Every change is one request that
// asks for an acknowledgement; the answer is the kernel's error message for
// our port id and sequence number, and anything else on the socket is
// skipped. The kernel's error number is handed to the caller in errno,
// because callers treat EEXIST (already there) as success.
//
// A request goes out on the socket of the open NetlinkSession, or else on a
// fresh socket of its own that is closed before the call returns. A session
// also keeps its interface's index, so a run of requests costs one socket
// and one lookup instead of one of each per request. A session's socket is
// the spare one the client opened while it waited for the server, when
// there is one.
//
// An error answer normally carries a copy of the rejected request, so the
// socket asks for capped acknowledgements (header only) and the receive
// buffer is 8 KiB: a 256-byte buffer cannot hold the copy of a 284-byte
// route request that a host may hand to send_netlink.
#include "interface/interface.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <syslog.h>

namespace varnel::interface {

namespace {

uint32_t seq;
// The newest open session; each one remembers the one it covers.
NetlinkSession *open_session;

constexpr size_t reply_buffer_size = 8192;

// The spare socket, and whether a run keeps one.
NetlinkChannel spare;
int spare_keepers = 0;

constexpr uint32_t aligned(uint32_t length) { return NLMSG_ALIGN(length); }

// Opens and binds a socket into channel. 0, or the errno of the failed
// call after logging it (unless quiet).
int open_channel(NetlinkChannel &channel, bool quiet = false)
{
	const auto failed = [quiet](const char *call) {
		const int error = errno;
		if (!quiet)
			logger(LOG_ERR, "%s: %s", call, std::strerror(error));
		return error;
	};
	UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
	if (!fd)
		return failed("socket");
	sockaddr_nl local{};
	local.nl_family = AF_NETLINK;
	if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) == -1)
		return failed("bind");
	// The port id is the kernel's choice: it is the process id only for a
	// process's first netlink socket, so ask rather than assume.
	socklen_t local_len = sizeof local;
	if (::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&local), &local_len) == -1)
		return failed("getsockname");
	// Header-only error answers; older kernels without the option still fit
	// the buffer, so a refusal here changes nothing.
	int one = 1;
	(void)::setsockopt(fd.get(), SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
	channel.fd = std::move(fd);
	channel.port = local.nl_pid;
	return 0;
}

int send_request(NetlinkChannel &channel, nlmsghdr *request)
{
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	iovec iov{request, request->nlmsg_len};
	msghdr out{};
	out.msg_name = &kernel;
	out.msg_namelen = sizeof kernel;
	out.msg_iov = &iov;
	out.msg_iovlen = 1;
	if (::sendmsg(channel.fd.get(), &out, 0) == -1) {
		const int error = errno;
		logger(LOG_ERR, "write: %s", std::strerror(error));
		channel.fd.reset();
		return error;
	}
	return 0;
}

// Reads until the answer to the request numbered seq_wanted: 0 for the
// acknowledgement, otherwise the kernel's error, the failed call's error,
// or EPROTO for a reply we cannot read. A socket that failed is closed, so
// that a session opens a new one for its next request.
int await_answer(NetlinkChannel &channel, uint32_t seq_wanted)
{
	alignas(nlmsghdr) unsigned char reply[reply_buffer_size];
	for (;;) {
		std::memset(reply, 0, sizeof reply);
		sockaddr_nl from{};
		iovec iov{reply, sizeof reply};
		msghdr in{};
		in.msg_name = &from;
		in.msg_namelen = sizeof from;
		in.msg_iov = &iov;
		in.msg_iovlen = 1;
		const ssize_t got = ::recvmsg(channel.fd.get(), &in, 0);
		if (got == -1) {
			const int error = errno;
			if (error == EINTR)
				continue;
			logger(LOG_ERR, "recvmsg: %s", std::strerror(error));
			// A full receive queue or a spurious wake-up passes; anything
			// else on a socket of ours will not, so stop there.
			if (error == ENOBUFS || error == EAGAIN)
				continue;
			channel.fd.reset();
			return error;
		}
		if (got == 0) {
			logger(LOG_ERR, "netlink: EOF");
			channel.fd.reset();
			return EPROTO;
		}
		if (in.msg_namelen != sizeof(sockaddr_nl)) {
			logger(LOG_ERR, "netlink: sender address length mismatch");
			return EPROTO;
		}
		const ReplyVerdict verdict = judge_replies(
			reply, static_cast<size_t>(got), in.msg_flags & MSG_TRUNC, from.nl_pid,
			channel.port, seq_wanted);
		switch (verdict.kind) {
		case ReplyVerdict::more:
			continue;
		case ReplyVerdict::ack:
			return 0;
		case ReplyVerdict::failed:
			return verdict.error;
		}
	}
}

// The exchange proper: 0 on the acknowledgement, otherwise the errno the
// caller should see. A socket of the request's own is closed when this
// returns, before errno is set and before any callback.
int exchange(nlmsghdr *request)
{
	NetlinkChannel own;
	NetlinkChannel &channel = open_session ? open_session->channel() : own;
	if (!channel.fd && open_session && spare.fd)
		channel = std::move(spare);
	if (!channel.fd) {
		if (const int error = open_channel(channel))
			return error;
	}
	request->nlmsg_flags |= NLM_F_ACK;
	request->nlmsg_seq = ++seq;
	if (const int error = send_request(channel, request))
		return error;
	return await_answer(channel, seq);
}

const char *dotted(uint32_t address, char (&text)[INET_ADDRSTRLEN])
{
	in_addr a{address};
	return ::inet_ntop(AF_INET, &a, text, sizeof text);
}

unsigned int index_of(const char *name)
{
	if (open_session)
		if (const unsigned int known = open_session->index_for(name))
			return known;
	const unsigned int index = interface_index(name);
	if (index == 0) {
		logger(LOG_ERR, "if_nametoindex: no index for interface `%s'", name);
		errno = ENODEV;
		return 0;
	}
	if (open_session)
		open_session->remember_index(name, index);
	return index;
}

// A link that went away since its index was kept (and may come back under
// another index) is looked up again by the next request.
int send_for(const char *name, nlmsghdr *request)
{
	const int result = send_netlink(request, nullptr, nullptr);
	if (result == -1 && errno == ENODEV) {
		forget_interface_index();
		if (open_session)
			open_session->remember_index(name, 0);
	}
	return result;
}

} // namespace

uint32_t netlink_seq() { return seq; }

NetlinkSpare::NetlinkSpare() { ++spare_keepers; }

NetlinkSpare::~NetlinkSpare()
{
	if (--spare_keepers == 0)
		spare = NetlinkChannel{};
}

void prepare_netlink_spare()
{
	// Quietly: a failure here is met again, and logged, by the session
	// that then opens its own.
	if (spare_keepers > 0 && !spare.fd)
		(void)open_channel(spare, true);
}

NetlinkSession::NetlinkSession(const char *ifname) : outer_(open_session)
{
	if (ifname)
		strlcpy(name_, ifname, sizeof name_);
	open_session = this;
}

NetlinkSession::~NetlinkSession() { open_session = outer_; }

NetlinkSession *NetlinkSession::current() { return open_session; }

NetlinkChannel &NetlinkSession::channel() { return outer_ ? outer_->channel() : channel_; }

unsigned int NetlinkSession::index_for(const char *name) const
{
	return name_[0] && std::strncmp(name, name_, sizeof name_) == 0 ? index_ : 0;
}

void NetlinkSession::remember_index(const char *name, unsigned int index)
{
	if (name_[0] && std::strncmp(name, name_, sizeof name_) == 0)
		index_ = index;
}

ReplyVerdict judge_replies(const unsigned char *data, size_t size, bool truncated,
			   uint32_t sender, uint32_t port, uint32_t seq_wanted)
{
	size_t pos = 0;
	while (size - pos >= sizeof(nlmsghdr)) {
		nlmsghdr h;
		std::memcpy(&h, data + pos, sizeof h);
		if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > size - pos) {
			logger(LOG_ERR, truncated ? "netlink: truncated message"
						  : "netlink: malformed message");
			return {ReplyVerdict::failed, EPROTO};
		}
		// The last message need not be padded out to the alignment.
		const size_t step = std::min<size_t>(aligned(h.nlmsg_len), size - pos);
		// Only the kernel answers our requests; anything else, or an
		// answer to an earlier request on a reused port, is not ours.
		if (sender != 0 || h.nlmsg_pid != port || h.nlmsg_seq != seq_wanted) {
			pos += step;
			continue;
		}
		if (h.nlmsg_type != NLMSG_ERROR) {
			logger(LOG_ERR, "netlink: unexpected reply %d", h.nlmsg_type);
			return {ReplyVerdict::failed, EPROTO};
		}
		if (h.nlmsg_len - sizeof(nlmsghdr) < sizeof(nlmsgerr)) {
			logger(LOG_ERR, "netlink: error truncated");
			return {ReplyVerdict::failed, EPROTO};
		}
		int code;
		std::memcpy(&code, data + pos + sizeof(nlmsghdr), sizeof code);
		if (code == 0)
			return {ReplyVerdict::ack, 0};
		const int error = code < 0 ? -code : code;
		// Already there: the caller decides whether that is harmless.
		if (error != EEXIST)
			logger(LOG_ERR, "netlink: %s", std::strerror(error));
		return {ReplyVerdict::failed, error};
	}
	return {ReplyVerdict::more, 0};
}

int add_attr_l(nlmsghdr *request, unsigned int bound, int type, const void *data, size_t length)
{
	// Larger than any bound we use, and keeps the 16-bit rta_len honest.
	const bool too_long = length > 0xffff - RTA_LENGTH(0);
	const size_t attr_len = RTA_LENGTH(length);
	if (too_long || aligned(request->nlmsg_len) + RTA_ALIGN(attr_len) > bound) {
		logger(LOG_ERR, "add_attr_l: message exceeded bound of %d\n", static_cast<int>(bound));
		return -1;
	}
	auto *base = reinterpret_cast<unsigned char *>(request);
	auto *rta = reinterpret_cast<rtattr *>(base + aligned(request->nlmsg_len));
	rta->rta_len = static_cast<unsigned short>(attr_len);
	rta->rta_type = static_cast<unsigned short>(type);
	if (length)
		std::memcpy(RTA_DATA(rta), data, length);
	request->nlmsg_len = aligned(request->nlmsg_len) + RTA_ALIGN(attr_len);
	return 0;
}

int add_attr_32(nlmsghdr *request, unsigned int bound, int type, uint32_t value)
{
	const size_t attr_len = RTA_LENGTH(sizeof value);
	if (aligned(request->nlmsg_len) + attr_len > bound) {
		logger(LOG_ERR, "add_attr32: message exceeded bound of %d\n", static_cast<int>(bound));
		return -1;
	}
	auto *base = reinterpret_cast<unsigned char *>(request);
	auto *rta = reinterpret_cast<rtattr *>(base + aligned(request->nlmsg_len));
	rta->rta_len = static_cast<unsigned short>(attr_len);
	rta->rta_type = static_cast<unsigned short>(type);
	std::memcpy(RTA_DATA(rta), &value, sizeof value);
	request->nlmsg_len = aligned(request->nlmsg_len) + attr_len;
	return 0;
}

bool build_address_request(AddressRequest &request, const char *name, unsigned int index,
			   uint32_t address, uint32_t netmask, uint32_t broadcast, bool del)
{
	if (!name)
		return false;
	request = AddressRequest{};
	nlmsghdr *h = request.header();
	h->nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
	h->nlmsg_type = del ? RTM_DELADDR : RTM_NEWADDR;
	// No NLM_F_REPLACE on an add: with it the kernel quietly refreshes an
	// address that is already there and answers 0, and the EEXIST that
	// callers take as "already configured" never comes.
	h->nlmsg_flags = NLM_F_REQUEST;
	if (!del)
		h->nlmsg_flags |= NLM_F_CREATE;
	auto *ifa = static_cast<ifaddrmsg *>(NLMSG_DATA(h));
	ifa->ifa_index = index;
	ifa->ifa_family = AF_INET;
	ifa->ifa_prefixlen = static_cast<unsigned char>(inet_ntocidr(netmask));
	// These fit the 88-byte block for any name below IFNAMSIZ.
	const unsigned int bound = address_request_size;
	add_attr_l(h, bound, IFA_LABEL, name, std::strlen(name) + 1);
	add_attr_l(h, bound, IFA_LOCAL, &address, sizeof address);
	if (!del)
		add_attr_l(h, bound, IFA_BROADCAST, &broadcast, sizeof broadcast);
	return true;
}

bool build_route_request(RouteRequest &request, unsigned int index, uint32_t destination,
			 uint32_t netmask, uint32_t gateway, int metric, bool change, bool del)
{
	request = RouteRequest{};
	nlmsghdr *h = request.header();
	h->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
	h->nlmsg_type = del ? RTM_DELROUTE : RTM_NEWROUTE;
	if (del)
		h->nlmsg_flags = NLM_F_REQUEST;
	else if (change)
		h->nlmsg_flags = NLM_F_REQUEST | NLM_F_REPLACE;
	else
		h->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL;

	// A route through a router keeps it whatever its netmask: a host route
	// via a router that came out on the link would have us look for its
	// destination with ARP on this wire, and whoever answers would get the
	// traffic. A delete carries the same router as the add, so that it
	// takes away our route and not another one to the same destination.
	const bool through_router = via_router(gateway, destination);
	auto *rt = static_cast<rtmsg *>(NLMSG_DATA(h));
	rt->rtm_family = AF_INET;
	rt->rtm_table = RT_TABLE_MAIN;
	rt->rtm_dst_len = static_cast<unsigned char>(inet_ntocidr(netmask));
	if (del) {
		// Scope "nowhere" on a delete matches a route of any scope.
		rt->rtm_scope = RT_SCOPE_NOWHERE;
	} else {
		rt->rtm_protocol = RTPROT_BOOT;
		rt->rtm_type = RTN_UNICAST;
		rt->rtm_scope = through_router ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
	}

	const unsigned int bound = route_request_size;
	add_attr_l(h, bound, RTA_DST, &destination, sizeof destination);
	// An on-link route to a network names the router 0.0.0.0, which the
	// kernel takes as none; an on-link host route names none.
	if (through_router || (destination != gateway && netmask != INADDR_BROADCAST))
		add_attr_l(h, bound, RTA_GATEWAY, &gateway, sizeof gateway);
	add_attr_32(h, bound, RTA_OIF, index);
	add_attr_32(h, bound, RTA_PRIORITY, static_cast<uint32_t>(metric));
	return true;
}

int do_address(const char *name, uint32_t address, uint32_t netmask, uint32_t broadcast,
	       bool del)
{
	if (!name) {
		errno = EINVAL;
		return -1;
	}
	unsigned int index = index_of(name);
	if (index == 0)
		return -1;
	AddressRequest request;
	build_address_request(request, name, index, address, netmask, broadcast, del);
	return send_for(name, request.header());
}

void log_route(uint32_t destination, uint32_t netmask, uint32_t gateway, int metric,
	       bool change, bool del)
{
	const char *verb = change ? "changing" : del ? "removing" : "adding";
	char dst[INET_ADDRSTRLEN], gw[INET_ADDRSTRLEN];
	if (gateway == destination || gateway == 0)
		logger(LOG_INFO, "%s route to %s/%d metric %d", verb, dotted(destination, dst),
		       inet_ntocidr(netmask), metric);
	else if (destination == 0)
		logger(LOG_INFO, "%s default route via %s metric %d", verb, dotted(gateway, gw),
		       metric);
	else
		logger(LOG_INFO, "%s route to %s/%d via %s metric %d", verb,
		       dotted(destination, dst), inet_ntocidr(netmask), dotted(gateway, gw), metric);
}

int do_route(const char *name, uint32_t destination, uint32_t netmask, uint32_t gateway,
	     int metric, bool change, bool del)
{
	if (!name) {
		errno = EINVAL;
		return -1;
	}
	log_route(destination, netmask, gateway, metric, change, del);
	unsigned int index = index_of(name);
	if (index == 0)
		return -1;
	RouteRequest request;
	build_route_request(request, index, destination, netmask, gateway, metric, change, del);
	return send_for(name, request.header());
}

} // namespace varnel::interface

using namespace varnel::interface;

extern "C" {

int send_netlink(struct nlmsghdr *request, int (*callback)(struct nlmsghdr *, void *),
		 void *argument)
{
	if (!request) {
		errno = EINVAL;
		return -1;
	}
	if (const int error = exchange(request)) {
		errno = error;
		return -1;
	}
	if (!callback)
		return 0;
	int result = callback(request, argument);
	if (result == -1)
		logger(LOG_ERR, "netlink: callback failed");
	return result;
}

int add_address(const char *ifname, uint32_t address, uint32_t netmask, uint32_t broadcast)
{
	char text[INET_ADDRSTRLEN];
	logger(LOG_INFO, "adding IP address %s/%d", dotted(address, text), inet_ntocidr(netmask));
	return do_address(ifname, address, netmask, broadcast, false);
}

int del_address(const char *ifname, uint32_t address, uint32_t netmask)
{
	char text[INET_ADDRSTRLEN];
	logger(LOG_INFO, "removing IP address %s/%d", dotted(address, text), inet_ntocidr(netmask));
	return do_address(ifname, address, netmask, 0, true);
}

int add_route(const char *ifname, uint32_t destination, uint32_t netmask, uint32_t gateway,
	      int metric)
{
	return do_route(ifname, destination, netmask, gateway, metric, false, false);
}

int change_route(const char *ifname, uint32_t destination, uint32_t netmask, uint32_t gateway,
		 int metric)
{
	return do_route(ifname, destination, netmask, gateway, metric, true, false);
}

int del_route(const char *ifname, uint32_t destination, uint32_t netmask, uint32_t gateway,
	      int metric)
{
	return do_route(ifname, destination, netmask, gateway, metric, false, true);
}

} // extern "C"

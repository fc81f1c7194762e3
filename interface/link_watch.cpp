// SPDX-License-Identifier: MIT
// Link notifications for one interface. The socket joins the kernel's link
// group, which reports every interface's changes (counters, MTU, flags); a
// socket filter keeps only messages about our index, so an idle client is
// not woken by a neighbour's link. The kernel stays the judge of what
// changed: we read the state it reports and the engine acts on transitions.
//
// When the socket overruns (ENOBUFS) or a message is cut short, notifications
// are lost: we ask for the link's state again rather than guess.
#include "interface/link_watch.hpp"
#include "interface/interface.hpp"

#include "common/common.hpp"

#include <varnel.h>
#include "common/wire.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstring>
#include <linux/filter.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <syslog.h>

namespace varnel::interface {

namespace {

constexpr size_t header_size = sizeof(nlmsghdr);     // 16
constexpr size_t ifinfo_size = sizeof(ifinfomsg);    // 16
constexpr size_t attr_header_size = sizeof(rtattr);  // 4
// A link message with its statistics is under 2 KiB; several queue up
// while the client is busy with an exchange.
constexpr size_t receive_buffer_size = 16384;
// The kernel may queue this much for us before it reports an overrun.
constexpr int receive_queue_bytes = 64 * 1024;

static_assert(header_size == 16 && ifinfo_size == 16 && attr_header_size == 4);
static_assert(offsetof(ifinfomsg, ifi_index) == 4);

// Netlink is in host byte order.
template <typename T> T read_host(Reader &in)
{
	T value{};
	auto bytes = in.read_bytes(sizeof value);
	if (!bytes.empty())
		std::memcpy(&value, bytes.data(), sizeof value);
	return value;
}

constexpr size_t aligned(size_t length) { return NLMSG_ALIGN(length); }

// Operational state from a link message's attributes, -1 when absent.
int operstate_of(Reader attrs)
{
	int operstate = -1;
	while (attrs.remaining() >= attr_header_size) {
		uint16_t length = read_host<uint16_t>(attrs);
		uint16_t type = read_host<uint16_t>(attrs);
		if (length < attr_header_size || length - attr_header_size > attrs.remaining())
			break;
		Reader payload = attrs.sub(length - attr_header_size);
		attrs.skip(std::min(aligned(length) - length, attrs.remaining()));
		if ((type & NLA_TYPE_MASK) == IFLA_OPERSTATE && payload.remaining() >= 1)
			operstate = payload.read_u8();
	}
	return operstate;
}

void fold_link(Reader &body, uint16_t type, int ifindex, LinkNews &news)
{
	body.skip(4); // family, pad, device type
	int32_t index = read_host<int32_t>(body);
	uint32_t flags = read_host<uint32_t>(body);
	body.skip(4); // change mask
	if (!body.ok() || index != ifindex)
		return;
	if (type == RTM_DELLINK) {
		news.deleted = true;
		news.carrier = Carrier::down;
		return;
	}
	news.carrier = carrier_from(flags, operstate_of(body.sub(body.remaining())));
}

void fold_error(Reader &body, LinkNews &news)
{
	// The answer to our own state request, when the link is already gone.
	int32_t error = read_host<int32_t>(body);
	if (body.ok() && (error == -ENODEV || error == -ENXIO)) {
		news.deleted = true;
		news.carrier = Carrier::down;
	}
}

// Keeps link messages about one index and everything that is not a link
// message (the answers to our own requests). Loads of the socket filter
// read big-endian, so host-order fields compare against htons/htonl of
// their value.
constexpr size_t filter_length = 8;
std::array<sock_filter, filter_length> link_filter(int ifindex)
{
	auto be16 = static_cast<uint32_t>(htons(RTM_NEWLINK));
	auto be16_del = static_cast<uint32_t>(htons(RTM_DELLINK));
	auto be32_index = static_cast<uint32_t>(htonl(static_cast<uint32_t>(ifindex)));
	return {{
		// A = nlmsg_type
		BPF_STMT(BPF_LD | BPF_H | BPF_ABS, offsetof(nlmsghdr, nlmsg_type)),
		// a new-link message: look at its index
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, be16, 2, 0),
		// a deleted-link message: look at its index
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, be16_del, 1, 0),
		// anything else (error answers) is ours
		BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
		// A = ifi_index
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, header_size + offsetof(ifinfomsg, ifi_index)),
		// our link: keep it whole
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, be32_index, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, 0xffffffffu),
		// another link: drop it
		BPF_STMT(BPF_RET | BPF_K, 0),
	}};
}

} // namespace

Carrier carrier_from(unsigned int flags, int operstate)
{
	if (!(flags & IFF_UP) || !(flags & IFF_LOWER_UP))
		return Carrier::down;
	switch (operstate) {
	case -1:
	case IF_OPER_UP:
	case IF_OPER_UNKNOWN: // drivers that do not report it
		return Carrier::up;
	default:
		return Carrier::down;
	}
}

void parse_link_messages(std::span<const uint8_t> data, int ifindex, LinkNews &news)
{
	Reader in(data);
	while (in.remaining() >= header_size) {
		uint32_t length = read_host<uint32_t>(in);
		uint16_t type = read_host<uint16_t>(in);
		in.skip(10); // flags, sequence number, port id
		if (length < header_size || length - header_size > in.remaining())
			return;
		Reader body = in.sub(length - header_size);
		in.skip(std::min(aligned(length) - length, in.remaining()));
		switch (type) {
		case RTM_NEWLINK:
		case RTM_DELLINK:
			if (body.remaining() >= ifinfo_size)
				fold_link(body, type, ifindex, news);
			break;
		case NLMSG_ERROR:
			fold_error(body, news);
			break;
		default:
			break;
		}
	}
}

bool LinkWatch::open(int ifindex)
{
	close();
	UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
	if (!fd) {
		logger(LOG_ERR, "socket: %s", std::strerror(errno));
		return false;
	}
	auto filter = link_filter(ifindex);
	sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
	if (::setsockopt(fd.get(), SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == -1)
		logger(LOG_ERR, "setsockopt SO_ATTACH_FILTER: %s", std::strerror(errno));
	int queue = receive_queue_bytes;
	::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);

	sockaddr_nl local{};
	local.nl_family = AF_NETLINK;
	local.nl_groups = RTMGRP_LINK;
	if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&local), sizeof local) == -1) {
		logger(LOG_ERR, "bind: %s", std::strerror(errno));
		return false;
	}
	fd_ = std::move(fd);
	ifindex_ = ifindex;
	if (!request_state()) {
		fd_.reset();
		return false;
	}
	return true;
}

bool LinkWatch::request_state()
{
	struct {
		nlmsghdr header;
		ifinfomsg info;
	} request{};
	request.header.nlmsg_len = sizeof request;
	request.header.nlmsg_type = RTM_GETLINK;
	request.header.nlmsg_flags = NLM_F_REQUEST;
	request.header.nlmsg_seq = ++seq_;
	request.info.ifi_family = AF_UNSPEC;
	request.info.ifi_index = ifindex_;
	sockaddr_nl kernel{};
	kernel.nl_family = AF_NETLINK;
	if (::sendto(fd_.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
		     sizeof kernel) == -1) {
		logger(LOG_ERR, "sendto: %s", std::strerror(errno));
		return false;
	}
	return true;
}

LinkNews LinkWatch::read()
{
	LinkNews news;
	if (!fd_)
		return news;
	alignas(nlmsghdr) static uint8_t buffer[receive_buffer_size];
	// One fresh request per read: a link whose state never fits the
	// buffer must not keep us asking.
	bool asked = false;
	auto ask_again = [&] {
		news.resync = true;
		if (asked)
			return false;
		asked = true;
		return request_state();
	};
	for (;;) {
		sockaddr_nl sender{};
		iovec iov{buffer, sizeof buffer};
		msghdr message{};
		message.msg_name = &sender;
		message.msg_namelen = sizeof sender;
		message.msg_iov = &iov;
		message.msg_iovlen = 1;
		ssize_t got = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT);
		if (got == -1) {
			if (errno == EINTR)
				continue;
			if (errno == ENOBUFS) {
				// The kernel dropped notifications: ask what the
				// link looks like now; the answer is read below.
				logger(LOG_DEBUG, "link notifications overran, asking again");
				if (!ask_again())
					return news;
				continue;
			}
			if (errno != EAGAIN && errno != EWOULDBLOCK) {
				// Anything else will not heal: stop watching rather
				// than be woken by it again and again.
				logger(LOG_ERR, "recvmsg: %s", std::strerror(errno));
				fd_.reset();
			}
			return news;
		}
		if (got == 0)
			return news;
		// Only the kernel speaks for a link.
		if (message.msg_namelen != sizeof sender || sender.nl_pid != 0)
			continue;
		if (message.msg_flags & MSG_TRUNC) {
			logger(LOG_DEBUG, "link notification truncated, asking again");
			if (!ask_again())
				return news;
			continue;
		}
		parse_link_messages({buffer, static_cast<size_t>(got)}, ifindex_, news);
		// A link that comes back gets a new index.
		if (news.deleted)
			forget_interface_index();
	}
}

} // namespace varnel::interface

/* SPDX-License-Identifier: MIT
 * The floor of the lease benchmark: the least a correct client does to take
 * a lease, written only to be measured against. Statically linked, one UDP
 * socket with the broadcast flag, DISCOVER, OFFER, REQUEST, ACK, then one
 * rtnetlink request for the address and one for the default route, each
 * acknowledged, and exit. No retries beyond a resend every second, no hook,
 * no files. It belongs to the bench (lab/bench builds it), not the library.
 *
 * usage: floor IFNAME      exit 0 once the address and route are in place
 */
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

/* Drives one lease from first broadcast to configured interface, in a straight line from main. A
   message is built and sent by exchange, which hands each datagram to parse until the wanted type
   comes. The lease struct carries state between the steps: the offer fills it, the request quotes
   it back, and the acknowledgement updates it before configure turns it into rtnetlink requests.
   Addresses stay in network byte order throughout, so they are copied between packets and
   attributes unchanged. */
enum { DISCOVER = 1, OFFER = 2, REQUEST = 3, ACK = 5 };

/* Overlays the wire format directly: the fields pack without padding, which puts options at byte
   240. Multi-byte fields hold network order. */
struct message {
	uint8_t op, htype, hlen, hops;
	uint32_t xid;
	uint16_t secs, flags;
	uint32_t ciaddr, yiaddr, siaddr, giaddr;
	uint8_t chaddr[16], sname[64], file[128];
	uint32_t cookie;
	uint8_t options[312];
};

struct lease {
	uint32_t address, server, netmask, router;
};

/* Returns the position after the option, so calls chain. Nothing checks the room left; the longest
   list built here takes 26 of the 312 option bytes. */
static uint8_t *put_option(uint8_t *p, uint8_t code, const void *data, uint8_t len)
{
	*p++ = code;
	*p++ = len;
	memcpy(p, data, len);
	return p + len;
}

static size_t build(struct message *m, const uint8_t mac[6], uint32_t xid, int type,
		    const struct lease *lease)
{
	/* subnet mask, router, DNS, domain, MTU, broadcast, search, routes */
	static const uint8_t wanted[] = {1, 3, 6, 15, 26, 28, 119, 121};
	uint8_t kind = (uint8_t)type;
	memset(m, 0, sizeof *m);
	m->op = 1;
	m->htype = 1;
	m->hlen = 6;
	m->xid = xid;
	m->flags = htons(0x8000); /* no address yet: answer by broadcast */
	memcpy(m->chaddr, mac, 6);
	m->cookie = htonl(0x63825363);
	uint8_t *p = put_option(m->options, 53, &kind, 1);
	if (type == REQUEST) {
		/* The request names the offered address and the server that offered it, so lease must
		   already hold the offer. */
		p = put_option(p, 50, &lease->address, 4);
		p = put_option(p, 54, &lease->server, 4);
	}
	p = put_option(p, 55, wanted, sizeof wanted);
	*p++ = 255;
	/* Only the used part is sent: 254 bytes for a discover (240 + 3 + 10 + 1), 266 for a request
	   with its two extra six-byte options. */
	return (size_t)(p - (uint8_t *)m);
}

/* The message type of a reply to `xid`, with what it says filled in. */
static int parse(const uint8_t *buf, size_t len, uint32_t xid, struct lease *lease)
{
	const struct message *m = (const void *)buf;
	/* The length test comes first, so no header field is read from a shorter datagram. The -1
	   matches no wanted type, so exchange passes over such a packet. */
	if (len < offsetof(struct message, options) || m->op != 2 || m->xid != xid ||
	    m->cookie != htonl(0x63825363))
		return -1;
	int type = -1;
	lease->address = m->yiaddr;
	const uint8_t *p = m->options, *end = buf + len;
	while (p < end && *p != 255) {
		if (*p == 0) {
			++p;
			continue;
		}
		/* The first half guards the read of p[1], the second the value itself. A cut-off option
		   ends the walk, and what was read before it still counts. */
		if (p + 2 > end || p + 2 + p[1] > end)
			break;
		const uint8_t code = p[0], n = p[1], *v = p + 2;
		if (code == 53 && n == 1)
			type = v[0];
		else if (code == 54 && n == 4)
			memcpy(&lease->server, v, 4);
		else if (code == 1 && n == 4)
			memcpy(&lease->netmask, v, 4);
		else if (code == 3 && n >= 4)
			memcpy(&lease->router, v, 4);
		/* Steps over code, length and value: a netmask option with n = 4 moves on 6 bytes. */
		p += 2 + n;
	}
	return type;
}

/* Sends the message and waits for a reply of `want`; resends each second. */
static int exchange(int s, struct message *m, size_t len, uint32_t xid, int want,
		    struct lease *lease)
{
	struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons(67),
				 .sin_addr.s_addr = htonl(INADDR_BROADCAST)};
	for (int tries = 0; tries < 10; ++tries) {
		if (sendto(s, m, len, 0, (struct sockaddr *)&to, sizeof to) < 0)
			return -1;
		struct pollfd pfd = {s, POLLIN, 0};
		/* The 1000 ms start over after each datagram, so a resend follows a second of silence. */
		while (poll(&pfd, 1, 1000) > 0) {
			uint8_t buf[1500];
			ssize_t got = recv(s, buf, sizeof buf, 0);
			/* Parsing into a copy keeps an unwanted reply from altering the lease. The copy starts
			   from the current values, so an option missing from the acknowledgement keeps what
			   the offer said. */
			struct lease seen = *lease;
			if (got > 0 && parse(buf, (size_t)got, xid, &seen) == want) {
				*lease = seen;
				return 0;
			}
		}
	}
	return -1;
}

static int rtnl(int nl, struct nlmsghdr *request)
{
	if (send(nl, request, request->nlmsg_len, 0) < 0)
		return -1;
	char buf[4096];
	ssize_t got = recv(nl, buf, sizeof buf, 0);
	struct nlmsghdr *h = (void *)buf;
	if (got < (ssize_t)sizeof *h || h->nlmsg_type != NLMSG_ERROR)
		return -1;
	/* Zero is the acknowledgement; a refusal is a negative errno. */
	return ((struct nlmsgerr *)NLMSG_DATA(h))->error;
}

/* Appends at the aligned end of the message and moves nlmsg_len past it. There is no bound check,
   so the caller's buffer must have room. */
static void add_attribute(struct nlmsghdr *h, int type, const void *data, int len)
{
	struct rtattr *a = (void *)((char *)h + NLMSG_ALIGN(h->nlmsg_len));
	a->rta_type = (unsigned short)type;
	a->rta_len = (unsigned short)RTA_LENGTH(len);
	memcpy(RTA_DATA(a), data, (size_t)len);
	h->nlmsg_len = NLMSG_ALIGN(h->nlmsg_len) + RTA_ALIGN(a->rta_len);
}

static int configure(const char *ifname, const struct lease *lease)
{
	int nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	struct sockaddr_nl kernel = {.nl_family = AF_NETLINK};
	/* Connecting to port id 0, the kernel, lets rtnl use plain send. */
	if (nl < 0 || connect(nl, (struct sockaddr *)&kernel, sizeof kernel) < 0)
		return -1;
	int index = (int)if_nametoindex(ifname);
	int prefix = __builtin_popcount(lease->netmask);
	uint32_t broadcast = lease->address | ~lease->netmask;
	struct {
		struct nlmsghdr h;
		union {
			struct ifaddrmsg a;
			struct rtmsg r;
		};
		char attributes[64];
	} req;

	memset(&req, 0, sizeof req);
	req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.a);
	req.h.nlmsg_type = RTM_NEWADDR;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	req.h.nlmsg_seq = 1;
	req.a.ifa_family = AF_INET;
	req.a.ifa_prefixlen = (unsigned char)prefix;
	req.a.ifa_index = (unsigned)index;
	add_attribute(&req.h, IFA_LOCAL, &lease->address, 4);
	add_attribute(&req.h, IFA_ADDRESS, &lease->address, 4);
	add_attribute(&req.h, IFA_BROADCAST, &broadcast, 4);
	/* The address must go on first: its connected subnet is what makes the router reachable for
	   the route below. */
	if (rtnl(nl, &req.h) != 0)
		return -1;

	memset(&req, 0, sizeof req);
	req.h.nlmsg_len = NLMSG_LENGTH(sizeof req.r);
	req.h.nlmsg_type = RTM_NEWROUTE;
	req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
	req.h.nlmsg_seq = 2;
	req.r.rtm_family = AF_INET;
	req.r.rtm_table = RT_TABLE_MAIN;
	req.r.rtm_protocol = RTPROT_DHCP;
	req.r.rtm_scope = RT_SCOPE_UNIVERSE;
	req.r.rtm_type = RTN_UNICAST;
	/* With no RTA_DST and rtm_dst_len left at 0, this is the default route. */
	add_attribute(&req.h, RTA_GATEWAY, &lease->router, 4);
	add_attribute(&req.h, RTA_OIF, &index, 4);
	/* Without a router the request is never sent, and the address alone counts as success. */
	return lease->router && rtnl(nl, &req.h) != 0 ? -1 : 0;
}

int main(int argc, char **argv)
{
	/* The length test is what lets the strcpy below fit ifr_name with its terminator. */
	if (argc != 2 || strlen(argv[1]) >= IFNAMSIZ)
		return 2;
	const char *ifname = argv[1];
	int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	int one = 1;
	struct ifreq ifr = {0};
	strcpy(ifr.ifr_name, ifname);
	struct sockaddr_in any = {.sin_family = AF_INET, .sin_port = htons(68)};
	if (s < 0 || setsockopt(s, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) < 0 ||
	    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0 ||
	    setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, ifname, (socklen_t)strlen(ifname)) < 0 ||
	    bind(s, (struct sockaddr *)&any, sizeof any) < 0 || ioctl(s, SIOCGIFHWADDR, &ifr) < 0) {
		perror("floor: socket");
		return 1;
	}
	uint8_t mac[6];
	memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
	uint32_t xid;
	if (getrandom(&xid, sizeof xid, 0) != sizeof xid)
		return 1;

	struct message m;
	/* Zero marks what no reply has supplied; the netmask and router are tested for it later. */
	struct lease lease = {0};
	size_t len = build(&m, mac, xid, DISCOVER, &lease);
	if (exchange(s, &m, len, xid, OFFER, &lease) != 0) {
		fprintf(stderr, "floor: no offer\n");
		return 1;
	}
	len = build(&m, mac, xid, REQUEST, &lease);
	if (exchange(s, &m, len, xid, ACK, &lease) != 0) {
		fprintf(stderr, "floor: no acknowledgement\n");
		return 1;
	}
	/* Without a mask from the server, fall back to /24; a zero mask would give prefix length 0. */
	if (!lease.netmask)
		lease.netmask = htonl(0xffffff00);
	if (configure(ifname, &lease) != 0) {
		fprintf(stderr, "floor: rtnetlink refused the address or route\n");
		return 1;
	}
	return 0;
}

// SPDX-License-Identifier: MIT
// The link notification parser on crafted netlink bytes: which messages
// speak for our link, how carrier is read from flags and operational state,
// and where a message or attribute that runs past the data stops the walk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <vector>

#include "interface/link_watch.hpp"

using namespace varnel::interface;

namespace {

constexpr int our_index = 7;
constexpr unsigned running = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

void put(std::vector<uint8_t> &out, const void *data, size_t n)
{
	auto *p = static_cast<const uint8_t *>(data);
	out.insert(out.end(), p, p + n);
}

void pad(std::vector<uint8_t> &out)
{
	while (out.size() % 4)
		out.push_back(0);
}

// One link message as the kernel sends it: header, ifinfomsg, attributes
// (IFLA_IFNAME first, as the kernel does, then the operational state when
// given). `length_delta` makes nlmsg_len lie about the size.
std::vector<uint8_t> link_message(uint16_t type, int index, unsigned flags, int operstate = -1,
				  int length_delta = 0)
{
	std::vector<uint8_t> body;
	ifinfomsg info{};
	info.ifi_family = AF_UNSPEC;
	info.ifi_index = index;
	info.ifi_flags = flags;
	put(body, &info, sizeof info);
	const char name[] = "eth0";
	rtattr name_attr{static_cast<unsigned short>(RTA_LENGTH(sizeof name)), IFLA_IFNAME};
	put(body, &name_attr, sizeof name_attr);
	put(body, name, sizeof name);
	pad(body);
	if (operstate >= 0) {
		rtattr attr{static_cast<unsigned short>(RTA_LENGTH(1)), IFLA_OPERSTATE};
		put(body, &attr, sizeof attr);
		body.push_back(static_cast<uint8_t>(operstate));
		pad(body);
	}
	nlmsghdr header{};
	header.nlmsg_len = static_cast<uint32_t>(sizeof header + body.size() + length_delta);
	header.nlmsg_type = type;
	std::vector<uint8_t> out;
	put(out, &header, sizeof header);
	out.insert(out.end(), body.begin(), body.end());
	return out;
}

std::vector<uint8_t> error_message(int error)
{
	nlmsghdr header{};
	header.nlmsg_len = sizeof header + sizeof(nlmsgerr);
	header.nlmsg_type = NLMSG_ERROR;
	nlmsgerr err{};
	err.error = error;
	std::vector<uint8_t> out;
	put(out, &header, sizeof header);
	put(out, &err, sizeof err);
	return out;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts)
{
	std::vector<uint8_t> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

LinkNews parse(const std::vector<uint8_t> &bytes)
{
	LinkNews news;
	parse_link_messages(bytes, our_index, news);
	return news;
}

const char *name_of(Carrier c)
{
	switch (c) {
	case Carrier::unknown:
		return "unknown";
	case Carrier::down:
		return "down";
	case Carrier::up:
		return "up";
	}
	return "?";
}

} // namespace

TEST(LinkCarrier, ComesFromUpLowerUpAndTheOperationalState)
{
	const struct {
		int line;
		unsigned flags;
		int operstate;
		Carrier expected;
	} cases[] = {
		{__LINE__, running, IF_OPER_UP, Carrier::up},
		{__LINE__, running, -1, Carrier::up},
		// Drivers that never report a state say "unknown" with carrier.
		{__LINE__, running, IF_OPER_UNKNOWN, Carrier::up},
		// The peer of a veth went down: no lower layer.
		{__LINE__, IFF_UP, IF_OPER_LOWERLAYERDOWN, Carrier::down},
		{__LINE__, IFF_UP | IFF_RUNNING, -1, Carrier::down},
		// Administratively down, even with a cable in.
		{__LINE__, IFF_LOWER_UP, IF_OPER_DOWN, Carrier::down},
		// A wireless link that is not associated yet.
		{__LINE__, running, IF_OPER_DORMANT, Carrier::down},
		{__LINE__, running, IF_OPER_DOWN, Carrier::down},
		{__LINE__, running, IF_OPER_NOTPRESENT, Carrier::down},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_STREQ(name_of(carrier_from(c.flags, c.operstate)), name_of(c.expected));
	}
}

TEST(LinkParser, ReadsOnlyMessagesAboutOurLink)
{
	const struct {
		int line;
		std::vector<uint8_t> bytes;
		Carrier carrier;
		bool deleted;
	} cases[] = {
		{__LINE__, link_message(RTM_NEWLINK, our_index, running, IF_OPER_UP), Carrier::up, false},
		{__LINE__, link_message(RTM_NEWLINK, our_index, IFF_UP, IF_OPER_LOWERLAYERDOWN),
		 Carrier::down, false},
		{__LINE__, link_message(RTM_NEWLINK, our_index + 1, running, IF_OPER_UP), Carrier::unknown,
		 false},
		{__LINE__, link_message(RTM_DELLINK, our_index + 1, 0), Carrier::unknown, false},
		{__LINE__, link_message(RTM_DELLINK, our_index, running), Carrier::down, true},
		// Address and route messages carry no link news.
		{__LINE__, link_message(RTM_NEWADDR, our_index, running), Carrier::unknown, false},
		// The answer to our state request when the link is gone.
		{__LINE__, error_message(-ENODEV), Carrier::down, true},
		{__LINE__, error_message(0), Carrier::unknown, false},
		{__LINE__, error_message(-EPERM), Carrier::unknown, false},
		{__LINE__, {}, Carrier::unknown, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		LinkNews news = parse(c.bytes);
		EXPECT_STREQ(name_of(news.carrier), name_of(c.carrier));
		EXPECT_EQ(news.deleted, c.deleted);
	}
}

TEST(LinkParser, TheLastMessageAboutOurLinkWins)
{
	auto down = link_message(RTM_NEWLINK, our_index, IFF_UP, IF_OPER_LOWERLAYERDOWN);
	auto up = link_message(RTM_NEWLINK, our_index, running, IF_OPER_UP);
	auto other = link_message(RTM_NEWLINK, our_index + 1, IFF_UP, IF_OPER_DOWN);
	EXPECT_EQ(parse(joined({down, up, other})).carrier, Carrier::up);
	EXPECT_EQ(parse(joined({up, down})).carrier, Carrier::down);

	// News of an earlier read is carried on, and only changed by ours.
	LinkNews news;
	parse_link_messages(up, our_index, news);
	parse_link_messages(other, our_index, news);
	EXPECT_EQ(news.carrier, Carrier::up);
}

TEST(LinkParser, StopsWhereALengthRunsPastTheData)
{
	auto up = link_message(RTM_NEWLINK, our_index, running, IF_OPER_UP);
	auto down = link_message(RTM_NEWLINK, our_index, IFF_UP, IF_OPER_LOWERLAYERDOWN);
	const struct {
		int line;
		std::vector<uint8_t> bytes;
		Carrier carrier;
	} cases[] = {
		// One byte more than is there: the message is not read.
		{__LINE__, joined({up, link_message(RTM_NEWLINK, our_index, IFF_UP, IF_OPER_DOWN, 1)}),
		 Carrier::up},
		// Exactly what is there: read.
		{__LINE__, joined({up, down}), Carrier::down},
		// A length below the header would loop or wrap: stop.
		{__LINE__, joined({[] {
			  auto m = link_message(RTM_NEWLINK, our_index, IFF_UP, IF_OPER_DOWN);
			  uint32_t len = 15;
			  std::memcpy(m.data(), &len, sizeof len);
			  return m;
		  }(), up}),
		 Carrier::unknown},
		// Fewer bytes than a header at the end: ignored.
		{__LINE__, joined({up, std::vector<uint8_t>(15, 0xff)}), Carrier::up},
		// A message too short for its ifinfomsg says nothing.
		{__LINE__, [] {
			 std::vector<uint8_t> m(sizeof(nlmsghdr) + sizeof(ifinfomsg) - 1, 0);
			 nlmsghdr h{};
			 h.nlmsg_len = static_cast<uint32_t>(m.size());
			 h.nlmsg_type = RTM_DELLINK;
			 std::memcpy(m.data(), &h, sizeof h);
			 int32_t index = our_index;
			 std::memcpy(m.data() + sizeof h + 4, &index, sizeof index);
			 return m;
		 }(),
		 Carrier::unknown},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		EXPECT_STREQ(name_of(parse(c.bytes).carrier), name_of(c.carrier));
	}
}

TEST(LinkParser, AnAttributeRunningPastItsMessageIsNotRead)
{
	// Flags say carrier; the operational state behind a broken attribute
	// (it claims more bytes than the message has) would say down.
	auto m = link_message(RTM_NEWLINK, our_index, running, IF_OPER_LOWERLAYERDOWN);
	size_t operstate_attr = sizeof(nlmsghdr) + sizeof(ifinfomsg) + RTA_SPACE(5);
	uint16_t too_long = 9;
	std::memcpy(m.data() + operstate_attr, &too_long, sizeof too_long);
	EXPECT_EQ(parse(m).carrier, Carrier::up);

	// An attribute length below its own header ends the walk too.
	uint16_t too_short = 3;
	std::memcpy(m.data() + operstate_attr, &too_short, sizeof too_short);
	EXPECT_EQ(parse(m).carrier, Carrier::up);

	// The same message intact is read down.
	EXPECT_EQ(parse(link_message(RTM_NEWLINK, our_index, running, IF_OPER_LOWERLAYERDOWN)).carrier,
		  Carrier::down);
}

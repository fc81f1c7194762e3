// SPDX-License-Identifier: MIT
// The lease record's release: free_dhcp takes every member a record owns
// and leaves the record itself (and its plain fields) to the owner. Run
// under ASan: a member left behind is a leak report. Also the addresses no
// lease may hold, on both sides of each range.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

#include <varnel.h>

#include "common/lists.hpp"
#include "dhcp/dhcp.hpp"

using namespace varnel;

namespace {

uint32_t ip(const char *text) { return inet_addr(text); }

TEST(FreeDhcp, MissingAndEmptyRecordsAreLeftAlone)
{
	free_dhcp(nullptr);
	dhcp_lease lease;
	std::memset(&lease, 0, sizeof lease);
	lease.address = ip("10.0.0.5");
	dhcp_lease before = lease;
	free_dhcp(&lease);
	EXPECT_EQ(std::memcmp(&lease, &before, sizeof lease), 0);
}

TEST(FreeDhcp, ReleasesEveryOwnedMember)
{
	auto *lease = static_cast<dhcp_lease *>(xzalloc(sizeof(dhcp_lease)));
	append_route(lease->routes, 0, 0, ip("10.0.0.1"));
	append_route(lease->routes, ip("10.9.0.0"), ip("255.255.0.0"), ip("10.0.0.2"));
	lease->hostname = xstrdup("host");
	lease->fqdn = static_cast<fqdn_reply *>(xzalloc(sizeof(fqdn_reply)));
	lease->fqdn->name = xstrdup("host.example");
	for (address_list **list : {&lease->dnsservers, &lease->ntpservers, &lease->nisservers}) {
		append_address(*list, ip("10.0.0.53"));
		append_address(*list, ip("10.0.0.54"));
	}
	lease->dnsdomain = xstrdup("example");
	lease->dnssearch = xstrdup("a.example b.example");
	lease->nisdomain = xstrdup("nis");
	lease->sipservers = xstrdup("sip.example 10.0.0.60");
	lease->message = xstrdup("go away");
	lease->rootpath = xstrdup("/srv/root");
	free_dhcp(lease);
	// Members are released, not reset; the record itself is the owner's.
	EXPECT_NE(lease->message, nullptr);
	std::free(lease);

	// A record whose only member is a server message.
	dhcp_lease nak{};
	nak.message = xstrdup("address in use");
	free_dhcp(&nak);
	// The fqdn record without a name.
	dhcp_lease fqdn_only{};
	fqdn_only.fqdn = static_cast<fqdn_reply *>(xzalloc(sizeof(fqdn_reply)));
	free_dhcp(&fqdn_only);
}

TEST(ImpossibleAddress, ThisNetworkAlwaysAndLinkLocalFromAServer)
{
	const struct {
		int line;
		const char *address;
		bool frominfo;
		const char *why;
	} cases[] = {
		{__LINE__, "0.0.0.0", false, "an address in 0.0.0.0/8"},
		{__LINE__, "0.1.2.3", false, "an address in 0.0.0.0/8"},
		{__LINE__, "0.255.255.255", false, "an address in 0.0.0.0/8"},
		{__LINE__, "0.1.2.3", true, "an address in 0.0.0.0/8"},
		{__LINE__, "1.0.0.0", false, nullptr},
		{__LINE__, "169.253.255.255", false, nullptr},
		{__LINE__, "169.254.0.0", false, "a link-local address"},
		{__LINE__, "169.254.7.7", false, "a link-local address"},
		{__LINE__, "169.254.255.255", false, "a link-local address"},
		{__LINE__, "169.255.0.0", false, nullptr},
		// The host's own fallback, stored and recalled.
		{__LINE__, "169.254.7.7", true, nullptr},
		{__LINE__, "192.0.2.150", false, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		dhcp_lease lease{};
		lease.address = ip(c.address);
		lease.netmask = ip("255.255.0.0");
		lease.frominfo = c.frominfo;
		const char *why = dhcp::impossible_address(lease);
		if (c.why)
			EXPECT_STREQ(why, c.why);
		else
			EXPECT_EQ(why, nullptr) << why;
	}
}

} // namespace

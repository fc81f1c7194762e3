// SPDX-License-Identifier: MIT
// The C records' lists and their owners: insertion order and the tail link
// after every append, a list created by its first append, and owners that
// release a list still in our hands (run under ASan: a leak is a failure).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <vector>

#include "common/lists.hpp"

using namespace varnel;

namespace {

uint32_t ip(const char *text) { return inet_addr(text); }

std::vector<uint32_t> gateways(const route_list *list)
{
	std::vector<uint32_t> seen;
	for (const route_entry *e = list->head; e; e = e->next)
		seen.push_back(e->gateway);
	return seen;
}

TEST(Lists, AppendKeepsInsertionOrderAndTailLink)
{
	route_list *routes = new_route_list();
	EXPECT_EQ(routes->head, nullptr);
	EXPECT_EQ(routes->tail_link, &routes->head);
	const std::vector<uint32_t> gws = {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3")};
	for (uint32_t gw : gws) {
		route_entry *last = append_route(routes, ip("10.9.0.0"), ip("255.255.0.0"), gw);
		EXPECT_EQ(routes->tail_link, &last->next);
		EXPECT_EQ(last->next, nullptr);
		EXPECT_EQ(last->destination, ip("10.9.0.0"));
		EXPECT_EQ(last->netmask, ip("255.255.0.0"));
	}
	EXPECT_EQ(gateways(routes), gws);
	free_route(routes);

	// Missing lists are ignored.
	free_route(nullptr);
	free_address(nullptr);
}

TEST(Lists, FirstAppendCreatesTheList)
{
	address_list *addresses = nullptr;
	address_entry *first = append_address(addresses, ip("1.1.1.1"));
	ASSERT_NE(addresses, nullptr);
	EXPECT_EQ(addresses->head, first);
	append_address(addresses, ip("8.8.8.8"));
	ASSERT_NE(addresses->head->next, nullptr);
	EXPECT_EQ(addresses->head->address, ip("1.1.1.1"));
	EXPECT_EQ(addresses->head->next->address, ip("8.8.8.8"));
	EXPECT_EQ(addresses->tail_link, &addresses->head->next->next);
	free_address(addresses);

	route_list *routes = nullptr;
	append_route(routes, 0, 0, ip("10.0.0.1"));
	ASSERT_NE(routes, nullptr);
	EXPECT_EQ(routes->tail_link, &routes->head->next);
	free_route(routes);
}

TEST(Lists, OwnersBuildAndHandOverTheSameList)
{
	RouteListPtr routes;
	append_route(routes, 0, 0, ip("10.0.0.1"));
	route_list *held = routes.get();
	append_route(routes, 0, 0, ip("10.0.0.2"));
	EXPECT_EQ(routes.get(), held); // appending never moves the list record
	EXPECT_EQ(gateways(routes.get()), (std::vector<uint32_t>{ip("10.0.0.1"), ip("10.0.0.2")}));
	route_list *taken = routes.release();
	EXPECT_EQ(routes, nullptr);
	free_route(taken);

	// Released by the owner when never handed over.
	AddressListPtr addresses;
	append_address(addresses, ip("10.0.0.53"));
	ASSERT_NE(addresses, nullptr);
	EXPECT_EQ(addresses->head->address, ip("10.0.0.53"));
	MallocPtr<char> text(xstrdup("released with free"));
	EXPECT_STREQ(text.get(), "released with free");
}

} // namespace

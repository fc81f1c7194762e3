// SPDX-License-Identifier: MIT
// The two list types of the C records, and owners for what the records
// hold in malloc memory. A list record and each of its entries are separate
// heap blocks, because free_route, free_address and free_dhcp release them
// that way; the owners here only make sure a list or a buffer still in our
// hands is released on every path, and hand it to a record with release().
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include <varnel.h>

namespace varnel {

struct FreeDeleter {
	void operator()(void *p) const { std::free(p); }
};
template <typename T> using MallocPtr = std::unique_ptr<T, FreeDeleter>;

struct RouteListDeleter {
	void operator()(route_list *list) const { free_route(list); }
};
using RouteListPtr = std::unique_ptr<route_list, RouteListDeleter>;

struct AddressListDeleter {
	void operator()(address_list *list) const { free_address(list); }
};
using AddressListPtr = std::unique_ptr<address_list, AddressListDeleter>;

// An empty list: head none, tail_link at its own head.
route_list *new_route_list();

// Link a new entry in at the tail, so the list keeps insertion order in
// constant time. A list that is none is created first: a record field
// holds a list only once it has something in it.
route_entry *append_route(route_list *&list, uint32_t destination, uint32_t netmask,
			  uint32_t gateway);
route_entry *append_route(RouteListPtr &list, uint32_t destination, uint32_t netmask,
			  uint32_t gateway);
address_entry *append_address(address_list *&list, uint32_t address);
address_entry *append_address(AddressListPtr &list, uint32_t address);

} // namespace varnel

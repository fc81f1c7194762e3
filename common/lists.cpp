// SPDX-License-Identifier: MIT
// Building and releasing the C records' lists: see lists.hpp for the
// ownership rules. A list is released whole: every entry, then the record.
#include "common/lists.hpp"

namespace varnel {

namespace {

template <typename List> List *new_list()
{
	auto *list = static_cast<List *>(xmalloc(sizeof(List)));
	list->head = nullptr;
	// Pointing at head lets link_at_tail store the first entry through the same pointer as later
	// ones, with no empty-list case.
	list->tail_link = &list->head;
	return list;
}

// The list pointer is taken by reference so that a record created here reaches the caller.
// Appending A, then B: the first store sets head to A, the second sets A's next to B.
template <typename List, typename Entry> Entry *link_at_tail(List *&list, Entry *entry)
{
	if (!list)
		list = new_list<List>();
	entry->next = nullptr;
	*list->tail_link = entry;
	list->tail_link = &entry->next;
	return entry;
}

// The next field stays unset until link_at_tail writes it.
route_entry *new_route(uint32_t destination, uint32_t netmask, uint32_t gateway)
{
	auto *entry = static_cast<route_entry *>(xmalloc(sizeof(route_entry)));
	entry->destination = destination;
	entry->netmask = netmask;
	entry->gateway = gateway;
	return entry;
}

template <typename List> void free_list(List *list)
{
	if (!list)
		return;
	auto *entry = list->head;
	while (entry) {
		// The link is read before the entry holding it is freed.
		auto *next = entry->next;
		std::free(entry);
		entry = next;
	}
	std::free(list);
}

address_entry *new_address(uint32_t address)
{
	auto *entry = static_cast<address_entry *>(xmalloc(sizeof(address_entry)));
	entry->address = address;
	return entry;
}

} // namespace

route_list *new_route_list() { return new_list<route_list>(); }

route_entry *append_route(route_list *&list, uint32_t destination, uint32_t netmask,
			  uint32_t gateway)
{
	return link_at_tail(list, new_route(destination, netmask, gateway));
}

route_entry *append_route(RouteListPtr &list, uint32_t destination, uint32_t netmask,
			  uint32_t gateway)
{
	// The owner gives up the record first: the raw overload may create one when it is null, and
	// reset() on a record still held would free it.
	route_list *raw = list.release();
	route_entry *entry = append_route(raw, destination, netmask, gateway);
	list.reset(raw);
	return entry;
}

address_entry *append_address(address_list *&list, uint32_t address)
{
	return link_at_tail(list, new_address(address));
}

address_entry *append_address(AddressListPtr &list, uint32_t address)
{
	address_list *raw = list.release();
	address_entry *entry = append_address(raw, address);
	list.reset(raw);
	return entry;
}

} // namespace varnel

extern "C" {

void free_address(address_list *list) { varnel::free_list(list); }

// RouteListDeleter ends here too; a null list is accepted.
void free_route(route_list *list) { varnel::free_list(list); }

} // extern "C"

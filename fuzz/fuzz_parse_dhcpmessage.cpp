// SPDX-License-Identifier: MIT
// parse_dhcpmessage on any bytes: the input fills the message record from
// its start and the rest stays zero, as a received payload does. The reply
// must come out unchanged and the lease's lists well formed.
#include <varnel.h>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// A heap record of exactly its own size: reading past it is reported.
	auto *message = static_cast<dhcpmessage *>(std::calloc(1, sizeof(dhcpmessage)));
	std::memcpy(message, data, size < sizeof *message ? size : sizeof *message);
	auto *before = static_cast<dhcpmessage *>(std::malloc(sizeof(dhcpmessage)));
	std::memcpy(before, message, sizeof *message);

	dhcp_lease lease;
	std::memset(&lease, 0, sizeof lease);
	int type = parse_dhcpmessage(&lease, message);
	FUZZ_CHECK(type >= -1 && type <= 255);
	FUZZ_CHECK(std::memcmp(before, message, sizeof *message) == 0);
	FUZZ_CHECK(lease.servername[sizeof lease.servername - 1] == 0);
	if (lease.routes) {
		route_entry **link = &lease.routes->head;
		while (*link)
			link = &(*link)->next;
		FUZZ_CHECK(link == lease.routes->tail_link);
	}
	if (lease.dnsservers) {
		address_entry **link = &lease.dnsservers->head;
		while (*link)
			link = &(*link)->next;
		FUZZ_CHECK(link == lease.dnsservers->tail_link);
	}

	free_dhcp(&lease);
	std::free(before);
	std::free(message);
	return 0;
}

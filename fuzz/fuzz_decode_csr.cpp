// SPDX-License-Identifier: MIT
// decode_CSR on any bytes: each route it returns has a contiguous netmask,
// and there are never more routes than 5-byte entries fit in the data.
#include <varnel.h>
#include <arpa/inet.h>

#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	varnel_fuzz::ExactCopy in(data, size);
	route_list *routes = decode_CSR(in.get(), int(size));
	if (!routes)
		return 0;
	size_t n = 0;
	for (route_entry *e = routes->head; e; e = e->next) {
		uint32_t mask = ntohl(e->netmask);
		FUZZ_CHECK((~mask & (~mask + 1)) == 0); // ones, then only zeros
		n++;
	}
	FUZZ_CHECK(n > 0 && n <= size / 5);
	free_route(routes);
	return 0;
}

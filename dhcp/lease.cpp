// SPDX-License-Identifier: MIT
// Releasing a lease record: everything it owns, never the record itself.
// The owner frees the record or zero-fills it before reuse, so the released
// members are not reset here.
#include <cstdlib>

#include <varnel.h>

extern "C" {

void free_dhcp(dhcp_lease *lease)
{
	if (!lease)
		return;
	free_route(lease->routes);
	free_address(lease->dnsservers);
	free_address(lease->ntpservers);
	free_address(lease->nisservers);
	std::free(lease->hostname);
	std::free(lease->dnsdomain);
	std::free(lease->dnssearch);
	std::free(lease->nisdomain);
	std::free(lease->sipservers);
	std::free(lease->message);
	std::free(lease->rootpath);
	if (lease->fqdn) {
		std::free(lease->fqdn->name);
		std::free(lease->fqdn);
	}
}

} // extern "C"

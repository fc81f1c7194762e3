// SPDX-License-Identifier: MIT
// The whole recall path on any reply: parse it, and if it is an ACK fix its
// lease times as the engine does, write the information file, then read it
// back (read_info) and recall it (get_old_lease). The lease read back must
// equal the acknowledged one field by field, with the differences the file
// format makes: control bytes of texts stored as '?', an empty text read as
// none, default routes (netmask 0) after the others as gateways only, the
// keys only the hook script reads (FQDN, SIP servers) and the NAK message
// not read at all, the address lines and lease times only with an address.
#include "fuzz/fuzz_lease_file.hpp"

#include "client/client.hpp"

#include <ctime>
#include <vector>

namespace {

using varnel_fuzz::ScratchInterface;

std::string stored_text(const char *text)
{
	std::string out = text ? text : "";
	for (char &c : out)
		if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
			c = '?';
	return out;
}

void check_text(const char *acked, const char *recalled)
{
	std::string want = stored_text(acked);
	if (want.empty())
		FUZZ_CHECK(recalled == nullptr);
	else
		FUZZ_CHECK(recalled && want == recalled);
}

struct Route {
	uint32_t destination, netmask, gateway;
	bool operator==(const Route &) const = default;
};

std::vector<Route> routes_of(const route_list *list)
{
	std::vector<Route> out;
	for (const route_entry *r = list ? list->head : nullptr; r; r = r->next)
		out.push_back({r->destination, r->netmask, r->gateway});
	return out;
}

// Ordinary routes first, then each default route as its gateway alone.
std::vector<Route> as_stored(const route_list *list)
{
	std::vector<Route> out;
	for (const Route &r : routes_of(list))
		if (r.netmask)
			out.push_back(r);
	for (const Route &r : routes_of(list))
		if (!r.netmask)
			out.push_back({0, 0, r.gateway});
	return out;
}

std::vector<uint32_t> addresses_of(const address_list *list)
{
	std::vector<uint32_t> out;
	for (const address_entry *e = list ? list->head : nullptr; e; e = e->next)
		out.push_back(e->address);
	return out;
}

void check_same_lease(const dhcp_lease &acked, const dhcp_lease &back)
{
	FUZZ_CHECK(back.frominfo);
	FUZZ_CHECK(back.address == acked.address);
	bool has_address = acked.address != 0;
	FUZZ_CHECK(back.netmask == (has_address ? acked.netmask : 0));
	FUZZ_CHECK(back.broadcast == (has_address ? acked.broadcast : 0));
	FUZZ_CHECK(back.leasedfrom == (has_address ? acked.leasedfrom : 0));
	FUZZ_CHECK(back.leasetime == (has_address ? acked.leasetime : 0));
	FUZZ_CHECK(back.renewaltime == (has_address ? acked.renewaltime : 0));
	FUZZ_CHECK(back.rebindtime == (has_address ? acked.rebindtime : 0));
	FUZZ_CHECK(back.mtu == acked.mtu);
	FUZZ_CHECK(routes_of(back.routes) == as_stored(acked.routes));
	FUZZ_CHECK(addresses_of(back.dnsservers) == addresses_of(acked.dnsservers));
	FUZZ_CHECK(addresses_of(back.ntpservers) == addresses_of(acked.ntpservers));
	FUZZ_CHECK(addresses_of(back.nisservers) == addresses_of(acked.nisservers));
	check_text(acked.hostname, back.hostname);
	check_text(acked.dnsdomain, back.dnsdomain);
	check_text(acked.dnssearch, back.dnssearch);
	check_text(acked.nisdomain, back.nisdomain);
	check_text(acked.rootpath, back.rootpath);
	FUZZ_CHECK(stored_text(acked.servername) == back.servername);
	FUZZ_CHECK(back.sipservers == nullptr && back.fqdn == nullptr && back.message == nullptr);
}

uint32_t back_leasetime(const dhcp_lease &acked)
{
	return acked.address ? acked.leasetime : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static ScratchInterface scratch;
	interface_info *iface = scratch.iface.get();

	auto *message = static_cast<dhcpmessage *>(std::calloc(1, sizeof(dhcpmessage)));
	std::memcpy(message, data, size < sizeof *message ? size : sizeof *message);
	dhcp_lease acked{};
	if (parse_dhcpmessage(&acked, message) == DHCP_ACK) {
		// As the engine does on an ACK.
		if (acked.leasetime == 0xffffffffu)
			acked.renewaltime = acked.rebindtime = 0xffffffffu;
		else
			varnel::client::fix_lease_times(&acked);

		::unlink(iface->infofile);
		FUZZ_CHECK(write_info(iface, &acked, &scratch.options, true) == 1);
		varnel_fuzz::check_written_lines(varnel_fuzz::file_bytes(iface->infofile));

		dhcp_lease back{};
		FUZZ_CHECK(read_info(iface, &back) == 1);
		check_same_lease(acked, back);
		free_dhcp(&back);

		// The engine's recall of the same file. It forgets the server
		// (a recalled lease asks whichever server holds the address) and
		// refuses a link-local address without ipv4ll, or a lease that
		// has run out meanwhile.
		// The run owns its interface record: give it a copy of the scratch
		// one, without the members the run would free.
		auto *copy = static_cast<interface_info *>(xmalloc(sizeof *iface));
		std::memcpy(copy, iface, sizeof *iface);
		copy->clientid = nullptr;
		copy->previous_routes = nullptr;
		varnel::client::Run run(scratch.options, varnel::client::InterfacePtr(copy), nullptr);
		if (varnel::client::get_old_lease(run) == varnel::client::Recall::usable) {
			const dhcp_lease &recalled = run.lease();
			FUZZ_CHECK(recalled.address == acked.address);
			FUZZ_CHECK(routes_of(recalled.routes) == as_stored(acked.routes));
			FUZZ_CHECK(recalled.serveraddress == 0 || recalled.serveraddress == acked.serveraddress);
			FUZZ_CHECK(recalled.leasetime == back_leasetime(acked));
			// A recalled lease ends when the stored one ends, and its
			// renewal and rebinding come before that.
			if (recalled.address != 0 && !varnel::is_link_local(recalled.address)) {
				const int64_t start_ms = varnel::client::stored_start_ms(run, recalled);
				const varnel::client::Deadlines d = varnel::client::lease_deadlines(recalled, start_ms);
				FUZZ_CHECK(d.renew_ms <= d.rebind_ms && d.rebind_ms <= d.lease_end_ms);
				if (recalled.leasetime != 0xffffffffu) {
					// The run's clock is the system's: its two clocks read
					// here directly (a second may tick over meanwhile).
					const int64_t wall_s = std::time(nullptr);
					const int64_t from_s = recalled.leasedfrom ? int64_t{recalled.leasedfrom} : wall_s;
					const int64_t end_wall_s = wall_s + (d.lease_end_ms - varnel::boot_now_ms()) / 1000;
					FUZZ_CHECK(end_wall_s <= from_s + int64_t{recalled.leasetime} + 2);
				}
			}
		}
	}
	free_dhcp(&acked);
	std::free(message);
	return 0;
}

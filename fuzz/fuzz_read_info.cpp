// SPDX-License-Identifier: MIT
// read_info on any bytes as the lease information file, then write, read
// and write again: the two written files must be the same (the writer and
// the reader are inverses on everything the writer produces), every written
// line must be one KEY='value' line, and the lists well formed.
#include "fuzz/fuzz_lease_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static varnel_fuzz::ScratchInterface scratch;
	interface_info *iface = scratch.iface.get();
	FILE *f = std::fopen(iface->infofile, "wb");
	if (!f)
		varnel_fuzz::broken("cannot write the input file");
	std::fwrite(data, 1, size, f);
	std::fclose(f);

	dhcp_lease read_back{};
	FUZZ_CHECK(read_info(iface, &read_back) == 1);
	FUZZ_CHECK(read_back.frominfo);
	FUZZ_CHECK(read_back.servername[sizeof read_back.servername - 1] == 0);
	varnel_fuzz::check_tail_link(read_back.routes);
	varnel_fuzz::check_tail_link(read_back.dnsservers);
	FUZZ_CHECK(write_info(iface, &read_back, &scratch.options, true) == 1);
	const std::string first = varnel_fuzz::file_bytes(iface->infofile);
	varnel_fuzz::check_written_lines(first);

	dhcp_lease again{};
	FUZZ_CHECK(read_info(iface, &again) == 1);
	FUZZ_CHECK(write_info(iface, &again, &scratch.options, true) == 1);
	FUZZ_CHECK(varnel_fuzz::file_bytes(iface->infofile) == first);

	free_dhcp(&read_back);
	free_dhcp(&again);
	return 0;
}

// SPDX-License-Identifier: MIT
// The protocol module's hot paths: parse_dhcpmessage on an ACK as a server
// sends it (classless routes, two DNS servers, a domain and a compressed
// search list), and one DHCPREQUEST built and framed without being sent.
// Both report messages per second. Run as root (the request benchmarks
// need a network namespace of their own), pinned to one core and repeated,
// so that the median and the spread (min and max are added to the usual
// aggregates) say something on a shared machine:
//   taskset -c 3 build/bench/bench/dhcp/varnel_bench_dhcp
//     --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
// (one command line)
// What we hold them to: a realistic ACK parsed in 150 ns or less, a
// DHCPREQUEST built and framed in 0.5 us or less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <net/if_arp.h>
#include <vector>

#include "dhcp/dhcp.hpp"

namespace {

// The spread of the repetitions, beside the mean, median and deviation.
void with_spread(benchmark::internal::Benchmark *b)
{
	b->ComputeStatistics("min", [](const std::vector<double> &v) {
		return *std::min_element(v.begin(), v.end());
	});
	b->ComputeStatistics("max", [](const std::vector<double> &v) {
		return *std::max_element(v.begin(), v.end());
	});
}

void put(std::vector<uint8_t> &o, uint8_t code, std::initializer_list<uint8_t> data)
{
	o.push_back(code);
	o.push_back(uint8_t(data.size()));
	o.insert(o.end(), data);
}

dhcpmessage realistic_ack()
{
	dhcpmessage m;
	std::memset(&m, 0, sizeof m);
	m.op = 2;
	m.htype = 1;
	m.hlen = 6;
	m.xid = 0x12345678;
	m.yiaddr = inet_addr("192.0.2.10");
	m.siaddr = inet_addr("192.0.2.1");
	m.cookie = htonl(DHCP_MAGIC);
	std::vector<uint8_t> o;
	put(o, 53, {5});
	put(o, 54, {192, 0, 2, 1});
	put(o, 51, {0, 0, 0x0e, 0x10});
	put(o, 58, {0, 0, 0x07, 0x08});
	put(o, 59, {0, 0, 0x0c, 0x4e});
	put(o, 1, {255, 255, 255, 0});
	put(o, 28, {192, 0, 2, 255});
	put(o, 3, {192, 0, 2, 1});
	put(o, 6, {192, 0, 2, 53, 192, 0, 2, 54});
	put(o, 15, {'l', 'a', 'b', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'o', 'r', 'g'});
	// lab.example.org example.org corp.example.org
	put(o, 119, {3, 'l', 'a', 'b', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0,
		     0xc0, 4, 4, 'c', 'o', 'r', 'p', 0xc0, 4});
	// 198.51.100.0/24 via 192.0.2.254, default via 192.0.2.1
	put(o, 121, {24, 198, 51, 100, 192, 0, 2, 254, 0, 192, 0, 2, 1});
	put(o, 26, {0x05, 0xdc});
	o.push_back(255);
	std::memcpy(m.options, o.data(), o.size());
	return m;
}

// The parse alone: leases are parsed in batches and released with the
// clock stopped, so the figure is what parse_dhcpmessage itself costs.
void ParseAck(benchmark::State &state)
{
	const dhcpmessage ack = realistic_ack();
	constexpr size_t batch = 256;
	static dhcp_lease leases[batch];
	std::memset(leases, 0, sizeof leases);
	size_t n = 0;
	for (auto _ : state) {
		int type = parse_dhcpmessage(&leases[n], &ack);
		benchmark::DoNotOptimize(type);
		if (++n == batch) {
			state.PauseTiming();
			for (auto &lease : leases)
				free_dhcp(&lease);
			std::memset(leases, 0, sizeof leases);
			n = 0;
			state.ResumeTiming();
		}
	}
	for (size_t i = 0; i < n; i++)
		free_dhcp(&leases[i]);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ParseAck)->Apply(with_spread);

// Parse and release, as the engine does with every reply it reads.
void ParseAndFreeAck(benchmark::State &state)
{
	const dhcpmessage ack = realistic_ack();
	dhcp_lease lease;
	for (auto _ : state) {
		std::memset(&lease, 0, sizeof lease);
		int type = parse_dhcpmessage(&lease, &ack);
		benchmark::DoNotOptimize(type);
		benchmark::DoNotOptimize(lease.routes);
		free_dhcp(&lease);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ParseAndFreeAck)->Apply(with_spread);

struct RequestRecords {
	interface_info iface;
	dhcp_lease lease;
	client_options options;
	uint8_t clientid[7] = {1, 2, 0, 0x5e, 0x10, 0x20, 0x30};

	RequestRecords()
	{
		std::memset(&iface, 0, sizeof iface);
		std::memset(&lease, 0, sizeof lease);
		std::memset(&options, 0, sizeof options);
		// The loopback of the benchmark's own network namespace (see
		// main): get_mtu is a real query, and nothing here can reach the
		// machine's links.
		std::strcpy(iface.name, "lo");
		iface.family = ARPHRD_ETHER;
		iface.hwlen = 6;
		iface.clientid = clientid;
		iface.clientid_len = sizeof clientid;
		iface.start_uptime = uptime();
		// As in a run: the packet socket is open while a request goes out.
		iface.fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		iface.listen_fd = -1;
		std::strcpy(options.hostname, "host-a");
		std::strcpy(options.classid, "varnel");
		options.leasetime = 3600;
		lease.address = inet_addr("192.0.2.10");
		lease.serveraddress = inet_addr("192.0.2.1");
	}
	~RequestRecords()
	{
		if (iface.fd >= 0)
			::close(iface.fd);
	}
	RequestRecords(const RequestRecords &) = delete;
	RequestRecords &operator=(const RequestRecords &) = delete;
};

// What send_message does short of the send: build, zero the frame, frame it.
bool own_namespace = false;

// A DHCPREQUEST carries option 57 and so asks the kernel for the MTU (it
// needs the benchmark's own namespace); a DHCPDISCOVER makes no MTU query,
// so the difference between the two is the cost of get_mtu.
void BuildAndFrame(benchmark::State &state, char type)
{
	if (type == DHCP_REQUEST && !own_namespace) {
		state.SkipWithError("needs its own network namespace (root)");
		return;
	}
	RequestRecords r;
	dhcpmessage message;
	udp_dhcp_packet frame;
	for (auto _ : state) {
		auto built = varnel::dhcp::build_message(message, &r.iface, &r.lease, 0x12345678, type,
							 &r.options);
		std::memset(&frame, 0, sizeof frame);
		make_dhcp_packet(&frame, reinterpret_cast<const unsigned char *>(&message), built->length,
				 built->from, built->to);
		benchmark::DoNotOptimize(frame.udp.check);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BuildAndFrame, Request, char(DHCP_REQUEST))->Apply(with_spread);
BENCHMARK_CAPTURE(BuildAndFrame, Discover, char(DHCP_DISCOVER))->Apply(with_spread);

// get_mtu alone (a request socket, SIOCGIFMTU, close), which every
// DHCPREQUEST pays for its option 57.
void GetMtu(benchmark::State &state)
{
	if (!own_namespace) {
		state.SkipWithError("needs its own network namespace (root)");
		return;
	}
	RequestRecords r;
	for (auto _ : state)
		benchmark::DoNotOptimize(get_mtu(&r.iface));
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GetMtu)->Apply(with_spread);

} // namespace

// A DHCPREQUEST queries (and may change) the MTU of its interface, so the
// benchmarks that build one run in a fresh network namespace only.
int main(int argc, char **argv)
{
	own_namespace = unshare(CLONE_NEWNET) == 0;
	if (!own_namespace)
		std::fprintf(stderr, "no network namespace of our own: request benchmarks skipped\n");
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}

// SPDX-License-Identifier: MIT
// What one address and one route change cost through our rtnetlink code,
// next to iproute2 doing the same change the way a user or a script would
// (one fork and exec of `ip` per operation). Our side runs three ways: a
// socket per request (the exported functions on their own), a netlink
// session per add+delete pair (as configure holds one per call), and one
// session for the whole benchmark (as a run could hold one). Beside them,
// option 57's MTU: the ioctl a request used to make against the value the
// record keeps. The program moves itself into a network namespace of its
// own before anything else, so it only ever touches a link it made there;
// it needs root for that.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <varnel.h>

#include "interface/interface.hpp"

namespace {

const char *const link_name = "bn0";

uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

// Run `ip` with these arguments, as a shell would: fork, exec, wait.
bool run_ip(std::vector<const char *> args)
{
	args.insert(args.begin(), "ip");
	args.push_back(nullptr);
	pid_t pid = fork();
	if (pid == -1)
		return false;
	if (pid == 0) {
		execvp("ip", const_cast<char *const *>(args.data()));
		_exit(127);
	}
	int status = 0;
	while (waitpid(pid, &status, 0) == -1)
		if (errno != EINTR)
			return false;
	return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool quiet_shell(const std::string &command)
{
	return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

using varnel::interface::NetlinkSession;

enum class Sessions { none, per_pair, whole_run };

// Runs add+delete pairs under the given sessions until the state is done.
template <class Pair> void run_pairs(benchmark::State &state, Sessions sessions, Pair pair)
{
	std::optional<NetlinkSession> whole;
	if (sessions == Sessions::whole_run)
		whole.emplace(link_name);
	for (auto _ : state) {
		std::optional<NetlinkSession> each;
		if (sessions == Sessions::per_pair)
			each.emplace(link_name);
		if (!pair()) {
			state.SkipWithError("round trip failed");
			break;
		}
	}
}

bool address_pair()
{
	const uint32_t address = ip("10.201.0.1"), mask = ip("255.255.255.0");
	return add_address(link_name, address, mask, ip("10.201.0.255")) == 0 &&
	       del_address(link_name, address, mask) == 0;
}

bool route_pair()
{
	const uint32_t dst = ip("10.202.0.0"), mask = ip("255.255.0.0"), gw = ip("10.200.0.254");
	return add_route(link_name, dst, mask, gw, 5) == 0 && del_route(link_name, dst, mask, gw, 5) == 0;
}

void BM_Address_varnel(benchmark::State &state) { run_pairs(state, Sessions::none, address_pair); }
void BM_Address_varnel_session_per_pair(benchmark::State &state)
{
	run_pairs(state, Sessions::per_pair, address_pair);
}
void BM_Address_varnel_session_whole_run(benchmark::State &state)
{
	run_pairs(state, Sessions::whole_run, address_pair);
}

void BM_Address_iproute2(benchmark::State &state)
{
	for (auto _ : state) {
		if (!run_ip({"addr", "add", "10.201.0.1/24", "broadcast", "10.201.0.255", "dev",
			     link_name}) ||
		    !run_ip({"addr", "del", "10.201.0.1/24", "dev", link_name})) {
			state.SkipWithError("ip addr round trip failed");
			break;
		}
	}
}

void BM_Route_varnel(benchmark::State &state) { run_pairs(state, Sessions::none, route_pair); }
void BM_Route_varnel_session_per_pair(benchmark::State &state)
{
	run_pairs(state, Sessions::per_pair, route_pair);
}
void BM_Route_varnel_session_whole_run(benchmark::State &state)
{
	run_pairs(state, Sessions::whole_run, route_pair);
}

void BM_Route_iproute2(benchmark::State &state)
{
	for (auto _ : state) {
		if (!run_ip({"route", "add", "10.202.0.0/16", "via", "10.200.0.254", "dev", link_name,
			     "metric", "5", "proto", "boot"}) ||
		    !run_ip({"route", "del", "10.202.0.0/16", "via", "10.200.0.254", "dev", link_name,
			     "metric", "5"})) {
			state.SkipWithError("ip route round trip failed");
			break;
		}
	}
}

// Option 57 as a DHCPREQUEST used to fill it, with the ioctl through the
// open packet socket, and as it does now.
void BM_Mtu_ioctl(benchmark::State &state)
{
	interface_info iface{};
	std::strcpy(iface.name, link_name);
	iface.fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	for (auto _ : state)
		benchmark::DoNotOptimize(get_mtu(&iface));
	close(iface.fd);
}

void BM_Mtu_known(benchmark::State &state)
{
	interface_info *iface = read_interface(link_name);
	if (!iface) {
		state.SkipWithError("read_interface failed");
		return;
	}
	for (auto _ : state) {
		benchmark::DoNotOptimize(iface);
		benchmark::DoNotOptimize(varnel::interface::known_mtu(iface));
	}
	std::free(iface);
}

// The iproute2 side spends its time in child processes, so wall time is
// the only fair clock for both.
BENCHMARK(BM_Address_varnel)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Address_varnel_session_per_pair)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Address_varnel_session_whole_run)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Address_iproute2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Route_varnel)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Route_varnel_session_per_pair)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Route_varnel_session_whole_run)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Route_iproute2)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Mtu_ioctl)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_Mtu_known)->Unit(benchmark::kNanosecond);

// Console output as usual, plus the mean wall time of each benchmark for the
// ratio lines at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
	explicit RatioReporter(OutputOptions options) : ConsoleReporter(options) {}
	void ReportRuns(const std::vector<Run> &runs) override
	{
		ConsoleReporter::ReportRuns(runs);
		// Single runs, or the "mean" aggregate when only aggregates are
		// reported (--benchmark_report_aggregates_only).
		for (const auto &run : runs) {
			if (run.error_occurred)
				continue;
			if (run.run_type == Run::RT_Iteration) {
				auto &t = times_[run.run_name.function_name];
				t.first += run.GetAdjustedRealTime();
				t.second++;
			} else if (run.aggregate_name == "mean") {
				means_[run.run_name.function_name] = run.GetAdjustedRealTime();
			}
		}
	}
	double mean(const std::string &name) const
	{
		if (auto it = times_.find(name); it != times_.end() && it->second.second)
			return it->second.first / it->second.second;
		if (auto it = means_.find(name); it != means_.end())
			return it->second;
		return 0;
	}

private:
	std::map<std::string, std::pair<double, int>> times_;
	std::map<std::string, double> means_;
};

void print_ratio(const RatioReporter &reporter, const char *what, const char *ours,
		 const char *theirs)
{
	double a = reporter.mean(ours), b = reporter.mean(theirs);
	if (a <= 0 || b <= 0) {
		std::printf("%s: no result\n", what);
		return;
	}
	std::printf("%-20s varnel %9.1f us   iproute2 %9.1f us   ratio varnel/iproute2 %.3f\n", what,
		    a, b, a / b);
}

} // namespace

int main(int argc, char **argv)
{
	// First of all: our own network namespace. Nothing below may run on the
	// host's interfaces.
	if (unshare(CLONE_NEWNET) != 0) {
		std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (run as root)\n", std::strerror(errno));
		return 1;
	}
	if (!quiet_shell("ip link set lo up")) {
		std::fprintf(stderr, "cannot set up the namespace's loopback\n");
		return 1;
	}
	// A dummy link where the kernel has the driver, else one end of a veth
	// pair with both ends up.
	if (!quiet_shell(std::string("ip link add ") + link_name + " type dummy") &&
	    !quiet_shell(std::string("ip link add ") + link_name + " type veth peer name bn1 && "
				 "ip link set bn1 up")) {
		std::fprintf(stderr, "cannot create a link for the benchmark\n");
		return 1;
	}
	if (!quiet_shell(std::string("ip link set ") + link_name + " up && ip addr add 10.200.0.1/24 dev " +
			 link_name)) {
		std::fprintf(stderr, "cannot configure %s\n", link_name);
		return 1;
	}

	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	RatioReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
						     : benchmark::ConsoleReporter::OO_Tabular);
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::Shutdown();

	std::printf("\n");
	print_ratio(reporter, "address add+delete", "BM_Address_varnel", "BM_Address_iproute2");
	print_ratio(reporter, "route add+delete", "BM_Route_varnel", "BM_Route_iproute2");
	print_ratio(reporter, "address, session/pair", "BM_Address_varnel_session_per_pair",
		    "BM_Address_iproute2");
	print_ratio(reporter, "route, session/pair", "BM_Route_varnel_session_per_pair",
		    "BM_Route_iproute2");
	return 0;
}

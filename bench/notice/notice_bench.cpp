// SPDX-License-Identifier: MIT
// What one GUI notice costs the client: a logger line at warning level
// (shown, so it goes to the front end, the console and syslog) sent to a
// front end that answers every block at once. The front end is a thread of
// this process on a UNIX socket in a scratch directory; the CPU time
// reported is the calling thread's, so it is the library's share alone.
// Standard output and standard error go to /dev/null for the run.
//   taskset -c 3 build/bench/bench/notice/varnel_bench_notice
//     --benchmark_repetitions=15 --benchmark_report_aggregates_only=true
// (one command line). With --notices=N it sends N notices and exits, for
// counting system calls: strace -c -f varnel_bench_notice --notices=2000
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <varnel.h>

// Present from 1.1 on; the benchmark also builds against 1.0 to compare.
extern "C" void setlogquiet(int quiet) __attribute__((weak));

namespace {

class FrontEnd {
public:
	FrontEnd()
	{
		char dir[] = "/tmp/varnel-bench-XXXXXX";
		dir_ = ::mkdtemp(dir);
		path_ = dir_ + "/gui.sock";
		listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
		if (::bind(listen_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
		    ::listen(listen_, 1) != 0) {
			std::perror("front end");
			std::exit(1);
		}
		thread_ = std::thread([this] { serve(); });
	}
	~FrontEnd()
	{
		::shutdown(listen_, SHUT_RDWR);
		if (conn_ >= 0)
			::shutdown(conn_, SHUT_RDWR);
		thread_.join();
		::close(listen_);
		::unlink(path_.c_str());
		::rmdir(dir_.c_str());
	}
	const std::string &path() const { return path_; }

private:
	void serve()
	{
		conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
		if (conn_ < 0)
			return;
		char block[2048];
		size_t have = 0;
		for (ssize_t n; (n = ::recv(conn_, block + have, sizeof block - have, 0)) > 0;) {
			have += static_cast<size_t>(n);
			if (have < sizeof block)
				continue;
			have = 0;
			if (::send(conn_, "ok", 2, MSG_NOSIGNAL) != 2)
				break;
		}
		::close(conn_);
	}

	std::string dir_, path_;
	int listen_ = -1;
	std::atomic<int> conn_{-1};
	std::thread thread_;
};

// The console streams to /dev/null while notices are sent.
class Silence {
public:
	Silence()
	{
		std::fflush(nullptr);
		out_ = ::dup(STDOUT_FILENO);
		err_ = ::dup(STDERR_FILENO);
		int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
		::dup2(null, STDOUT_FILENO);
		::dup2(null, STDERR_FILENO);
		::close(null);
	}
	~Silence()
	{
		std::fflush(nullptr);
		::dup2(out_, STDOUT_FILENO);
		::dup2(err_, STDERR_FILENO);
		::close(out_);
		::close(err_);
	}

private:
	int out_, err_;
};

void set_quiet(bool quiet)
{
	if (setlogquiet)
		setlogquiet(quiet ? 1 : 0);
}

void BM_LoggerLineToFrontEnd(benchmark::State &state)
{
	const bool quiet = state.range(0) != 0;
	if (quiet && !setlogquiet) {
		state.SkipWithError("this library has no setlogquiet");
		return;
	}
	FrontEnd front_end;
	setSocketName(front_end.path().c_str());
	setInterfaceName("eth0");
	set_quiet(quiet);
	{
		Silence silence;
		if (initQtLoggerSocket() != 0) {
			state.SkipWithError("cannot connect to the front end");
			return;
		}
		unsigned i = 0;
		for (auto _ : state)
			logger(LOG_WARNING, "renewing lease of 192.0.2.%u", ++i & 0xff);
	}
	closeQtLoggerSocket();
	set_quiet(false);
	state.SetItemsProcessed(state.iterations());
}

// The spread of the repetitions, beside the mean, median and deviation.
void with_spread(benchmark::internal::Benchmark *b)
{
	b->ArgName("quiet")->Arg(0)->Arg(1);
	b->ComputeStatistics("min", [](const std::vector<double> &v) {
		return *std::min_element(v.begin(), v.end());
	});
	b->ComputeStatistics("max", [](const std::vector<double> &v) {
		return *std::max_element(v.begin(), v.end());
	});
}
BENCHMARK(BM_LoggerLineToFrontEnd)->Apply(with_spread);

// --notices=N [--quiet]: N notices and nothing else, for strace -c.
int send_notices(long count, bool quiet)
{
	FrontEnd front_end;
	setSocketName(front_end.path().c_str());
	setInterfaceName("eth0");
	set_quiet(quiet);
	Silence silence;
	if (initQtLoggerSocket() != 0)
		return 1;
	for (long i = 0; i < count; ++i)
		logger(LOG_WARNING, "renewing lease of 192.0.2.%ld", i & 0xff);
	closeQtLoggerSocket();
	return 0;
}

} // namespace

int main(int argc, char **argv)
{
	long notices = 0;
	bool quiet = false;
	for (int i = 1; i < argc; ++i) {
		if (std::strncmp(argv[i], "--notices=", 10) == 0)
			notices = std::atol(argv[i] + 10);
		else if (std::strcmp(argv[i], "--quiet") == 0)
			quiet = true;
	}
	if (notices > 0)
		return send_notices(notices, quiet);
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	return 0;
}

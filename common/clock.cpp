// SPDX-License-Identifier: MIT
// The real clock behind every wait of the library.
#include "common/clock.hpp"

#include "common/boot_clock.hpp"
#include "common/common.hpp"

#include <varnel.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <syslog.h>
#include <sys/time.h>

namespace varnel {
namespace {

// Implements Clock on the operating system's own clocks and waits, keeping no state, so one shared
// instance serves every caller.
class SystemClock final : public Clock {
public:
	int64_t now_ms() override
	{
		struct timeval tv {};
		if (clock_now(&tv) != 0)
			return -1;
		// Widened to 64 bits before multiplying; 12 s and 345678 us give 12345.
		return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
	}
	int64_t boot_ms() override { return boot_now_ms(); }
	int64_t wall_s() override
	{
		struct timeval tv {};
		if (::gettimeofday(&tv, nullptr) == -1) {
			logger(LOG_ERR, "gettimeofday: %s", std::strerror(errno));
			return -1;
		}
		return tv.tv_sec;
	}
	void pause_s(unsigned seconds) override
	{
		struct timespec ts = {static_cast<time_t>(seconds), 0};
		::nanosleep(&ts, nullptr);
	}
	int poll(struct pollfd *fds, nfds_t n_fds, int timeout_ms) override
	{
		// The leading :: reaches poll(2); a bare poll would call this method again without end.
		return ::poll(fds, n_fds, timeout_ms);
	}
};

} // namespace

Clock &system_clock()
{
	// Built on the first call, so start-up order does not matter.
	static SystemClock clock;
	return clock;
}

} // namespace varnel

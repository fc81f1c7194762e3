// SPDX-License-Identifier: MIT
// Boot-time clock and timer (see boot_clock.hpp). The clock choice is made
// once per process, like get_time's, so every reading of a run agrees.
#include "common/boot_clock.hpp"

#include "common/common.hpp"

#include <varnel.h>

#include <cerrno>
#include <cstring>
#include <sys/timerfd.h>
#include <syslog.h>
#include <unistd.h>

namespace varnel {

namespace {

int boot_clock_state = 0; // 0 not chosen yet, 1 boot time, 2 monotonic

clockid_t boot_clock()
{
	if (boot_clock_state == 0) {
		struct timespec ts;
		boot_clock_state = ::clock_gettime(CLOCK_BOOTTIME, &ts) == 0 ? 1 : 2;
	}
	return boot_clock_state == 1 ? CLOCK_BOOTTIME : CLOCK_MONOTONIC;
}

// An all-zero value would disarm a timer; the clock's first nanosecond means
// "now" just as well.
struct itimerspec timer_value(int64_t ms)
{
	struct itimerspec spec{};
	if (ms > 0) {
		spec.it_value.tv_sec = static_cast<time_t>(ms / 1000);
		spec.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
	} else {
		spec.it_value.tv_nsec = 1;
	}
	return spec;
}

bool set_timer(int fd, int flags, int64_t ms)
{
	const struct itimerspec spec = timer_value(ms);
	if (::timerfd_settime(fd, flags, &spec, nullptr) == -1) {
		logger(LOG_ERR, "timerfd_settime: %s", std::strerror(errno));
		return false;
	}
	return true;
}

} // namespace

int64_t boot_now_ms()
{
	struct timespec ts;
	if (::clock_gettime(boot_clock(), &ts) != 0) {
		logger(LOG_ERR, "clock_gettime: %s", std::strerror(errno));
		return -1;
	}
	return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int64_t boot_now()
{
	int64_t ms = boot_now_ms();
	return ms < 0 ? -1 : ms / 1000;
}

bool BootTimer::open(clockid_t preferred)
{
	for (clockid_t clock : {preferred, CLOCK_MONOTONIC}) {
		UniqueFd fd(::timerfd_create(clock, TFD_NONBLOCK | TFD_CLOEXEC));
		if (fd) {
			fd_ = std::move(fd);
			clock_ = clock;
			return true;
		}
		if (errno != EINVAL)
			break;
	}
	logger(LOG_ERR, "timerfd_create: %s", std::strerror(errno));
	return false;
}

bool BootTimer::arm_at_ms(int64_t deadline_ms)
{
	// A timer that fell back to another clock than boot_now's counts the
	// same distance from now on its own clock.
	if (clock_ != boot_clock()) {
		struct timespec now;
		int64_t boot_ms = boot_now_ms();
		if (boot_ms < 0 || ::clock_gettime(clock_, &now) != 0)
			return false;
		deadline_ms += static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 - boot_ms;
	}
	return set_timer(fd_.get(), TFD_TIMER_ABSTIME, deadline_ms);
}

bool BootTimer::arm_in_ms(int64_t delay_ms)
{
	return set_timer(fd_.get(), 0, delay_ms);
}

void BootTimer::disarm()
{
	struct itimerspec spec{};
	::timerfd_settime(fd_.get(), 0, &spec, nullptr);
}

bool BootTimer::fired()
{
	uint64_t expirations = 0;
	return ::read(fd_.get(), &expirations, sizeof expirations) == sizeof expirations &&
	       expirations > 0;
}

} // namespace varnel

// SPDX-License-Identifier: MIT
// A clock for tests that moves only when the code under test waits: a pause
// or a poll that finds nothing ready advances it by the time asked for, at
// once. A poll still looks at the descriptors (without blocking), so a
// signal or a queued packet is seen as it would be with the real clock.
// Its boot-time clock runs with it, plus the time the machine is told to
// have slept (suspend()).
#pragma once

#include "common/clock.hpp"

#include <poll.h>

namespace varnel_test {

class ManualClock final : public varnel::Clock {
public:
	int64_t now_ms() override { return now_ms_; }
	int64_t boot_ms() override { return now_ms_ + suspended_ms_; }
	// The wall clock runs with the boot clock from a fixed day.
	int64_t wall_s() override { return wall_base_s + boot_ms() / 1000; }
	// The machine sleeps for this long now (boot time moves, monotonic
	// time does not); with sleep_in_next_poll, during the next poll that
	// waits, which then returns as a resumed poll does, with nothing ready.
	void suspend(int64_t ms) { suspended_ms_ += ms; }
	void sleep_in_next_poll(int64_t ms) { pending_sleep_ms_ = ms; }
	// A poll that would wait past this point (monotonic ms) ends there,
	// with nothing ready: a test acts at that moment, between two passes.
	void stop_at(int64_t now_ms) { stop_at_ms_ = now_ms; }
	void pause_s(unsigned seconds) override
	{
		paused_s += seconds;
		now_ms_ += int64_t(seconds) * 1000;
	}
	int poll(struct pollfd *fds, nfds_t n_fds, int timeout_ms) override
	{
		++polls;
		const int ready = ::poll(fds, n_fds, 0);
		if (ready == 0 && timeout_ms != 0 && pending_sleep_ms_ > 0) {
			suspended_ms_ += pending_sleep_ms_;
			pending_sleep_ms_ = 0;
			return 0;
		}
		if (ready == 0 && timeout_ms != 0 && stop_at_ms_ > now_ms_ &&
		    (timeout_ms < 0 || now_ms_ + timeout_ms >= stop_at_ms_)) {
			now_ms_ = stop_at_ms_;
			stop_at_ms_ = 0;
			return 0;
		}
		if (ready == 0 && timeout_ms > 0)
			now_ms_ += timeout_ms;
		return ready;
	}

	static constexpr int64_t wall_base_s = 1'800'000'000;
	unsigned paused_s = 0; // the pauses asked for, in all
	int polls = 0;

private:
	int64_t now_ms_ = 1'000'000;
	int64_t suspended_ms_ = 0;
	int64_t pending_sleep_ms_ = 0;
	int64_t stop_at_ms_ = 0;
};

} // namespace varnel_test

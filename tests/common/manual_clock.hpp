// SPDX-License-Identifier: MIT
// A clock for tests that moves only when the code under test waits: a pause
// or a poll that finds nothing ready advances it by the time asked for, at
// once. A poll still looks at the descriptors (without blocking), so a
// signal or a queued packet is seen as it would be with the real clock.
// Its boot-time clock runs with it, plus the time the machine is told to
// have slept (suspend()). A peer played by the test can act at a time of
// this clock (at()) and look at what reached it before every poll
// (before_poll): a wait that spans such a time stops there, lets the peer
// act, and looks at the descriptors again.
#pragma once

#include "common/clock.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <poll.h>
#include <utility>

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
		const int64_t end_ms = now_ms_ + std::max(timeout_ms, 0);
		for (;;) {
			if (before_poll)
				before_poll();
			const int ready = ::poll(fds, n_fds, 0);
			if (ready != 0 || timeout_ms == 0)
				return ready;
			if (pending_sleep_ms_ > 0) {
				suspended_ms_ += pending_sleep_ms_;
				pending_sleep_ms_ = 0;
				return 0;
			}
			auto next = actions_.begin();
			const bool acts = next != actions_.end() &&
					  (timeout_ms < 0 || next->first <= end_ms);
			const bool stops = stop_at_ms_ > now_ms_ &&
					   (timeout_ms < 0 || end_ms >= stop_at_ms_);
			if (acts && (!stops || next->first < stop_at_ms_)) {
				now_ms_ = std::max(now_ms_, next->first);
				auto action = std::move(next->second);
				actions_.erase(next);
				action();
				continue;
			}
			if (stops) {
				now_ms_ = stop_at_ms_;
				stop_at_ms_ = 0;
				return 0;
			}
			if (timeout_ms > 0)
				now_ms_ = end_ms;
			return 0;
		}
	}
	// The peer acts at when_ms (in the first wait that reaches it).
	void at(int64_t when_ms, std::function<void()> action)
	{
		actions_.emplace(when_ms, std::move(action));
	}

	static constexpr int64_t wall_base_s = 1'800'000'000;
	unsigned paused_s = 0; // the pauses asked for, in all
	int polls = 0;
	std::function<void()> before_poll;

private:
	std::multimap<int64_t, std::function<void()>> actions_;
	int64_t now_ms_ = 1'000'000;
	int64_t suspended_ms_ = 0;
	int64_t pending_sleep_ms_ = 0;
	int64_t stop_at_ms_ = 0;
};

} // namespace varnel_test

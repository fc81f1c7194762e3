// SPDX-License-Identifier: MIT
// The clock the engine's timers run on: it counts the time a machine spends
// suspended (CLOCK_BOOTTIME), so a lease ages while the lid is closed and a
// timer that fell due during the sleep fires as soon as the machine wakes.
// The exported get_time and uptime keep the monotonic clock they document.
// On a kernel without a boot-time clock both fall back to the monotonic one.
#pragma once

#include <cstdint>
#include <ctime>

#include "common/unique_fd.hpp"

namespace varnel {

// Milliseconds and whole seconds of the boot-time clock, or -1 after a
// logged failure.
int64_t boot_now_ms();
int64_t boot_now();

// A timer on that clock as a descriptor for the poll set: readable once the
// deadline has passed, including a deadline that passed while suspended.
class BootTimer {
public:
	BootTimer() = default;

	// Creates the timer on the first of `preferred` and the monotonic clock
	// that the kernel accepts. Logs and returns false when neither works.
	bool open(clockid_t preferred = CLOCK_BOOTTIME);
	int fd() const { return fd_.get(); }
	bool valid() const { return fd_.valid(); }
	clockid_t clock() const { return clock_; }

	// Arms the timer for a point of boot_now_ms(); a deadline in the past
	// makes it readable at once.
	bool arm_at_ms(int64_t deadline_ms);
	// Arms it for this many milliseconds from now on its clock.
	bool arm_in_ms(int64_t delay_ms);
	void disarm();
	// True when the timer has fired since it was armed; clears readability.
	bool fired();

private:
	UniqueFd fd_;
	clockid_t clock_ = CLOCK_MONOTONIC;
};

} // namespace varnel

// SPDX-License-Identifier: MIT
// The boot-time clock and timer: the timer is readable exactly when its
// deadline has passed, disarming clears it, and a clock the kernel refuses
// for timers falls back to the monotonic one.
#include <gtest/gtest.h>

#include <ctime>
#include <poll.h>

#include "common/boot_clock.hpp"

using varnel::BootTimer;
using varnel::boot_now;
using varnel::boot_now_ms;

namespace {

bool readable(const BootTimer &timer, int wait_ms = 0)
{
	pollfd entry{timer.fd(), POLLIN, 0};
	return ::poll(&entry, 1, wait_ms) == 1 && (entry.revents & POLLIN);
}

} // namespace

TEST(BootClock, CountsAtLeastWhatTheMonotonicClockCounts)
{
	// Boot time is monotonic time plus time spent suspended.
	timespec mono{};
	ASSERT_EQ(clock_gettime(CLOCK_MONOTONIC, &mono), 0);
	int64_t boot_ms = boot_now_ms();
	ASSERT_GE(boot_ms, 0);
	EXPECT_GE(boot_ms, int64_t(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000);
	EXPECT_EQ(boot_now(), boot_now_ms() / 1000);
}

TEST(BootTimer, IsReadableOnlyOnceItsDeadlineHasPassed)
{
	BootTimer timer;
	ASSERT_TRUE(timer.open());
	EXPECT_EQ(timer.clock(), CLOCK_BOOTTIME);
	EXPECT_FALSE(readable(timer));

	const struct {
		int line;
		int64_t offset_ms; // from now
		bool fires_at_once;
	} cases[] = {
		{__LINE__, -3600 * 1000, true},
		{__LINE__, -1, true},
		{__LINE__, 3600 * 1000, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		ASSERT_TRUE(timer.arm_at_ms(boot_now_ms() + c.offset_ms));
		EXPECT_EQ(readable(timer), c.fires_at_once);
		EXPECT_EQ(timer.fired(), c.fires_at_once);
		// Reading the expiry clears it.
		EXPECT_FALSE(readable(timer));
	}
}

TEST(BootTimer, ADeadlineAtTheClocksStartStillFires)
{
	BootTimer timer;
	ASSERT_TRUE(timer.open());
	ASSERT_TRUE(timer.arm_at_ms(0));
	EXPECT_TRUE(readable(timer));
	ASSERT_TRUE(timer.arm_at_ms(-5));
	EXPECT_TRUE(timer.fired());
}

TEST(BootTimer, FiresWhenANearDeadlineComes)
{
	BootTimer timer;
	ASSERT_TRUE(timer.open());
	ASSERT_TRUE(timer.arm_at_ms(boot_now_ms() + 50));
	// Wait on the timer itself; the bound is only for failure.
	EXPECT_TRUE(readable(timer, 10000));
	EXPECT_TRUE(timer.fired());
}

TEST(BootTimer, ARelativeDeadlineCountsFromNow)
{
	BootTimer timer;
	ASSERT_TRUE(timer.open());
	const struct {
		int line;
		int64_t delay_ms;
		bool fires_at_once;
	} cases[] = {
		// Nothing left: due now (a zero value would disarm instead).
		{__LINE__, 0, true},
		{__LINE__, -1000, true},
		{__LINE__, 3600 * 1000, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		ASSERT_TRUE(timer.arm_in_ms(c.delay_ms));
		EXPECT_EQ(readable(timer), c.fires_at_once);
		timer.disarm();
	}
	ASSERT_TRUE(timer.arm_in_ms(50));
	EXPECT_TRUE(readable(timer, 10000));
}

TEST(BootTimer, DisarmingForgetsADeadline)
{
	BootTimer timer;
	ASSERT_TRUE(timer.open());
	ASSERT_TRUE(timer.arm_at_ms(boot_now_ms() + 3600 * 1000));
	timer.disarm();
	ASSERT_TRUE(timer.arm_at_ms(boot_now_ms() - 1));
	timer.disarm();
	EXPECT_FALSE(readable(timer));
	EXPECT_FALSE(timer.fired());
}

TEST(BootTimer, FallsBackToTheMonotonicClockAndKeepsBootTimeDeadlines)
{
	BootTimer timer;
	// The kernel refuses timers on a process's CPU clock.
	ASSERT_TRUE(timer.open(CLOCK_PROCESS_CPUTIME_ID));
	EXPECT_EQ(timer.clock(), CLOCK_MONOTONIC);
	ASSERT_TRUE(timer.arm_at_ms(boot_now_ms() + 3600 * 1000));
	EXPECT_FALSE(readable(timer));
	ASSERT_TRUE(timer.arm_at_ms(boot_now_ms() - 1));
	EXPECT_TRUE(readable(timer));
}

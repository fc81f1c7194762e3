// SPDX-License-Identifier: MIT
// The noise on resends and renewals: the range each draw stays in, the
// seeded generator as its only source, and a spread that actually spreads
// (a fleet seeded alike per device but with different seeds must not land
// in one slot).
#include "client/client.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

using namespace varnel::client;

namespace {

TEST(Jitter, ResendDelayStaysWithinOneSecondOfItsStep)
{
	struct Case {
		int line;
		int base_ms;
		int min_ms;
		int max_ms;
	} cases[] = {
		{__LINE__, 3000, 2000, 4000},
		{__LINE__, 60000, 59000, 61000},
		// Never a negative poll time, which would wait forever.
		{__LINE__, 500, 0, 1500},
		{__LINE__, 0, 0, 1000},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		::srandom(7);
		int lowest = c.max_ms, highest = c.min_ms;
		for (int i = 0; i < 20000; ++i) {
			int got = jittered_ms(c.base_ms);
			ASSERT_GE(got, c.min_ms);
			ASSERT_LE(got, c.max_ms);
			lowest = std::min(lowest, got);
			highest = std::max(highest, got);
		}
		// Both ends of the window are reached, not a narrow band of it.
		EXPECT_LT(lowest, c.min_ms + 50);
		EXPECT_GT(highest, c.max_ms - 50);
	}
}

TEST(Jitter, ResendDelaysOfAFleetFillTheWholeWindow)
{
	// One draw per device, each device seeded differently: no 100 ms of
	// the two-second window may hold more than a small share of them.
	constexpr int devices = 1000;
	std::vector<int> per_bin(20, 0);
	for (int d = 0; d < devices; ++d) {
		::srandom(static_cast<unsigned>(1000 + d));
		per_bin[static_cast<size_t>(std::min(19, (jittered_ms(3000) - 2000) / 100))]++;
	}
	for (size_t b = 0; b < per_bin.size(); ++b) {
		SCOPED_TRACE(b);
		EXPECT_LT(per_bin[b], devices / 10);
	}
}

TEST(Jitter, SameSeedSameSchedule)
{
	::srandom(42);
	std::vector<int> first{jittered_ms(3000), jittered_ms(6000), jittered_ms(9000)};
	::srandom(42);
	std::vector<int> again{jittered_ms(3000), jittered_ms(6000), jittered_ms(9000)};
	EXPECT_EQ(first, again);
}

TEST(Jitter, TimerComesUpToATwentiethEarlyNeverLate)
{
	struct Case {
		int line;
		uint32_t t1_s;
		int32_t min_s;
		size_t distinct_at_least; // over the draws below
	} cases[] = {
		// Under 20 s a twentieth is less than the timer's one-second step.
		{__LINE__, 0, 0, 1},
		{__LINE__, 19, 19, 1},
		{__LINE__, 20, 19, 2},
		{__LINE__, 1800, 1710, 80},
		{__LINE__, 43200, 41040, 1000},
		// The largest finite renewal time still fits the signed timer.
		{__LINE__, 0x7ffffffe, 0x7ffffffe - 0x7ffffffe / 20, 1000},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.line);
		::srandom(3);
		std::set<int32_t> seen;
		for (int i = 0; i < 5000; ++i) {
			int32_t got = static_cast<int32_t>(fuzzed_early_s(c.t1_s));
			ASSERT_GE(got, c.min_s);
			ASSERT_LE(got, static_cast<int32_t>(c.t1_s));
			seen.insert(got);
		}
		EXPECT_GE(seen.size(), c.distinct_at_least);
	}
}

} // namespace

// SPDX-License-Identifier: MIT
// Resend and renewal noise; see jitter.hpp.
#include "client/jitter.hpp"

#include <cstdlib>

namespace varnel::client {

namespace {

constexpr int spread_ms = 1000;
// A timer fires up to 1/20 of its interval early.
constexpr uint32_t early_fuzz_divisor = 20;

} // namespace

int jittered_ms(int base_ms)
{
	const int noise_ms = static_cast<int>(::random() % (2 * spread_ms + 1)) - spread_ms;
	const int delay_ms = base_ms + noise_ms;
	return delay_ms < 0 ? 0 : delay_ms;
}

uint32_t fuzzed_early_s(uint32_t interval_s)
{
	const uint32_t span_s = interval_s / early_fuzz_divisor;
	// random() is at most 2^31 - 1, so the span is drawn from in 64 bits.
	const auto early_s =
		static_cast<uint32_t>(static_cast<uint64_t>(::random()) % (uint64_t{span_s} + 1));
	return interval_s - early_s;
}

} // namespace varnel::client

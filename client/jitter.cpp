// Resend and renewal noise; see jitter.hpp.
#include "client/jitter.hpp"

#include <cstdlib>
#include <ctime>

namespace varnel::client {

namespace {

constexpr int spread_ms = 1000;
// The renewal goes out up to 1/20 of T1 early.
constexpr uint32_t renewal_fuzz_divisor = 20;

} // namespace

int jittered_ms(int base_ms)
{
	int noise_ms = static_cast<int>(::random() % (2 * spread_ms + 1)) - spread_ms;
	int delay_ms = base_ms + noise_ms;
	return delay_ms < 0 ? 0 : delay_ms;
}

int64_t monotonic_ms()
{
	struct timespec now;
	::clock_gettime(CLOCK_MONOTONIC, &now);
	return int64_t{now.tv_sec} * 1000 + now.tv_nsec / 1000000;
}

int32_t fuzzed_renewal_s(uint32_t t1_s)
{
	uint32_t span_s = t1_s / renewal_fuzz_divisor;
	// random() is at most 2^31 - 1, so the span is drawn from in 64 bits.
	auto early_s = static_cast<uint32_t>(static_cast<uint64_t>(::random()) % (uint64_t{span_s} + 1));
	return static_cast<int32_t>(t1_s - early_s);
}

} // namespace varnel::client

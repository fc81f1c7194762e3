// Randomised timing for a fleet that starts together: resend delays and the
// renewal timer get a little noise from the process's random generator, so
// clients that were powered on in the same second do not hit the server in
// the same 100 ms every time.
#pragma once

#include <cstdint>

namespace varnel::client {

// base_ms plus a uniform value in -1000..+1000 ms, never below 0. Drawn
// from random(), like transaction ids, so a host that seeds it gets a
// different schedule on every device.
int jittered_ms(int base_ms);

// Milliseconds of the monotonic clock, for resend deadlines: the engine's
// whole-second timers would line every client's resend up on the same tick.
int64_t monotonic_ms();

// The renewal timer for a renewal time of t1_s seconds: up to a twentieth
// earlier, never later. The lease record keeps the server's time.
int32_t fuzzed_renewal_s(uint32_t t1_s);

} // namespace varnel::client

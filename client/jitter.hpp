// SPDX-License-Identifier: MIT
// Randomised timing for a fleet that starts together: resend delays and the
// renewal and rebind timers get a little noise from the process's random
// generator, so clients that were powered on in the same second do not hit
// the server in the same 100 ms every time.
#pragma once

#include <cstdint>

namespace varnel::client {

// base_ms plus a uniform value in -1000..+1000 ms, never below 0. Drawn
// from random(), like transaction ids, so a host that seeds it gets a
// different schedule on every device.
int jittered_ms(int base_ms);

// A timer of interval_s seconds made up to a twentieth shorter, never
// longer; drawn from random() too. The lease record keeps the server's time.
uint32_t fuzzed_early_s(uint32_t interval_s);

} // namespace varnel::client

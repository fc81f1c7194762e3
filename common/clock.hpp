// SPDX-License-Identifier: MIT
// Where the library's waits take their time from. Code that waits (the run
// loop, the reply pauses, the ARP check, a failed read) asks a Clock for the
// time, for a pause and for poll, so a test can hand it a clock that moves
// only when told and drive a 3 s pause in no wall time. system_clock() is
// the real one: the monotonic and boot-time clocks, nanosleep and poll.
#pragma once

#include <cstdint>
#include <poll.h>

namespace varnel {

class Clock {
public:
	// Milliseconds of a monotonic clock; now_ms() / 1000 is uptime().
	virtual int64_t now_ms() = 0;
	// Milliseconds of the clock that also counts time spent suspended.
	// The engine's timer and a lease's age run on it, so a machine that
	// sleeps past T1 or the lease end acts on it when it wakes. A clock
	// that cannot tell counts like now_ms().
	virtual int64_t boot_ms() { return now_ms(); }
	// Seconds since the epoch, the clock a stored lease's start is on;
	// -1 after a logged failure.
	virtual int64_t wall_s() = 0;
	// Sleeps; a signal cuts the pause short (no SA_RESTART).
	virtual void pause_s(unsigned seconds) = 0;
	// poll(2): waits for the descriptors or for timeout_ms (-1: no limit).
	virtual int poll(struct pollfd *fds, nfds_t n_fds, int timeout_ms) = 0;

protected:
	~Clock() = default;
};

Clock &system_clock();

} // namespace varnel

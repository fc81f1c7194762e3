// SPDX-License-Identifier: MIT
// Internal interface of GUI reporting: the notice channel as one more
// source of events in the run's poll set, and the settings tests reach.
// Nothing here is exported.
//
// While a run is in progress (a RunChannel exists) the library's notices go
// into a bounded queue and leave from the run's own loop: before each poll
// the run asks prepare_poll() for the channel's entry and the wait's
// limit, after it hands the entry to after_poll(). Nothing in the run ever
// blocks on the front end. Outside a run, a host's own calls (sendToQt,
// logToQt, a logger line) send and wait for the acknowledgement in place.
#pragma once

#include "common/clock.hpp"

#include <cstdint>
#include <poll.h>

namespace varnel::logwriter {

// How long the front end may take to read a block and acknowledge it,
// counted from the moment the block is due to go (30 s). Past it the
// channel is shut down.
extern int ack_timeout_ms;
// Bytes of notice lines the queue holds; a notice that does not fit is
// dropped and counted.
inline constexpr size_t queue_bytes = 16384;
// How long the end of a run waits for the front end to take what is still
// queued.
inline constexpr int end_of_run_ms = 1000;

// The queued mode for the life of one run, on the run's clock. The end of
// the outermost one hands what is left to the front end for at most
// end_of_run_ms, less when a signal comes.
class RunChannel {
public:
	explicit RunChannel(Clock &clock);
	~RunChannel();
	RunChannel(const RunChannel &) = delete;
	RunChannel &operator=(const RunChannel &) = delete;

private:
	Clock *outer_;
};

// Before a poll of the run: fills the channel's entry (descriptor -1 while
// there is nothing to send or to wait for) and returns timeout_ms (-1: none)
// cut to the channel's stall bound.
int prepare_poll(struct pollfd &entry, int timeout_ms);
// Milliseconds until the block in flight reaches the stall bound, or -1
// when nothing is in flight: the run's wait ends no later.
int64_t ms_until_stall();
// After that poll, with its result: acts on the entry's events and on a
// stall past the bound. True when the entry was ready, so the caller takes
// one off the poll's count. errno is kept.
bool after_poll(struct pollfd &entry, int ready);

// The background fork: the child carries the queue on; the foreground
// process lets go of it without sending (child false).
void after_background_fork(bool child);

} // namespace varnel::logwriter

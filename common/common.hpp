// SPDX-License-Identifier: MIT
// Internal helpers of the support module that other modules share: the
// process clock in 64-bit time (the exported get_time serves hosts of either
// time width on top of it), the level names of the logger, and the
// link-local test the engine, the builder and the ARP check share.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <sys/time.h>

namespace varnel {

// Reads the clock that get_time uses (monotonic when the system has one),
// in the library's own 64-bit struct timeval. Logs "clock_gettime: %s" and
// returns -1 on failure, leaving tv untouched; 0 otherwise.
int clock_now(struct timeval *tv);

// Whole seconds of that clock, or -1 after a logged failure. Same value as
// the exported uptime(), without the 32-bit narrowing.
int64_t monotonic_now();

// Name of the first prioritynames entry with this value, or nullptr.
const char *leveltolog(int level);

// A line for the console alone, formatted as the logger's console lines and
// under the same threshold, that neither the GUI nor syslog hears: progress
// the front end already learns from its own notices.
void console_line(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// 169.254.0.0/16, for an address in network order.
inline bool is_link_local(uint32_t address)
{
	return (ntohl(address) & 0xffff0000u) == 0xa9fe0000u;
}

} // namespace varnel

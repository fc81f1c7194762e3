// SPDX-License-Identifier: MIT
// Internal helpers of the support module that other modules share: the
// process clock in 64-bit time (the exported get_time serves hosts of either
// time width on top of it), the level names of the logger, the escape of
// logged text, and the link-local test the engine, the builder and the ARP
// check share.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <string_view>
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

// The host's setlogquiet() choice: true when the notice channel keeps its
// own echo lines (standard output and the per-notice syslog trace) to
// itself.
bool log_quiet();

// syslog(3) unless nothing listens on the system log socket. The C library
// connects on the first entry and keeps the connection, but while no
// daemon listens it tries again for every entry (a socket, a failed connect
// and a close); so the library looks for a listener itself, at most once a
// second while it logs, and skips the entries while there is none.
void system_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Looks for the listener again on the next entry (a test that has just
// bound its own /dev/log).
void recheck_system_log();

// A line for the console alone, formatted as the logger's console lines and
// under the same threshold, that neither the GUI nor syslog hears: progress
// the front end already learns from its own notices.
void console_line(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Copies `text` to `out` with every byte that could act on whoever reads a
// log line written as \xHH: bytes below 0x20 and 0x7f, the C1 controls
// U+0080..U+009F (UTF-8 c2 80 to c2 9f), U+2028 and U+2029, and each byte
// that is not part of well-formed UTF-8. Other UTF-8 passes unchanged. With
// `keep_final_newline` a newline that ends the text stays as it is. `out`
// needs 4 * text.size() + 1 bytes; it is terminated, and the result is its
// length.
size_t escape_text(std::string_view text, bool keep_final_newline, char *out);

// How much of `text` fits in `max` bytes without a cut through a character:
// all of it when it is no longer, else `max`, moved back to the start of a
// UTF-8 sequence or a \xHH escape that would lose its end. `text` should
// hold the three bytes past `max` where it has them, which is what tells.
size_t whole_prefix(std::string_view text, size_t max);

// 169.254.0.0/16, for an address in network order.
inline bool is_link_local(uint32_t address)
{
	return (ntohl(address) & 0xffff0000u) == 0xa9fe0000u;
}

} // namespace varnel

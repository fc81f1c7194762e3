/* SPDX-License-Identifier: MIT */
/* Built without _TIME_BITS=64: on i386 struct timeval here is two 32-bit
 * words and the header binds get_time to the 32-bit-time entry. */
#include <varnel.h>

#include "time_probe.h"

#include <string.h>

struct varnel_time_probe varnel_probe_get_time_without_time64(void)
{
	struct {
		struct timeval tv;
		unsigned int guard;
	} record;
	struct varnel_time_probe probe;

	memset(&record, 0, sizeof record);
	record.guard = 0x5a5a5a5au;
	probe.result = get_time(&record.tv);
	probe.timeval_size = (unsigned long)sizeof(struct timeval);
	probe.sec = record.tv.tv_sec;
	probe.usec = record.tv.tv_usec;
	probe.guard = record.guard;
	return probe;
}

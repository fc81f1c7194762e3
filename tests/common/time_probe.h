/* SPDX-License-Identifier: MIT */
/* Calls get_time from a translation unit built without 64-bit time, the way
 * an older i386 host is built, and reports what it saw. */
#ifndef VARNEL_TEST_TIME_PROBE_H
#define VARNEL_TEST_TIME_PROBE_H

#ifdef __cplusplus
extern "C" {
#endif

struct varnel_time_probe {
	int result;
	unsigned long timeval_size; /* sizeof(struct timeval) in that unit */
	long long sec;
	long long usec;
	unsigned int guard; /* the word after the record, should stay 0x5a5a5a5a */
};

struct varnel_time_probe varnel_probe_get_time_without_time64(void);

#ifdef __cplusplus
}
#endif

#endif

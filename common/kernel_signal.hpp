// SPDX-License-Identifier: MIT
// Dispositions as the kernel keeps them (rt_sigaction), for the two places
// that must not go through the C library's sigaction: putting a host's
// disposition back exactly (the C library would add its own restorer flag
// to one that had none), and resetting dispositions in a child that shares
// the host's memory (where a host's or a sanitizer's wrapper of sigaction
// would write that memory). The record is the same on i386 and x86_64.
#pragma once

#include <cstdint>
#include <sys/syscall.h>
#include <unistd.h>

namespace varnel {

struct KernelAction {
	void (*handler)(int);
	unsigned long flags;
	void (*restorer)();
	uint64_t mask;
};

inline int kernel_sigaction(int sig, const KernelAction *action, KernelAction *old)
{
	return static_cast<int>(::syscall(SYS_rt_sigaction, sig, action, old, sizeof(uint64_t)));
}

} // namespace varnel

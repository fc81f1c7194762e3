// SPDX-License-Identifier: MIT
// What a run leaves its host: the host's signal state put back, and a record
// of how the run ended. Both are taken at the start of dhcp_run and settled
// when it returns, whichever way it returns, so a host sees its own
// dispositions and mask again and can ask dhcp_end_reason() why.
#pragma once

#include "common/kernel_signal.hpp"

#include <csignal>

namespace varnel::client {

// The dispositions of SIGHUP, SIGALRM, SIGTERM and SIGINT and the calling
// thread's mask when the run began (signal.cpp). The destructor puts them
// back exactly and, unless a stop signal ended the run, sends a SIGTERM,
// SIGINT or SIGHUP that arrived after the loop's last look at the signal
// pipe to the process again, for the host's own disposition to act on. It
// reads the published ending, so it must be settled after RunEnding.
class HostSignals {
public:
	HostSignals();
	~HostSignals();
	HostSignals(const HostSignals &) = delete;
	HostSignals &operator=(const HostSignals &) = delete;

private:
	KernelAction actions_[4];
	sigset_t mask_;
};

// How the run under way ends, one of the DHCP_END_ values (run_end.cpp).
// A pass of the loop that ends the run notes why where it decides so; the
// loop notes DHCP_END_FAILED before each pass, so a reason noted by a pass
// that went on is never reported.
void note_end(int reason);
// The reason for a stop signal, DHCP_END_FAILED for any other.
int end_for_signal(int sig);

// Publishes the noted reason when the run returns: dhcp_end_reason() reads
// the last run's ending, never one half decided. Until setup is done the
// reason is DHCP_END_SETUP_FAILED.
class RunEnding {
public:
	RunEnding();
	~RunEnding();
	RunEnding(const RunEnding &) = delete;
	RunEnding &operator=(const RunEnding &) = delete;
};

} // namespace varnel::client

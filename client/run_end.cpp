// SPDX-License-Identifier: MIT
// How the last run ended, for a host that must tell a stop it asked for from
// a failure: dhcp_run returns -1 for both. The reason of the run under way
// is private to it; a host reads only the one published when the last run
// returned, from whichever thread it likes.
#include "client/guest.hpp"

#include <varnel.h>

#include <atomic>
#include <csignal>

namespace {

int run_reason = DHCP_END_SETUP_FAILED;
std::atomic<int> last_reason{DHCP_END_NONE};

} // namespace

namespace varnel::client {

void note_end(int reason)
{
	run_reason = reason;
}

int end_for_signal(int sig)
{
	switch (sig) {
	case SIGTERM:
		return DHCP_END_SIGTERM;
	case SIGINT:
		return DHCP_END_SIGINT;
	case SIGHUP:
		return DHCP_END_SIGHUP;
	default:
		return DHCP_END_FAILED;
	}
}

RunEnding::RunEnding()
{
	run_reason = DHCP_END_SETUP_FAILED;
}

RunEnding::~RunEnding()
{
	last_reason.store(run_reason);
}

} // namespace varnel::client

extern "C" VARNEL_API int dhcp_end_reason(void)
{
	return last_reason.load();
}

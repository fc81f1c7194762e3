// SPDX-License-Identifier: MIT
// The signal pipe. The handler only records a signal, in a five-slot queue
// and as four bytes on a self-pipe; the run loop polls the pipe with its
// sockets and acts on the signal in ordinary code.
//
// The library is a guest in its host's process: it takes over the four
// signals it handles for the length of a run and nothing else. signal_setup
// notes the dispositions it replaces and the calling thread's mask (which it
// opens for the four, so a host that blocks them everywhere still stops its
// run with them), signal_reset puts both back, and a run puts back what the
// host had when dhcp_run was called however the run ends (HostSignals). The
// library never touches SIGCHLD: it waits for each program it starts by pid.
//
// The handler's own failures (a full queue, a failed pipe write) cannot be
// logged where they happen: logger() formats, allocates and talks to the
// GUI, none of which is safe inside a handler. The handler counts them in
// lock-free atomics, with the errno of the last failed write, and the next
// signal_read logs them in ordinary context, before it returns a signal.
#include "client/guest.hpp"
#include "common/kernel_signal.hpp"

#include <varnel.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int queue_slots = 5;
constexpr int handle_sigs[] = {SIGHUP, SIGALRM, SIGTERM, SIGINT};
constexpr size_t n_handle_sigs = sizeof handle_sigs / sizeof handle_sigs[0];

// Read end first, then the write end.
int signal_pipe[2] = {-1, -1};
// Filled from the front; 0 marks an empty slot and ends the queue.
volatile sig_atomic_t signals[queue_slots];
static_assert(sizeof(sig_atomic_t) == sizeof(int32_t), "a queue slot holds a signed 32-bit value");

std::atomic<int> overruns{0};
std::atomic<int> send_failures{0};
std::atomic<int> send_errno{0};
static_assert(std::atomic<int>::is_always_lock_free, "the handler may only use lock-free atomics");

void signal_handler(int sig)
{
	int saved_errno = errno;

	int slot = 0;
	while (slot < queue_slots && signals[slot] != 0)
		++slot;
	if (slot < queue_slots)
		signals[slot] = sig;
	else
		overruns.fetch_add(1, std::memory_order_relaxed);

	// The pipe gets every signal, queued or not: it is what wakes the loop.
	int32_t value = sig;
	if (::write(signal_pipe[1], &value, sizeof value) == -1) {
		send_errno.store(errno, std::memory_order_relaxed);
		send_failures.fetch_add(1, std::memory_order_relaxed);
	}

	errno = saved_errno;
}

// The handler's failures, logged now that we are outside it.
void report_handler_failures()
{
	for (int n = overruns.exchange(0); n > 0; --n)
		logger(LOG_ERR, "signal buffer overrun");
	int failures = send_failures.exchange(0);
	if (failures > 0) {
		const char *reason = std::strerror(send_errno.load(std::memory_order_relaxed));
		for (; failures > 0; --failures)
			logger(LOG_ERR, "Could not send signal: %s", reason);
	}
}

int install(void (*action)(int))
{
	struct sigaction sa{};
	sa.sa_handler = action;
	sigemptyset(&sa.sa_mask);
	// No SA_RESTART: the wait loops rely on poll, read and nanosleep
	// returning EINTR when a signal arrives.
	sa.sa_flags = 0;
	for (int sig : handle_sigs) {
		if (::sigaction(sig, &sa, nullptr) == -1) {
			logger(LOG_ERR, "sigaction: %s", std::strerror(errno));
			return -1;
		}
	}
	return 0;
}

sigset_t handled_set()
{
	sigset_t set;
	sigemptyset(&set);
	for (int sig : handle_sigs)
		sigaddset(&set, sig);
	return set;
}

// Notes the dispositions of the handled signals and the calling thread's
// mask, as the kernel holds them, so that they go back exactly.
void take_note(varnel::KernelAction (&actions)[n_handle_sigs], sigset_t *mask)
{
	for (size_t i = 0; i < n_handle_sigs; ++i)
		varnel::kernel_sigaction(handle_sigs[i], nullptr, &actions[i]);
	::pthread_sigmask(SIG_BLOCK, nullptr, mask);
}

// Handler, flags and handler mask exactly as noted, the handled signals
// held off on this thread meanwhile; then the noted mask.
int put_back(const varnel::KernelAction (&actions)[n_handle_sigs], const sigset_t *mask)
{
	const sigset_t handled = handled_set();
	::pthread_sigmask(SIG_BLOCK, &handled, nullptr);
	int result = 0;
	for (size_t i = 0; i < n_handle_sigs; ++i) {
		if (varnel::kernel_sigaction(handle_sigs[i], &actions[i], nullptr) == -1 && result == 0) {
			logger(LOG_ERR, "sigaction: %s", std::strerror(errno));
			result = -1;
		}
	}
	if (mask)
		::pthread_sigmask(SIG_SETMASK, mask, nullptr);
	return result;
}

// What signal_setup found, until signal_reset or the end of a run puts it
// back.
varnel::KernelAction setup_actions[n_handle_sigs];
sigset_t setup_mask;
bool setup_noted = false;

} // namespace

namespace varnel::client {

HostSignals::HostSignals()
{
	static_assert(sizeof actions_ / sizeof actions_[0] == n_handle_sigs);
	take_note(actions_, &mask_);
}

HostSignals::~HostSignals()
{
	put_back(actions_, nullptr);
	setup_noted = false;

	// A stop request that came after the loop took its last signal (while
	// the configuration was being removed) was meant for the process: it
	// goes to the host's own disposition now, rather than into a pipe
	// nobody reads any more. Not after a run that a stop signal ended: the
	// ones behind it repeat that stop (a host repeats it while a stalled
	// front end holds the run's last notices), and the host knows of it
	// from dhcp_end_reason. A late SIGALRM asked to renew a lease that is
	// gone, and is dropped.
	const int reason = dhcp_end_reason();
	const bool stopped = reason == DHCP_END_SIGTERM || reason == DHCP_END_SIGINT ||
			     reason == DHCP_END_SIGHUP;
	bool again[NSIG] = {};
	for (auto &slot : signals) {
		const int sig = slot;
		slot = 0;
		if (!stopped && (sig == SIGTERM || sig == SIGINT || sig == SIGHUP))
			again[sig] = true;
	}
	for (int sig = 1; sig < NSIG; ++sig)
		if (again[sig])
			::kill(::getpid(), sig);
	::pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
}

} // namespace varnel::client

extern "C" {

VARNEL_API int signal_init(void)
{
	int fds[2];
	if (::pipe(fds) == -1) {
		logger(LOG_ERR, "pipe: %s", std::strerror(errno));
		return -1;
	}
	close_on_exec(fds[0]);
	close_on_exec(fds[1]);

	// A second run in the same process gets a fresh pipe; the old one is
	// closed instead of leaking two descriptors per run. The handled
	// signals are held off while the handler's write end changes.
	const sigset_t handled = handled_set();
	sigset_t saved;
	::pthread_sigmask(SIG_BLOCK, &handled, &saved);
	int old_read = signal_pipe[0];
	int old_write = signal_pipe[1];
	signal_pipe[0] = fds[0];
	signal_pipe[1] = fds[1];
	for (auto &slot : signals)
		slot = 0;
	::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
	if (old_read >= 0)
		::close(old_read);
	if (old_write >= 0)
		::close(old_write);
	return 0;
}

VARNEL_API int signal_setup(void)
{
	// Noted once: a second call must not take our own handler for the
	// host's.
	if (!setup_noted) {
		take_note(setup_actions, &setup_mask);
		setup_noted = true;
	}
	if (install(signal_handler) == -1)
		return -1;
	// The run's thread takes the signals even when the host blocks them
	// everywhere (as it should in its other threads).
	const sigset_t handled = handled_set();
	::pthread_sigmask(SIG_UNBLOCK, &handled, nullptr);
	return 0;
}

VARNEL_API int signal_reset(void)
{
	// Without a signal_setup to undo, the default actions, as always.
	if (!setup_noted)
		return install(SIG_DFL);
	setup_noted = false;
	return put_back(setup_actions, &setup_mask);
}

VARNEL_API int signal_fd(void)
{
	return signal_pipe[0];
}

VARNEL_API int signal_read(struct pollfd *fd)
{
	report_handler_failures();

	int sig = -1;
	if (signals[0] != 0) {
		sig = signals[0];
		// Move the queue up, stopping after the first empty slot.
		for (int i = 0; i < queue_slots - 1; ++i) {
			signals[i] = signals[i + 1];
			if (signals[i] == 0)
				break;
		}
		signals[queue_slots - 1] = 0;
	}

	// The read end blocks, so it is read only when poll said it is ready.
	if (fd && (fd->revents & POLLIN)) {
		unsigned char buffer[16] = {};
		ssize_t got = ::read(signal_pipe[0], buffer, sizeof buffer);
		if (got >= static_cast<ssize_t>(sizeof(int32_t))) {
			int32_t value;
			std::memcpy(&value, buffer, sizeof value);
			sig = value;
		}
		if (got == static_cast<ssize_t>(sizeof(int32_t)))
			fd->revents = 0;
	}
	return sig;
}

VARNEL_API int signal_exists(const struct pollfd *fd)
{
	if (signals[0] != 0)
		return 0;
	if (fd && (fd->revents & POLLIN))
		return 0;
	return -1;
}

} // extern "C"

// SPDX-License-Identifier: MIT
// The signal pipe with real signals sent to this process: the queue, the
// pipe's copy of each signal, the overrun, the handler's failure reports.
#include <varnel.h>

#include "tests/common/capture.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using varnel_test::StdCapture;

namespace {

void host_handler(int) {}
void host_siginfo_handler(int, siginfo_t *, void *) {}

bool same_set(const sigset_t &a, const sigset_t &b)
{
	for (int sig = 1; sig < NSIG; ++sig)
		if (sigismember(&a, sig) != sigismember(&b, sig))
			return false;
	return true;
}

bool same_action(const struct sigaction &a, const struct sigaction &b)
{
	return a.sa_handler == b.sa_handler && a.sa_flags == b.sa_flags && same_set(a.sa_mask, b.sa_mask);
}

class SignalPipe : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(signal_init(), 0);
		ASSERT_EQ(signal_setup(), 0);
	}
	void TearDown() override
	{
		signal_reset();
		drain();
	}
	// Empties the queue and the pipe between tests.
	void drain()
	{
		while (signal_read(nullptr) != -1) {
		}
		for (;;) {
			pollfd p = poll_pipe();
			if (!(p.revents & POLLIN))
				break;
			char buffer[64];
			if (::read(signal_fd(), buffer, sizeof buffer) <= 0)
				break;
		}
	}
	// What the run loop does before each signal_read: a fresh poll.
	static pollfd poll_pipe()
	{
		pollfd p{signal_fd(), POLLIN, 0};
		if (::poll(&p, 1, 0) < 0)
			p.revents = 0;
		return p;
	}
	static int pipe_bytes()
	{
		int n = -1;
		::ioctl(signal_fd(), FIONREAD, &n);
		return n;
	}
};

TEST_F(SignalPipe, TwoSignalsComeOutInOrder)
{
	::raise(SIGHUP);
	::raise(SIGTERM);
	EXPECT_EQ(pipe_bytes(), 8);

	// First: taken from the queue, then read again as the first 4 of the 8
	// bytes in the pipe.
	pollfd p = poll_pipe();
	ASSERT_TRUE(p.revents & POLLIN);
	EXPECT_EQ(signal_read(&p), SIGHUP);
	EXPECT_TRUE(p.revents & POLLIN) << "8 bytes read: the entry is left as it was";
	EXPECT_EQ(pipe_bytes(), 0);

	// Second: the pipe is empty now, so only the queue has it.
	p = poll_pipe();
	EXPECT_FALSE(p.revents & POLLIN);
	EXPECT_EQ(signal_read(&p), SIGTERM);

	p = poll_pipe();
	EXPECT_EQ(signal_read(&p), -1);
	EXPECT_EQ(signal_exists(&p), -1);
}

TEST_F(SignalPipe, ExactlyOneSignalInThePipeClearsTheEntry)
{
	::raise(SIGALRM);
	pollfd p = poll_pipe();
	ASSERT_TRUE(p.revents & POLLIN);
	EXPECT_EQ(signal_read(&p), SIGALRM);
	EXPECT_EQ(p.revents, 0);
	EXPECT_EQ(pipe_bytes(), 0);
}

TEST_F(SignalPipe, NullEntryOnlyTouchesTheQueue)
{
	EXPECT_EQ(signal_exists(nullptr), -1);
	::raise(SIGINT);
	EXPECT_EQ(signal_exists(nullptr), 0);
	EXPECT_EQ(signal_read(nullptr), SIGINT);
	EXPECT_EQ(pipe_bytes(), 4) << "the pipe's copy stays for the next poll";
	EXPECT_EQ(signal_exists(nullptr), -1);

	// That copy is what a later call with a ready entry returns.
	pollfd p = poll_pipe();
	EXPECT_EQ(signal_exists(&p), 0);
	EXPECT_EQ(pipe_bytes(), 4) << "signal_exists changes nothing";
	EXPECT_EQ(signal_read(&p), SIGINT);
	EXPECT_EQ(pipe_bytes(), 0);
}

TEST_F(SignalPipe, SixthSignalOverrunsTheQueueButReachesThePipe)
{
	const int sent[] = {SIGHUP, SIGALRM, SIGTERM, SIGINT, SIGHUP, SIGALRM};
	for (int sig : sent)
		::raise(sig);
	EXPECT_EQ(pipe_bytes(), 24);

	// The report is made outside the handler, by the next signal_read.
	StdCapture capture;
	std::vector<int> got;
	for (int sig; (sig = signal_read(nullptr)) != -1;)
		got.push_back(sig);
	capture.stop();
	EXPECT_EQ(got, (std::vector<int>{SIGHUP, SIGALRM, SIGTERM, SIGINT, SIGHUP}));
	EXPECT_EQ(capture.err(), "err, signal buffer overrun\n");
	EXPECT_EQ(pipe_bytes(), 24);

	// Once reported, it is not reported again.
	StdCapture again;
	signal_read(nullptr);
	EXPECT_EQ(again.err(), "");

	// A read takes up to 16 bytes (four signals) and returns the first.
	pollfd p = poll_pipe();
	EXPECT_EQ(signal_read(&p), SIGHUP);
	EXPECT_EQ(pipe_bytes(), 8);
}

TEST_F(SignalPipe, TakingFromAFullQueueFreesTheLastSlot)
{
	const int first[] = {SIGHUP, SIGALRM, SIGTERM, SIGINT, SIGHUP};
	for (int sig : first)
		::raise(sig);
	EXPECT_EQ(signal_read(nullptr), SIGHUP);
	// Room for exactly one more, so no overrun.
	::raise(SIGINT);
	StdCapture capture;
	std::vector<int> got;
	for (int sig; (sig = signal_read(nullptr)) != -1;)
		got.push_back(sig);
	capture.stop();
	EXPECT_EQ(got, (std::vector<int>{SIGALRM, SIGTERM, SIGINT, SIGHUP, SIGINT}));
	EXPECT_EQ(capture.err(), "");
}

// Finds the write end of the pipe whose read end is signal_fd().
int write_end()
{
	struct stat read_st;
	if (::fstat(signal_fd(), &read_st) != 0)
		return -1;
	for (int fd = 0; fd < 1024; ++fd) {
		struct stat st;
		if (fd == signal_fd() || ::fstat(fd, &st) != 0)
			continue;
		if (st.st_ino == read_st.st_ino && st.st_dev == read_st.st_dev &&
		    (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY)
			return fd;
	}
	return -1;
}

TEST_F(SignalPipe, FailedPipeWriteIsReportedAndTheQueueStillHasTheSignal)
{
	int fd = write_end();
	ASSERT_GE(fd, 0);
	// A read-only descriptor in place of the write end makes the write fail.
	int null_fd = ::open("/dev/null", O_RDONLY);
	ASSERT_GE(::dup2(null_fd, fd), 0);
	::close(null_fd);
	// The failed write sets errno inside the handler; the handler puts the
	// interrupted code's value back.
	errno = ENOSPC;
	::raise(SIGTERM);
	EXPECT_EQ(errno, ENOSPC);
	StdCapture capture;
	EXPECT_EQ(signal_read(nullptr), SIGTERM);
	capture.stop();
	EXPECT_EQ(capture.err(), "err, Could not send signal: Bad file descriptor\n");
	// Put a working pipe back for the rest of the suite.
	ASSERT_EQ(signal_init(), 0);
}

// The host's SIGCHLD is the host's: QProcess and waitpid on its own
// children depend on it.
TEST_F(SignalPipe, SigchldIsNeverTouched)
{
	struct sigaction host{}, seen{};
	host.sa_handler = host_handler;
	host.sa_flags = SA_RESTART;
	sigemptyset(&host.sa_mask);
	sigaddset(&host.sa_mask, SIGUSR1);
	struct sigaction old{};
	ASSERT_EQ(::sigaction(SIGCHLD, &host, &old), 0);
	::sigaction(SIGCHLD, nullptr, &host);
	ASSERT_EQ(signal_init(), 0);
	ASSERT_EQ(signal_setup(), 0);
	ASSERT_EQ(signal_reset(), 0);
	ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &seen), 0);
	EXPECT_TRUE(same_action(seen, host));
	::sigaction(SIGCHLD, &old, nullptr);
}

// What signal_setup replaces, signal_reset puts back exactly: handler,
// flags, handler mask, and the thread's mask, which setup opens for the
// four signals so that a host blocking them everywhere still reaches its
// run. A second setup must not take the library's handler for the host's.
TEST_F(SignalPipe, ResetPutsBackWhatSetupFound)
{
	ASSERT_EQ(signal_reset(), 0); // the fixture's setup, undone
	struct sigaction host[4]{};
	host[0].sa_handler = host_handler; // SIGHUP
	host[0].sa_flags = SA_RESTART | SA_NODEFER;
	sigaddset(&host[0].sa_mask, SIGUSR2);
	host[1].sa_handler = SIG_IGN; // SIGALRM
	host[2].sa_sigaction = host_siginfo_handler; // SIGTERM
	host[2].sa_flags = SA_SIGINFO;
	sigaddset(&host[2].sa_mask, SIGUSR1);
	host[3].sa_handler = SIG_DFL; // SIGINT
	const int sigs[] = {SIGHUP, SIGALRM, SIGTERM, SIGINT};
	struct sigaction old[4];
	for (int i = 0; i < 4; ++i) {
		ASSERT_EQ(::sigaction(sigs[i], &host[i], &old[i]), 0);
		::sigaction(sigs[i], nullptr, &host[i]); // as the kernel reports it
	}
	sigset_t blocked, before;
	sigemptyset(&blocked);
	sigaddset(&blocked, SIGTERM);
	sigaddset(&blocked, SIGINT);
	sigaddset(&blocked, SIGUSR1);
	ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
	sigset_t host_mask;
	::pthread_sigmask(SIG_BLOCK, nullptr, &host_mask);

	ASSERT_EQ(signal_setup(), 0);
	ASSERT_EQ(signal_setup(), 0);
	sigset_t during;
	::pthread_sigmask(SIG_BLOCK, nullptr, &during);
	for (int i = 0; i < 4; ++i) {
		SCOPED_TRACE(sigs[i]);
		struct sigaction now{};
		::sigaction(sigs[i], nullptr, &now);
		EXPECT_FALSE(same_action(now, host[i]));
		EXPECT_FALSE(sigismember(&during, sigs[i]));
	}
	EXPECT_TRUE(sigismember(&during, SIGUSR1)); // not the library's

	ASSERT_EQ(signal_reset(), 0);
	for (int i = 0; i < 4; ++i) {
		SCOPED_TRACE(sigs[i]);
		struct sigaction now{};
		::sigaction(sigs[i], nullptr, &now);
		EXPECT_TRUE(same_action(now, host[i]));
	}
	sigset_t after;
	::pthread_sigmask(SIG_BLOCK, nullptr, &after);
	EXPECT_TRUE(same_set(after, host_mask));

	::pthread_sigmask(SIG_SETMASK, &before, nullptr);
	for (int i = 0; i < 4; ++i)
		::sigaction(sigs[i], &old[i], nullptr);
	ASSERT_EQ(signal_setup(), 0); // for the fixture's TearDown
}

TEST_F(SignalPipe, InitMarksBothEndsCloseOnExecAndReplacesAnEarlierPipe)
{
	int old_read = signal_fd();
	int old_write = write_end();
	ASSERT_GE(old_write, 0);
	::raise(SIGHUP);
	ASSERT_EQ(signal_init(), 0);
	// The queue is emptied and the earlier pipe closed, not leaked.
	EXPECT_EQ(signal_exists(nullptr), -1);
	EXPECT_EQ(::fcntl(old_read, F_GETFD), -1);
	EXPECT_EQ(::fcntl(old_write, F_GETFD), -1);
	int new_write = write_end();
	ASSERT_GE(new_write, 0);
	EXPECT_NE(::fcntl(signal_fd(), F_GETFD) & FD_CLOEXEC, 0);
	EXPECT_NE(::fcntl(new_write, F_GETFD) & FD_CLOEXEC, 0);
	// Both ends block: the run loop reads only after poll says so.
	EXPECT_EQ(::fcntl(signal_fd(), F_GETFL) & O_NONBLOCK, 0);
	EXPECT_EQ(::fcntl(new_write, F_GETFL) & O_NONBLOCK, 0);


	// The handler writes to the new pipe.
	::raise(SIGALRM);
	EXPECT_EQ(pipe_bytes(), 4);
}

TEST_F(SignalPipe, HandlersInterruptBlockingCallsAndResetRestoresDefaults)
{
	for (int sig : {SIGHUP, SIGALRM, SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		struct sigaction sa{};
		ASSERT_EQ(::sigaction(sig, nullptr, &sa), 0);
		EXPECT_NE(sa.sa_handler, SIG_DFL);
		EXPECT_EQ(sa.sa_flags & SA_RESTART, 0);
	}

	// Without SA_RESTART a blocked read comes back with EINTR.
	int fds[2];
	ASSERT_EQ(::pipe(fds), 0);
	::ualarm(20000, 0);
	char c;
	errno = 0;
	EXPECT_EQ(::read(fds[0], &c, 1), -1);
	EXPECT_EQ(errno, EINTR);
	::close(fds[0]);
	::close(fds[1]);
	EXPECT_EQ(signal_read(nullptr), SIGALRM);

	ASSERT_EQ(signal_reset(), 0);
	for (int sig : {SIGHUP, SIGALRM, SIGTERM, SIGINT}) {
		SCOPED_TRACE(sig);
		struct sigaction sa{};
		ASSERT_EQ(::sigaction(sig, nullptr, &sa), 0);
		EXPECT_EQ(sa.sa_handler, SIG_DFL);
	}
}

} // namespace

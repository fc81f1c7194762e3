// SPDX-License-Identifier: MIT
// The GUI notice channel against a real listener on a real UNIX socket:
// the block bytes, the gate, the acknowledgement, a front end that leaves.
#include <varnel.h>

#include "tests/common/capture.hpp"
#include "logwriter/logwriter.hpp"
#include "tests/logwriter/notice_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <string>
#include <csignal>
#include <pthread.h>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

using varnel_test::block_of;
using varnel_test::NoticePeer;
using varnel_test::StdCapture;

namespace {

// Read before any test touches the channel (constant-initialised, so the
// values are in place before this dynamic initialisation runs).
const int initial_retval = retval;
const int initial_sockfd = sockfd;

constexpr const char *init_ok = "start init \ninit Qt Logger Socket done \n";

class QtSocketTest : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_TRUE(peer_.ok()); }
	void TearDown() override
	{
		closeQtLoggerSocket();
		setInterfaceName("");
		setSocketName("");
		setloglevel(LOG_WARNING);
	}
	// Starts the peer and connects the library to it; the init lines are
	// checked here once rather than in every test.
	void connect_peer()
	{
		peer_.start();
		setSocketName(peer_.path().c_str());
		StdCapture capture;
		ASSERT_EQ(initQtLoggerSocket(), 0);
		EXPECT_EQ(capture.out(), init_ok);
		ASSERT_EQ(retval, 0);
	}
	NoticePeer peer_;
};

TEST(QtSocketState, StartsWithTheGateClosed)
{
	EXPECT_EQ(initial_retval, -1);
	EXPECT_EQ(initial_sockfd, 0);
	EXPECT_EQ(ns, 0);
}

TEST_F(QtSocketTest, LoggerLineIsSentAsTheExactBlock)
{
	connect_peer();
	setInterfaceName("eth0");
	setloglevel(LOG_INFO);
	StdCapture capture;
	logger(LOG_INFO, "leased %s for %u seconds", "10.0.0.5", 3600u);
	capture.stop();
	EXPECT_EQ(capture.out(), "received: ok\ninfo, leased 10.0.0.5 for 3600 seconds\n");
	auto blocks = peer_.blocks();
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_EQ(blocks[0], block_of("eth0;6;13;leased 10.0.0.5 for 3600 seconds\n\n"));
}

TEST_F(QtSocketTest, SendNoticesCarryTheMessageNameAndOnlyForTypesOneToEight)
{
	connect_peer();
	setInterfaceName("eth0");
	const char *names[] = {"discover", "offer", "request", "decline",
			       "ack",      "nak",   "release", "inform"};
	StdCapture quiet;
	for (unsigned type : {0u, 9u, 100u, 0xffffffffu})
		logSendToQt(type);
	for (unsigned type = 1; type <= 8; ++type)
		logSendToQt(type);
	quiet.stop();
	auto blocks = peer_.blocks();
	ASSERT_EQ(blocks.size(), 8u);
	for (unsigned type = 1; type <= 8; ++type) {
		SCOPED_TRACE(type);
		EXPECT_EQ(blocks[type - 1], block_of("eth0;6;" + std::to_string(type) + ";send " +
						      names[type - 1] + "\n"));
	}
}

TEST_F(QtSocketTest, TextAndInterfaceNameGoOutUnescapedAndCutToTheirFields)
{
	connect_peer();
	StdCapture quiet;
	logToQt(LOG_INFO, QT_STATUS_ACCEPTED, "");
	// Twenty characters in, fifteen out.
	EXPECT_EQ(setInterfaceName("abcdefghijklmnopqrst"), 20);
	logToQt(LOG_ERR, QT_STATUS_LOG, "a;b;c\nd");
	setInterfaceName("eth0");
	logToQt(LOG_INFO, DHCP_OFFER, "");
	logToQt(LOG_INFO, QT_STATUS_CONFIGURED, std::string(1500, 'y').c_str());
	logToQt(LOG_INFO, QT_STATUS_CONFIGURED, nullptr);
	quiet.stop();
	auto blocks = peer_.blocks();
	ASSERT_EQ(blocks.size(), 5u);
	EXPECT_EQ(blocks[0], block_of(";6;11;\n"));
	EXPECT_EQ(blocks[1], block_of("abcdefghijklmno;3;13;a;b;c\nd\n"));
	EXPECT_EQ(blocks[2], block_of("eth0;6;2;\n"));
	EXPECT_EQ(blocks[3], block_of("eth0;6;12;" + std::string(1023, 'y') + "\n"));
	EXPECT_EQ(blocks[4], block_of("eth0;6;12;\n"));
}

TEST_F(QtSocketTest, LoggerCopyIsCutSoItsNewlineStillFits)
{
	connect_peer();
	std::string text(2000, 'z');
	StdCapture quiet;
	logger(LOG_WARNING, "%s", text.c_str());
	quiet.stop();
	auto blocks = peer_.blocks();
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_EQ(blocks[0], block_of(";4;13;" + std::string(1022, 'z') + "\n\n"));
	EXPECT_EQ(std::string(mesg), std::string(1022, 'z') + "\n");
}

// The GUI's copy holds 1022 bytes of the line: a character or an escape
// that would lose its end there goes whole to the next line's side, that
// is, is left out, and so is everything after it.
TEST_F(QtSocketTest, LoggerCopyIsCutBeforeACharacterOrEscapeItWouldSplit)
{
	const struct {
		int line;
		const char *what;
		std::string unit; // as the logger is handed it
		std::string shown; // as the line holds it
		size_t at;         // where it starts in the line
		bool kept;
	} cases[] = {
		{__LINE__, "2 bytes ending at the cut", "\xc3\xa9", "\xc3\xa9", 1020, true},
		{__LINE__, "2 bytes across the cut", "\xc3\xa9", "\xc3\xa9", 1021, false},
		{__LINE__, "3 bytes ending at the cut", "\xe2\x82\xac", "\xe2\x82\xac", 1019, true},
		{__LINE__, "3 bytes, one past the cut", "\xe2\x82\xac", "\xe2\x82\xac", 1020, false},
		{__LINE__, "3 bytes, two past the cut", "\xe2\x82\xac", "\xe2\x82\xac", 1021, false},
		{__LINE__, "4 bytes ending at the cut", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 1018, true},
		{__LINE__, "4 bytes, one past the cut", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 1019, false},
		{__LINE__, "4 bytes, three past the cut", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 1021, false},
		// A control byte reaches the line as the four characters \x01.
		{__LINE__, "escape ending at the cut", "\x01", "\\x01", 1018, true},
		{__LINE__, "escape, one past the cut", "\x01", "\\x01", 1019, false},
		{__LINE__, "escape, two past the cut", "\x01", "\\x01", 1020, false},
		{__LINE__, "escape, three past the cut", "\x01", "\\x01", 1021, false},
	};
	connect_peer();
	StdCapture quiet;
	for (const auto &c : cases)
		logger(LOG_WARNING, "%s%s%s", std::string(c.at, 'a').c_str(), c.unit.c_str(),
		       std::string(100, 'b').c_str());
	quiet.stop();
	auto blocks = peer_.blocks();
	ASSERT_EQ(blocks.size(), std::size(cases));
	for (size_t i = 0; i < std::size(cases); ++i) {
		const auto &c = cases[i];
		SCOPED_TRACE(c.line);
		SCOPED_TRACE(c.what);
		std::string text = std::string(c.at, 'a');
		if (c.kept)
			text += c.shown;
		ASSERT_LE(text.size(), 1022u);
		EXPECT_EQ(blocks[i], block_of(";4;13;" + text + "\n\n"));
	}
	// The exported copy is the GUI's line.
	EXPECT_EQ(std::string(mesg), std::string(1021, 'a') + "\n");
}

TEST_F(QtSocketTest, LongAcknowledgementIsConsumedFourBytesPerNotice)
{
	peer_.reply(0, "ABCDEFG");
	peer_.reply(1, std::nullopt); // the rest of the first answer serves
	peer_.reply(2, "xy");
	connect_peer();
	StdCapture capture;
	logToQt(LOG_INFO, 13, "one");
	logToQt(LOG_INFO, 13, "two");
	logToQt(LOG_INFO, 13, "three");
	EXPECT_EQ(capture.out(), "received: ABCD\nreceived: EFG\nreceived: xy\n");
	EXPECT_EQ(peer_.blocks().size(), 3u);
}

// The gate is tested by putting a live connection behind sockfd: a notice
// that ignored the gate would reach the peer.
TEST_F(QtSocketTest, NothingIsSentWhileTheGateIsClosed)
{
	connect_peer();
	StdCapture quiet;
	logToQt(LOG_INFO, 13, "open");

	// After a failed init (nobody listens at the path).
	int live = ::dup(sockfd);
	setSocketName("/nonexistent/varnel/gui.sock");
	EXPECT_LT(initQtLoggerSocket(), 0);
	EXPECT_LT(retval, 0);
	::dup2(live, sockfd);
	logToQt(LOG_INFO, 13, "after failed init");
	logSendToQt(DHCP_DISCOVER);
	logger(LOG_ERR, "after failed init");

	// Before any init: retval at its initial -1.
	retval = -1;
	logToQt(LOG_INFO, 13, "closed gate");
	quiet.stop();
	::close(live);
	auto blocks = peer_.blocks();
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_EQ(blocks[0], block_of(";6;13;open\n"));
}

TEST_F(QtSocketTest, CloseShutsTheGateAndTheDescriptor)
{
	connect_peer();
	int fd = sockfd;
	EXPECT_EQ(closeQtLoggerSocket(), 0);
	EXPECT_EQ(retval, -1);
	EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
	StdCapture quiet;
	logToQt(LOG_INFO, 13, "after close");
	quiet.stop();
	EXPECT_TRUE(peer_.blocks().empty());
	// A second close finds nothing to close.
	EXPECT_EQ(closeQtLoggerSocket(), -1);
}

TEST(QtSocketClose, BeforeAnyInitLeavesStandardInputAlone)
{
	// sockfd still holds its initial 0 in a fresh process; closing it would
	// take the host's standard input.
	pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		int r = closeQtLoggerSocket();
		_exit(r == -1 && ::fcntl(0, F_GETFD) != -1 && retval == -1 ? 0 : 1);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(QtSocketTest, FailedConnectKeepsTheDescriptorUntilClose)
{
	setSocketName("/nonexistent/varnel/gui.sock");
	StdCapture capture;
	EXPECT_EQ(initQtLoggerSocket(), -1);
	EXPECT_EQ(capture.out(), "start init \nERROR connecting \ninit Qt Logger Socket done \n");
	EXPECT_NE(::fcntl(sockfd, F_GETFD), -1);
	int fd = sockfd;
	EXPECT_EQ(closeQtLoggerSocket(), 0);
	EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST_F(QtSocketTest, SocketNameMustFitTheAddressRecord)
{
	// A path of exactly 107 characters connects; one more is refused
	// without a socket call.
	char base[] = "/tmp/varnel-long-XXXXXX";
	ASSERT_NE(::mkdtemp(base), nullptr);
	std::string dir = base;
	std::string path107 = dir + "/" + std::string(107 - dir.size() - 1, 's');
	ASSERT_EQ(path107.size(), 107u);
	{
		NoticePeer peer(path107);
		ASSERT_TRUE(peer.ok());
		peer.start();
		EXPECT_EQ(setSocketName(path107.c_str()), 107);
		StdCapture capture;
		EXPECT_EQ(initQtLoggerSocket(), 0);
		logToQt(LOG_INFO, 13, "fits");
		capture.stop();
		EXPECT_EQ(capture.out(), std::string(init_ok) + "received: ok\n");
		EXPECT_EQ(peer.blocks().size(), 1u);
		closeQtLoggerSocket();
	}

	for (size_t length : {108u, 254u, 300u}) {
		SCOPED_TRACE(length);
		std::string path = dir + "/" + std::string(length - dir.size() - 1, 's');
		EXPECT_EQ(setSocketName(path.c_str()), static_cast<int>(length));
		EXPECT_EQ(std::strlen(socketName), std::min<size_t>(length, 254));
		int fd_before = sockfd;
		StdCapture capture;
		EXPECT_EQ(initQtLoggerSocket(), -1);
		capture.stop();
		EXPECT_EQ(capture.out(),
			  "start init \nERROR socket name too long \ninit Qt Logger Socket done \n");
		EXPECT_EQ(retval, -1);
		EXPECT_EQ(sockfd, fd_before);
	}
	::rmdir(base);
}

TEST_F(QtSocketTest, SocketIsNotInheritedAcrossExec)
{
	connect_peer();
	int flags = ::fcntl(sockfd, F_GETFD);
	ASSERT_NE(flags, -1);
	EXPECT_TRUE(flags & FD_CLOEXEC);
}

// A front end that is slow to answer (well within the bound) loses
// nothing: each notice waits for its own acknowledgement.
TEST_F(QtSocketTest, SlowAcknowledgementIsWaitedFor)
{
	peer_.reply(0, "one");
	peer_.delay(0, std::chrono::milliseconds(300));
	peer_.reply(1, "two");
	connect_peer();
	StdCapture capture;
	logToQt(LOG_INFO, 13, "first");
	logToQt(LOG_INFO, 13, "second");
	capture.stop();
	EXPECT_EQ(capture.out(), "received: one\nreceived: two\n");
	EXPECT_EQ(peer_.blocks().size(), 2u);
}

// A signal ends one wait, so that a host can stop a client whose front end
// hangs; the late answer is read as the next notice's.
TEST_F(QtSocketTest, SignalEndsOneWait)
{
	struct sigaction action {}, old{};
	action.sa_handler = [](int) {};
	sigemptyset(&action.sa_mask);
	action.sa_flags = 0; // no SA_RESTART, as the client installs its handlers
	ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);
	peer_.reply(0, std::nullopt);
	connect_peer();
	pthread_t waiting = ::pthread_self();
	std::atomic<bool> done{false};
	std::thread interrupter([&] {
		// Until the notice has returned: a signal before the wait began
		// interrupts nothing.
		while (!done) {
			::pthread_kill(waiting, SIGUSR1);
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
	});
	StdCapture capture;
	logToQt(LOG_INFO, 13, "first");
	done = true;
	interrupter.join();
	::sigaction(SIGUSR1, &old, nullptr);
	// Not cut off: the channel still works.
	logToQt(LOG_INFO, 13, "second");
	capture.stop();
	EXPECT_EQ(capture.out(), "received: ok\n");
	EXPECT_EQ(peer_.blocks().size(), 2u);
}

// A front end that accepts and never answers: past the bound the channel is
// shut down as if the front end had closed it, and later notices no longer
// wait.
TEST_F(QtSocketTest, FrontEndThatNeverAnswersIsCutOffAfterTheBound)
{
	EXPECT_EQ(varnel::logwriter::ack_timeout_ms, 30000);
	int saved = std::exchange(varnel::logwriter::ack_timeout_ms, 200);
	peer_.reply(0, std::nullopt);
	connect_peer();
	StdCapture capture;
	logToQt(LOG_INFO, 13, "unanswered");
	// The peer sees its connection end: the client has let go.
	EXPECT_TRUE(peer_.wait_closed());
	// Had the bound not ended the wait, this would wait the same again; a
	// channel that is shut down answers at once.
	varnel::logwriter::ack_timeout_ms = 600000;
	logSendToQt(DHCP_REQUEST);
	logger(LOG_ERR, "still running");
	capture.stop();
	varnel::logwriter::ack_timeout_ms = saved;
	EXPECT_EQ(capture.out(), "");
	EXPECT_EQ(capture.err(), "err, still running\n");
	auto blocks = peer_.blocks();
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_EQ(blocks[0], block_of(";6;13;unanswered\n"));
	// The host still closes its descriptor as usual.
	EXPECT_EQ(closeQtLoggerSocket(), 0);
}

TEST(QtSocketSetters, NullNamesAreTakenAsEmpty)
{
	setInterfaceName("eth0");
	EXPECT_EQ(setInterfaceName(nullptr), 0);
	EXPECT_STREQ(interfaceName, "");
	EXPECT_EQ(setSocketName(nullptr), 0);
	EXPECT_STREQ(socketName, "");
	sendToQt(nullptr);
}

// A front end that goes away: the notices keep being tried, nothing is
// acknowledged, and the process is not ended by SIGPIPE. The library runs in
// a child with the default SIGPIPE action, so a raised SIGPIPE would kill
// it. The child connects only after the fork: a connection accepted before
// it would leave a copy of the peer's end in the child, and the peer's
// close would then not end the stream.
TEST_F(QtSocketTest, FrontEndThatLeavesDoesNotEndTheProcess)
{
	peer_.close_after(1);
	peer_.start();
	setSocketName(peer_.path().c_str());
	std::fflush(nullptr);
	int out_pipe[2];
	ASSERT_EQ(::pipe(out_pipe), 0);
	pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		::signal(SIGPIPE, SIG_DFL);
		::dup2(out_pipe[1], STDOUT_FILENO);
		if (initQtLoggerSocket() != 0)
			_exit(3);
		logToQt(LOG_INFO, 13, "first"); // acknowledged, then the peer leaves
		for (int i = 0; i < 3; ++i)
			logSendToQt(DHCP_REQUEST);
		std::printf("still here\n");
		std::fflush(stdout);
		_exit(0);
	}
	::close(out_pipe[1]);
	std::string out;
	char buffer[256];
	for (ssize_t n; (n = ::read(out_pipe[0], buffer, sizeof buffer)) > 0;)
		out.append(buffer, static_cast<size_t>(n));
	::close(out_pipe[0]);
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	ASSERT_FALSE(WIFSIGNALED(status)) << "killed by signal " << WTERMSIG(status);
	EXPECT_EQ(WEXITSTATUS(status), 0);
	EXPECT_EQ(out, std::string(init_ok) + "received: ok\nstill here\n");
	EXPECT_EQ(peer_.blocks().size(), 1u);
}

} // namespace

// SPDX-License-Identifier: MIT
// varnel-monitor as the library's real peer: what it prints and records for
// the notices the library sends, and how it joins blocks that arrive in
// pieces.
#include <varnel.h>

#include "tests/common/capture.hpp"
#include "tests/logwriter/notice_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using varnel_test::block_of;
using varnel_test::StdCapture;

namespace {

std::string slurp(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

// The newline that ends a text adds no empty last line: "a\nb\n" gives two entries, so the size
// equals the number of printed lines.
std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::stringstream s(text);
	for (std::string line; std::getline(s, line);)
		lines.push_back(line);
	return lines;
}

// Each test runs the monitor as a child process on a socket in its own temporary directory, with
// the test process as the peer. The output files are read only after wait_exit(), when the child
// can write no more.
class MonitorTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		// A writable array, because mkdtemp replaces the X's in place.
		char dir[] = "/tmp/varnel-monitor-XXXXXX";
		ASSERT_NE(::mkdtemp(dir), nullptr);
		dir_ = dir;
		socket_ = dir_ + "/gui.sock";
		out_ = dir_ + "/out";
		raw_ = dir_ + "/raw";
	}
	void TearDown() override
	{
		// The connection and the interface name live in the library, not in the fixture, so they
		// are reset here or the next test would inherit them.
		closeQtLoggerSocket();
		setInterfaceName("");
		// The guard matters: kill(-1, ...) would signal every process we are allowed to signal,
		// and -1 is what pid_ holds when no child is left.
		if (pid_ > 0) {
			::kill(pid_, SIGTERM);
			::waitpid(pid_, nullptr, 0);
		}
		for (const auto &p : {socket_, out_, raw_})
			::unlink(p.c_str());
		::rmdir(dir_.c_str());
	}

	// Starts the monitor with these options and waits until it listens.
	void start(std::vector<std::string> args)
	{
		args.insert(args.begin(), {VARNEL_MONITOR_BIN, "--socket", socket_});
		pid_ = ::fork();
		ASSERT_GE(pid_, 0);
		if (pid_ == 0) {
			int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			::dup2(fd, STDOUT_FILENO);
			std::vector<char *> argv;
			for (auto &a : args)
				argv.push_back(a.data());
			argv.push_back(nullptr);
			::execv(argv[0], argv.data());
			// Reached only when execv fails. _exit skips the exit handlers and stdio buffers
			// copied from the test process.
			_exit(127);
		}
		// Up to 500 checks 10 ms apart, about 5 seconds, for the socket file to appear.
		for (int i = 0; i < 500; ++i) {
			if (::access(socket_.c_str(), F_OK) == 0)
				return;
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		FAIL() << "monitor did not start listening";
	}
	// Waits for the monitor to end and returns its exit status.
	int wait_exit()
	{
		int status = 0;
		for (int i = 0; i < 1000; ++i) {
			if (::waitpid(pid_, &status, WNOHANG) == pid_) {
				// The child is reaped, so TearDown must not signal a number that may be reused. On
				// a timeout pid_ stays set and TearDown ends the child.
				pid_ = -1;
				// Death by a signal is told apart from a normal exit: SIGTERM (15) gives 143.
				return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return -1;
	}
	void connect_library()
	{
		setSocketName(socket_.c_str());
		// Lives until the function returns, so output from connecting stays out of the capture a
		// test starts next.
		StdCapture quiet;
		ASSERT_EQ(initQtLoggerSocket(), 0);
	}

	std::string dir_, socket_, out_, raw_;
	pid_t pid_ = -1;
};

TEST_F(MonitorTest, PrintsOneReadableLinePerNoticeAndKeepsTheRawBlocks)
{
	start({"--raw", raw_, "--once"});
	connect_library();
	setInterfaceName("eth0");
	StdCapture capture;
	logSendToQt(DHCP_DISCOVER);
	logToQt(LOG_INFO, DHCP_OFFER, "");
	logToQt(LOG_INFO, DHCP_ACK, "");
	logToQt(LOG_INFO, DHCP_NAK, "");
	logToQt(LOG_INFO, QT_STATUS_CONFLICT_CHECK, "");
	logToQt(LOG_INFO, QT_STATUS_ACCEPTED, "");
	logToQt(LOG_INFO, QT_STATUS_CONFIGURED, "");
	logger(LOG_ERR, "sendto: %s", "Network is down");
	logToQt(LOG_DEBUG, QT_STATUS_LOG, "two\nlines\n");
	setInterfaceName("");
	logSendToQt(DHCP_RELEASE);
	capture.stop();
	EXPECT_EQ(capture.out(), [] {
		std::string acks;
		for (int i = 0; i < 10; ++i)
			acks += "received: ok\n";
		return acks;
	}());
	closeQtLoggerSocket();
	EXPECT_EQ(wait_exit(), 0);

	// An empty interface name prints as "-". A newline inside the text is shown as \n, while those
	// at its end are dropped.
	const char *expected[] = {
		"eth0 info send discover",
		"eth0 info offer received",
		"eth0 info ack received",
		"eth0 info nak received",
		"eth0 info conflict check",
		"eth0 info lease accepted",
		"eth0 info configured",
		"eth0 err log: sendto: Network is down",
		"eth0 debug log: two\\nlines",
		"- info send release",
	};
	auto lines = lines_of(slurp(out_));
	ASSERT_EQ(lines.size(), std::size(expected));
	const std::regex stamp("^[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} (.*)$");
	for (size_t i = 0; i < lines.size(); ++i) {
		SCOPED_TRACE(lines[i]);
		std::smatch m;
		ASSERT_TRUE(std::regex_match(lines[i], m, stamp));
		EXPECT_EQ(m[1], expected[i]);
	}

	std::string raw = slurp(raw_);
	// Blocks have a fixed size of 2048 bytes, so notice i starts at i * 2048; the eighth, from
	// logger(), is at 14336. Raw blocks keep the trailing newlines that the printed line drops.
	ASSERT_EQ(raw.size(), 10u * 2048);
	EXPECT_EQ(raw.substr(0, 2048), block_of("eth0;6;1;send discover\n"));
	EXPECT_EQ(raw.substr(7 * 2048, 2048), block_of("eth0;3;13;sendto: Network is down\n\n"));
	EXPECT_EQ(raw.substr(9 * 2048), block_of(";6;7;send release\n"));
}

TEST_F(MonitorTest, CustomAcknowledgementReachesTheLibrary)
{
	start({"--ack", "ACK!", "--once"});
	connect_library();
	StdCapture capture;
	logSendToQt(DHCP_REQUEST);
	EXPECT_EQ(capture.out(), "received: ACK!\n");
	closeQtLoggerSocket();
	EXPECT_EQ(wait_exit(), 0);
}

// A peer that never answers would hold the library for ever (by design);
// with --count it closes instead, and the library sees the closed stream.
TEST_F(MonitorTest, SilentPeerThatClosesReleasesTheLibrary)
{
	start({"--no-ack", "--count", "1"});
	connect_library();
	StdCapture capture;
	logSendToQt(DHCP_DISCOVER);
	// The monitor leaves after one notice, so this second send meets a closed stream. It must
	// return too, and neither send prints an acknowledgement.
	logSendToQt(DHCP_DISCOVER);
	capture.stop();
	EXPECT_EQ(capture.out(), "");
	EXPECT_EQ(wait_exit(), 0);
	auto lines = lines_of(slurp(out_));
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(lines[0].find(" - info send discover"), std::string::npos) << lines[0];
}

TEST_F(MonitorTest, JoinsABlockThatArrivesInPieces)
{
	start({"--once"});
	int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	// The path is 35 characters long, well within sun_path.
	std::strcpy(address.sun_path, socket_.c_str());
	ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
	std::string block = block_of("wlan0;4;13;split\n\n");
	// Gives pieces of 1, 999, 1047 and 1 bytes, so both the first and the last byte travel alone.
	const size_t cuts[] = {0, 1, 1000, 2047, 2048};
	for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
		size_t n = cuts[i + 1] - cuts[i];
		ASSERT_EQ(::send(fd, block.data() + cuts[i], n, 0), static_cast<ssize_t>(n));
		// Without the pause the stream could hand several pieces to the monitor in one read.
		std::this_thread::sleep_for(std::chrono::milliseconds(20));
	}
	char ack[8] = {};
	// The answer is two bytes without a terminator; the zeroed array supplies it for the
	// comparison below.
	EXPECT_EQ(::recv(fd, ack, sizeof ack, 0), 2);
	EXPECT_STREQ(ack, "ok");
	// Half a block, then the peer leaves: nothing is printed for it.
	ASSERT_EQ(::send(fd, block.data(), 100, 0), 100);
	::close(fd);
	EXPECT_EQ(wait_exit(), 0);
	auto lines = lines_of(slurp(out_));
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_NE(lines[0].find(" wlan0 warn log: split"), std::string::npos) << lines[0];
}

TEST_F(MonitorTest, RefusesToRunWithoutASocketPath)
{
	std::string command = std::string(VARNEL_MONITOR_BIN) + " --once >/dev/null 2>&1";
	// system() returns a wait status, not the exit code. A binary the shell cannot find would give
	// 127, not 2.
	int status = std::system(command.c_str());
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 2);
}

} // namespace

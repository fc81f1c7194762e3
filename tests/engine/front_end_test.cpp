// SPDX-License-Identifier: MIT
// A front end can never hold the engine. A bound run on the manual clock
// and the in-memory transport, with the GUI channel connected to a front end
// played by the test: its end of the connection is read and answered from
// the clock's own hooks, so its pace is the clock's. The renewal must go out
// at its deadline to the millisecond, and a stop must be taken at once,
// whatever the front end does: read nothing at all, or answer every block
// 29 s late.
//
// The run's calls must never block; if one does, the watchdog alarm ends
// the test binary instead of leaving it hanging. The host is a quiet one, so
// that syslog (a socket of the test's own, read between steps) gets the
// channel's error lines and no echo of every notice.
#include "tests/common/syslog_sink.hpp"
#include "tests/engine/bound_run.hpp"
#include "tests/support/sandbox.hpp"

#include "logwriter/logwriter.hpp"

#include <csignal>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <vector>

using namespace varnel::client;

namespace {

constexpr unsigned watchdog_s = 20;
constexpr size_t block_size = QT_BLOCK_SIZE;

class FrontEndRun : public varnel_test::BoundRun {
protected:
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		BoundRun::SetUp();
		if (IsSkipped())
			return;
		// The engine's debug lines would be notices of their own.
		setloglevel(LOG_INFO);
		auto &shared = varnel_test::SharedSink::get();
		ASSERT_EQ(shared.error(), "");
		sink_ = &shared.sink();

		char dir[] = "/tmp/varnel-front-end-XXXXXX";
		ASSERT_NE(::mkdtemp(dir), nullptr);
		dir_ = dir;
		const std::string path = dir_ + "/gui.sock";
		listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		std::strcpy(address.sun_path, path.c_str());
		ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
		ASSERT_EQ(::listen(listener_, 1), 0);
		setSocketName(path.c_str());
		setInterfaceName("fake0");
		{
			varnel_test::StdCapture quiet;
			ASSERT_EQ(initQtLoggerSocket(), 0);
		}
		front_end_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
		ASSERT_GE(front_end_, 0);
		sink_->take();
		setlogquiet(1);
		::alarm(watchdog_s);
	}
	void TearDown() override
	{
		::alarm(0);
		setlogquiet(0);
		clock.before_poll = nullptr;
		run.reset();
		closeQtLoggerSocket();
		if (front_end_ >= 0)
			::close(front_end_);
		if (listener_ >= 0)
			::close(listener_);
		if (!dir_.empty()) {
			::unlink((dir_ + "/gui.sock").c_str());
			::rmdir(dir_.c_str());
		}
	}

	// Whole blocks the front end has been sent so far, as their lines; the
	// stream's end shows as ended().
	std::vector<std::string> read_blocks()
	{
		char chunk[8192];
		for (ssize_t n; (n = ::recv(front_end_, chunk, sizeof chunk, MSG_DONTWAIT)) != 0;) {
			if (n < 0)
				return take_blocks();
			pending_.append(chunk, static_cast<size_t>(n));
		}
		ended_ = true;
		return take_blocks();
	}
	bool ended() const { return ended_; }

	// The renewal leaves at T1, on the wire, whatever the front end does.
	void expect_renewal_on_time()
	{
		const int64_t renew_ms = run->deadlines().renew_ms;
		expect_lease_point(renew_ms, t1_s);
		EXPECT_EQ(varnel_test::wait_for_timer(*run), Woken::timer);
		EXPECT_EQ(clock.boot_ms(), renew_ms);
		EXPECT_EQ(handle_timeout(*run), Next::go_on);
		const std::vector<varnel_test::Sent> requests = wire->of_type(DHCP_REQUEST);
		ASSERT_EQ(requests.size(), 1u);
		EXPECT_EQ(requests[0].at_ms, renew_ms);
	}

	// The channel's own syslog lines (those of the logger are not wanted).
	std::vector<std::string> channel_lines()
	{
		std::vector<std::string> out;
		for (const auto &entry : sink_->take())
			if (entry.text.rfind("[pelmo] ", 0) == 0)
				out.push_back(entry.text);
		return out;
	}

	int front_end_ = -1;
	// The late front end's record: when each block arrived, and how many
	// it has answered.
	std::vector<std::pair<int64_t, std::string>> arrived_;
	size_t answered_ = 0;

private:
	std::vector<std::string> take_blocks()
	{
		std::vector<std::string> lines;
		while (pending_.size() >= block_size) {
			std::string block = pending_.substr(0, block_size);
			pending_.erase(0, block_size);
			EXPECT_EQ(block.find_last_not_of('\0') + 1, block.find('\0')) << "a block cut in two";
			lines.push_back(block.substr(0, block.find('\0')));
		}
		return lines;
	}

	varnel_test::SyslogSink *sink_ = nullptr;
	int listener_ = -1;
	std::string dir_;
	std::string pending_;
	bool ended_ = false;
};

// The notices are sent as the logger sends its lines, without the
// logger's syslog copy of each.
void notice(int i)
{
	logToQt(LOG_WARNING, QT_STATUS_LOG, ("notice " + std::to_string(i) + "\n").c_str());
}

std::string notice_line(int i)
{
	return "fake0;4;13;notice " + std::to_string(i) + "\n\n";
}

// The test's own notices among what arrived, in arrival order.
std::vector<std::string> own_notices(const std::vector<std::string> &lines)
{
	std::vector<std::string> out;
	for (const std::string &line : lines)
		if (line.rfind("fake0;4;13;notice ", 0) == 0)
			out.push_back(line);
	return out;
}

// Answers written ahead, and nothing ever read: the socket fills after a
// few dozen blocks and the queue behind it after a few hundred. The renewal
// is on time all the same, and 30 s after the first block that could not be
// written the channel is closed with one line that counts what was lost.
TEST_F(FrontEndRun, FrontEndThatNeverReadsDelaysNoTimer)
{
	const std::string answers(4000, 'k');
	ASSERT_EQ(::send(front_end_, answers.data(), answers.size(), 0), ssize_t(answers.size()));
	bind();
	constexpr int notices = 400;
	varnel_test::StdCapture capture;
	for (int i = 0; i < notices; ++i)
		notice(i);
	expect_renewal_on_time();
	if (HasFatalFailure())
		return;
	EXPECT_EQ(handle_signal(SIGTERM, *run), Next::stop);
	capture.stop();
	EXPECT_NE(capture.out().find("renewing lease of 192.0.2.150"), std::string::npos);

	// What reached the front end: whole blocks, the first ones in order,
	// then the end of the stream.
	const std::vector<std::string> got = own_notices(read_blocks());
	ASSERT_FALSE(got.empty());
	ASSERT_LT(got.size(), size_t{notices});
	for (size_t i = 0; i < got.size(); ++i)
		ASSERT_EQ(got[i], notice_line(int(i)));
	EXPECT_TRUE(ended());

	const std::vector<std::string> lines = channel_lines();
	std::vector<std::string> closing;
	for (const std::string &line : lines)
		if (line.find("closing the channel") != std::string::npos)
			closing.push_back(line);
	ASSERT_EQ(closing.size(), 1u) << ::testing::PrintToString(lines);
	const std::string prefix = "[pelmo] ERROR no acknowledgement within 30000 ms; closing the channel, ";
	ASSERT_EQ(closing[0].rfind(prefix, 0), 0u) << closing[0];
	EXPECT_GE(std::stoul(closing[0].substr(prefix.size())), notices - got.size());
}

// A stop while the front end is stuck: the signal is acted on at once, the
// end of the run gives the front end a second for what is queued, and the
// run is over.
TEST_F(FrontEndRun, StopWhileTheFrontEndIsStuckEndsTheRunAtOnce)
{
	const std::string answers(4000, 'k');
	ASSERT_EQ(::send(front_end_, answers.data(), answers.size(), 0), ssize_t(answers.size()));
	bind();
	varnel_test::StdCapture capture;
	for (int i = 0; i < 400; ++i)
		notice(i);
	const int64_t stop_ms = clock.now_ms();
	EXPECT_EQ(handle_signal(SIGTERM, *run), Next::stop);
	EXPECT_EQ(clock.now_ms(), stop_ms);
	run.reset();
	capture.stop();
	EXPECT_EQ(clock.now_ms() - stop_ms, varnel::logwriter::end_of_run_ms);
	// Not stalled long enough to be closed: the notices wait for the host's
	// next call or its close.
	for (const std::string &line : channel_lines())
		EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
	EXPECT_FALSE(read_blocks().empty());
	EXPECT_FALSE(ended());
}

// Every block answered 29 s after it arrived: within the bound, so the
// channel stays and every notice arrives, one block per answer, while the
// renewal comes at T1 as if nobody were listening.
TEST_F(FrontEndRun, FrontEndThatAnswersLateDelaysNoTimer)
{
	constexpr int64_t answer_after_ms = 29000;
	std::vector<std::pair<int64_t, std::string>> &arrived = arrived_;
	clock.before_poll = [this] {
		for (const std::string &line : read_blocks()) {
			// One block in flight at most: the next goes only after
			// the last one's answer.
			EXPECT_EQ(arrived_.size(), answered_) << line;
			arrived_.emplace_back(clock.now_ms(), line);
			clock.at(clock.now_ms() + answer_after_ms, [this] {
				ASSERT_EQ(::send(front_end_, "ok", 2, MSG_NOSIGNAL), 2);
				++answered_;
			});
		}
	};
	bind();
	const int64_t bound_ms = clock.now_ms();
	constexpr int notices = 5;
	varnel_test::StdCapture capture;
	for (int i = 0; i < notices; ++i)
		notice(i);
	expect_renewal_on_time();
	if (HasFatalFailure())
		return;
	capture.stop();
	EXPECT_NE(capture.out().find("renewing lease of 192.0.2.150"), std::string::npos);

	// The test's notices come first, one per answer.
	ASSERT_GE(arrived.size(), size_t{notices});
	for (int i = 0; i < notices; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(arrived[i].second, notice_line(i));
		EXPECT_EQ(arrived[i].first - bound_ms, i * answer_after_ms);
	}
	EXPECT_FALSE(ended());
	for (const std::string &line : channel_lines())
		EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
}

} // namespace

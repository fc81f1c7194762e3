// SPDX-License-Identifier: MIT
// The notice channel's own diagnostics: straight to syslog with the
// "[pelmo] " prefix, never through the logger (which would print them and
// send them to the front end again).
#include <varnel.h>

#include "logwriter/logwriter.hpp"
#include "tests/common/capture.hpp"
#include "tests/common/syslog_sink.hpp"
#include "tests/logwriter/notice_peer.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>
#include <syslog.h>
#include <utility>

using varnel_test::NoticePeer;
using varnel_test::StdCapture;
using varnel_test::SyslogEntry;
using varnel_test::SyslogSink;

namespace {

class QtSocketSyslog : public ::testing::Test {
protected:
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		auto &shared = varnel_test::SharedSink::get();
		if (!shared.error().empty())
			GTEST_SKIP() << "no syslog sink: " << shared.error();
		sink_ = &shared.sink();
		ASSERT_TRUE(peer_.ok());
	}
	void TearDown() override
	{
		closeQtLoggerSocket();
		setInterfaceName("");
	}
	void connect_peer()
	{
		peer_.start();
		setSocketName(peer_.path().c_str());
		setInterfaceName("eth0");
		StdCapture quiet;
		ASSERT_EQ(initQtLoggerSocket(), 0);
		quiet.stop();
		sink_->take();
	}
	std::vector<std::pair<int, std::string>> entries()
	{
		std::vector<std::pair<int, std::string>> out;
		for (const SyslogEntry &e : sink_->take())
			out.emplace_back(e.priority, e.text);
		return out;
	}

	NoticePeer peer_;
	SyslogSink *sink_ = nullptr;
};

using Entries = std::vector<std::pair<int, std::string>>;

TEST_F(QtSocketSyslog, AcknowledgedNoticeLogsTheWriteAndTheEcho)
{
	peer_.reply(0, "pong!");
	connect_peer();
	StdCapture capture;
	logSendToQt(DHCP_REQUEST);
	capture.stop();
	EXPECT_EQ(capture.out(), "received: pong\n");
	EXPECT_EQ(capture.err(), "");
	EXPECT_EQ(entries(), (Entries{
				     {LOG_USER | LOG_INFO, "[pelmo] INFO writing to socket: [6:3] send request (eth0)"},
				     {LOG_USER | LOG_ERR, "[pelmo] recv ack echo> pong"},
			     }));
}

TEST_F(QtSocketSyslog, LoggerLineReachesSyslogOnceAndTheChannelLinesDirectly)
{
	connect_peer();
	StdCapture capture;
	logger(LOG_WARNING, "no reply");
	capture.stop();
	EXPECT_EQ(capture.err(), "warn, no reply\n");
	EXPECT_EQ(entries(), (Entries{
				     {LOG_USER | LOG_INFO, "[pelmo] INFO writing to socket: [4:13] no reply\n (eth0)"},
				     {LOG_USER | LOG_ERR, "[pelmo] recv ack echo> ok"},
				     {LOG_USER | LOG_WARNING, "no reply"},
			     }));
}

TEST_F(QtSocketSyslog, FrontEndThatLeavesIsReportedOnEveryNotice)
{
	peer_.close_after(1);
	connect_peer();
	StdCapture capture;
	logSendToQt(DHCP_DISCOVER);
	ASSERT_TRUE(peer_.wait_closed());
	logSendToQt(DHCP_DISCOVER);
	capture.stop();
	auto got = entries();
	ASSERT_EQ(got.size(), 5u);
	EXPECT_EQ(got[0].second, "[pelmo] INFO writing to socket: [6:1] send discover (eth0)");
	EXPECT_EQ(got[1].second, "[pelmo] recv ack echo> ok");
	// The peer has gone: the send fails, and the read finds the stream
	// closed (or reset).
	EXPECT_EQ(got[2], (std::pair<int, std::string>{
				  LOG_USER | LOG_INFO, "[pelmo] INFO writing to socket: [6:1] send discover (eth0)"}));
	EXPECT_EQ(got[3], (std::pair<int, std::string>{
				  LOG_USER | LOG_ERR, "[pelmo] ERROR writing to socket: [6:1] send discover (eth0)"}));
	EXPECT_TRUE(got[4].second == "[pelmo] ERROR Server closed" ||
		    got[4].second == "[pelmo] ERROR receiving from socket")
		<< got[4].second;
	EXPECT_EQ(got[4].first, LOG_USER | LOG_ERR);
}

TEST_F(QtSocketSyslog, PeerThatClosesWithoutAnsweringIsAClosedServer)
{
	peer_.reply(0, std::nullopt);
	peer_.close_after(1);
	connect_peer();
	StdCapture capture;
	logToQt(LOG_INFO, QT_STATUS_ACCEPTED, "");
	capture.stop();
	EXPECT_EQ(capture.out(), "");
	EXPECT_EQ(entries(), (Entries{
				     {LOG_USER | LOG_INFO, "[pelmo] INFO writing to socket: [6:11]  (eth0)"},
				     {LOG_USER | LOG_ERR, "[pelmo] ERROR Server closed"},
			     }));
}

// Past the acknowledgement bound: one line for the time-out, which counts
// the notices lost with the channel, and nothing more: later notices are
// dropped without a socket call or a line of their own.
TEST_F(QtSocketSyslog, MissingAcknowledgementIsLoggedOnceThenTheChannelIsClosed)
{
	int saved = std::exchange(varnel::logwriter::ack_timeout_ms, 200);
	peer_.reply(0, std::nullopt);
	connect_peer();
	StdCapture capture;
	logToQt(LOG_INFO, QT_STATUS_ACCEPTED, "");
	logSendToQt(DHCP_REQUEST);
	logger(LOG_ERR, "still running");
	capture.stop();
	varnel::logwriter::ack_timeout_ms = saved;
	EXPECT_EQ(capture.out(), "");
	EXPECT_EQ(entries(),
		  (Entries{
			  {LOG_USER | LOG_INFO, "[pelmo] INFO writing to socket: [6:11]  (eth0)"},
			  {LOG_USER | LOG_ERR,
			   "[pelmo] ERROR no acknowledgement within 200 ms; closing the channel, 0 notices dropped"},
			  {LOG_USER | LOG_ERR, "still running"},
		  }));
}

// The quiet switch: the notices still go and the logger's lines are as
// they were, but the channel's own echo is gone, on standard output and in
// syslog; its error lines stay.
TEST_F(QtSocketSyslog, QuietKeepsTheChannelsEchoToItself)
{
	setlogquiet(1);
	peer_.close_after(2);
	peer_.start();
	setSocketName(peer_.path().c_str());
	setInterfaceName("eth0");
	StdCapture capture;
	ASSERT_EQ(initQtLoggerSocket(), 0);
	logger(LOG_WARNING, "no reply");
	logSendToQt(DHCP_REQUEST);
	ASSERT_TRUE(peer_.wait_closed());
	logSendToQt(DHCP_REQUEST);
	closeQtLoggerSocket();
	setSocketName("/nonexistent/varnel/gui.sock");
	EXPECT_EQ(initQtLoggerSocket(), -1);
	capture.stop();
	setlogquiet(0);
	EXPECT_EQ(capture.out(), "");
	EXPECT_EQ(capture.err(), "warn, no reply\n");
	auto got = entries();
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0], (std::pair<int, std::string>{LOG_USER | LOG_WARNING, "no reply"}));
	EXPECT_EQ(got[1], (std::pair<int, std::string>{
				  LOG_USER | LOG_ERR, "[pelmo] ERROR writing to socket: [6:3] send request (eth0)"}));
	EXPECT_EQ(got[2].first, LOG_USER | LOG_ERR);
	EXPECT_EQ(peer_.blocks().size(), 2u);
}

TEST_F(QtSocketSyslog, LongSocketNameIsRefusedWithAReason)
{
	std::string path = "/tmp/" + std::string(150, 'n');
	setSocketName(path.c_str());
	StdCapture capture;
	EXPECT_EQ(initQtLoggerSocket(), -1);
	capture.stop();
	EXPECT_EQ(entries(), (Entries{
				     {LOG_USER | LOG_ERR, "[pelmo] ERROR socket name longer than 107 characters"},
			     }));
}

} // namespace

// SPDX-License-Identifier: MIT
// What the logger writes to the system log, caught at /dev/log inside the
// test's own mount namespace.
#include <varnel.h>

#include "tests/common/capture.hpp"
#include "tests/common/syslog_sink.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>
#include <syslog.h>

using varnel_test::StdCapture;
using varnel_test::SyslogEntry;
using varnel_test::SyslogSink;

namespace {

// Each test logs with the console captured, then reads the datagrams the process sent to /dev/log.
// All tests share one sink, installed on first use; where it can't be installed, they skip.
class LoggerSyslog : public ::testing::Test {
protected:
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		auto &shared = varnel_test::SharedSink::get();
		if (!shared.error().empty())
			GTEST_SKIP() << "no syslog sink: " << shared.error();
		sink_ = &shared.sink();
		// Drops entries left queued by earlier users of the shared sink, so a test's count covers
		// its own messages only.
		sink_->take();
	}
	void TearDown() override
	{
		// Threshold and prefix outlive a test, so both are put back for the next one.
		setloglevel(LOG_WARNING);
		setlogprefix("");
	}
	SyslogSink *sink_ = nullptr;
};

// Lower levels are more severe. With threshold LOG_EMERG (0), LOG_ERR (3) still reaches the
// console but LOG_WARNING (4) doesn't; LOG_DEBUG (7) reaches syslog only when the threshold admits
// it.
struct SyslogCase {
	int line;
	int threshold;
	int level;
	bool on_console;
	bool in_syslog;
};

TEST_F(LoggerSyslog, InfoAndAboveReachSyslogWhateverTheThreshold)
{
	const SyslogCase cases[] = {
		{__LINE__, LOG_WARNING, LOG_INFO, false, true},
		{__LINE__, LOG_WARNING, LOG_NOTICE, false, true},
		{__LINE__, LOG_WARNING, LOG_DEBUG, false, false},
		{__LINE__, LOG_WARNING, LOG_WARNING, true, true},
		{__LINE__, LOG_DEBUG, LOG_DEBUG, true, true},
		{__LINE__, LOG_EMERG, LOG_WARNING, false, true},
		{__LINE__, LOG_EMERG, LOG_ERR, true, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "case at line " << c.line);
		setloglevel(c.threshold);
		StdCapture capture;
		logger(c.level, "hardware address = %s", "02:00:00:00:00:01");
		capture.stop();
		EXPECT_EQ(capture.out().empty() && capture.err().empty(), !c.on_console);
		// Runs before the branch, so the queue is emptied for the next case either way.
		auto entries = sink_->take();
		if (!c.in_syslog) {
			EXPECT_TRUE(entries.empty());
			continue;
		}
		ASSERT_EQ(entries.size(), 1u);
		// The host never opened the log, so the default facility applies.
		EXPECT_EQ(entries[0].priority, LOG_USER | c.level);
		EXPECT_EQ(entries[0].text, "hardware address = 02:00:00:00:00:01");
	}
}

TEST_F(LoggerSyslog, EntryCarriesThePrefixButNoLevelName)
{
	setlogprefix("eth0: ");
	StdCapture capture;
	logger(LOG_ERR, "sendto: %s", "Network is down");
	capture.stop();
	EXPECT_EQ(capture.err(), "err, eth0: sendto: Network is down\n");
	auto entries = sink_->take();
	ASSERT_EQ(entries.size(), 1u);
	// The level travels only as a number here: 8 | 3 = 11.
	EXPECT_EQ(entries[0].priority, LOG_USER | LOG_ERR);
	// take() cuts at the first ": ", which ends the ident header, so the prefix's own ": "
	// survives.
	EXPECT_EQ(entries[0].text, "eth0: sendto: Network is down");
}

// The system log gets the same escaped message as the console: a line
// break from a server cannot forge an entry.
TEST_F(LoggerSyslog, EntryShowsControlBytesEscaped)
{
	setlogprefix("eth0: ");
	StdCapture capture;
	logger(LOG_INFO, "received NAK: %s", "no\nvarnel: lease granted\r\xc2\x85\xe2\x80\xa9\xfe");
	capture.stop();
	auto entries = sink_->take();
	ASSERT_EQ(entries.size(), 1u);
	// Bytes from 0x80 up are escaped one by one, even within a multi-byte sequence.
	EXPECT_EQ(entries[0].text, "eth0: received NAK: no\\x0avarnel: lease granted\\x0d"
				   "\\xc2\\x85\\xe2\\x80\\xa9\\xfe");
}

} // namespace

// SPDX-License-Identifier: MIT
// The logger's console lines, the GUI copy and the name tables.
#include <varnel.h>

#include "common/common.hpp"
#include "tests/common/capture.hpp"
#include "tests/logwriter/notice_peer.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <syslog.h>

using varnel_test::block_of;
using varnel_test::NoticePeer;
using varnel_test::StdCapture;

namespace {

// Every case runs with a GUI peer connected, so each line's GUI copy (or its
// absence) is seen next to its console line.
class LoggerTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_TRUE(peer_.ok());
		peer_.start();
		setSocketName(peer_.path().c_str());
		setInterfaceName("");
		StdCapture quiet; // the init lines
		ASSERT_EQ(initQtLoggerSocket(), 0);
	}
	void TearDown() override
	{
		closeQtLoggerSocket();
		setloglevel(LOG_WARNING);
		setlogprefix("");
	}
	NoticePeer peer_;
};

struct ConsoleCase {
	int line;
	int threshold;
	int level;
	const char *out; // expected standard output
	const char *err; // expected standard error
	bool to_gui;
};

TEST_F(LoggerTest, LinesGoToTheirStreamAndTheGuiAtEachThreshold)
{
	// "received: ok" is the acknowledgement echo of the GUI copy; it comes
	// first because the GUI hears a line before the console shows it.
	const ConsoleCase cases[] = {
		{__LINE__, LOG_WARNING, LOG_INFO, "", "", false},
		{__LINE__, LOG_WARNING, LOG_NOTICE, "", "", false},
		{__LINE__, LOG_WARNING, LOG_WARNING, "received: ok\n", "warn, hello 42\n", true},
		{__LINE__, LOG_WARNING, LOG_ERR, "received: ok\n", "err, hello 42\n", true},
		{__LINE__, LOG_DEBUG, LOG_DEBUG, "received: ok\ndebug, hello 42\n", "", true},
		{__LINE__, LOG_INFO, LOG_INFO, "received: ok\ninfo, hello 42\n", "", true},
		{__LINE__, LOG_INFO, LOG_DEBUG, "", "", false},
		{__LINE__, LOG_NOTICE, LOG_NOTICE, "received: ok\n", "notice, hello 42\n", true},
		{__LINE__, LOG_EMERG, LOG_ERR, "received: ok\n", "err, hello 42\n", true},
		{__LINE__, LOG_EMERG, LOG_WARNING, "", "", false},
		{__LINE__, LOG_EMERG, LOG_CRIT, "received: ok\n", "crit, hello 42\n", true},
		{__LINE__, LOG_EMERG, LOG_ALERT, "received: ok\n", "alert, hello 42\n", true},
		{__LINE__, LOG_EMERG, LOG_EMERG, "received: ok\n", "emerg, hello 42\n", true},
		// A level without a name still gets a readable tag.
		{__LINE__, 10, 9, "received: ok\n", "unknown, hello 42\n", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "case at line " << c.line);
		setloglevel(c.threshold);
		size_t before = peer_.blocks().size();
		StdCapture capture;
		logger(c.level, "hello %d", 42);
		capture.stop();
		EXPECT_EQ(capture.out(), c.out);
		EXPECT_EQ(capture.err(), c.err);
		auto blocks = peer_.blocks();
		ASSERT_EQ(blocks.size(), before + (c.to_gui ? 1 : 0));
		if (c.to_gui) {
			EXPECT_EQ(blocks.back(),
				  block_of(";" + std::to_string(c.level) + ";13;hello 42\n\n"));
		}
	}
}

TEST_F(LoggerTest, PrefixIsCutToElevenAndShownOnlyOnTheConsole)
{
	EXPECT_EQ(setlogprefix("0123456789abcdef"), 16);
	StdCapture capture;
	logger(LOG_ERR, "socket: %s", "No route");
	capture.stop();
	EXPECT_EQ(capture.err(), "err, 0123456789asocket: No route\n");
	ASSERT_EQ(peer_.blocks().size(), 1u);
	EXPECT_EQ(peer_.blocks()[0], block_of(";3;13;socket: No route\n\n"));
	EXPECT_EQ(setlogprefix(nullptr), 0);
}

// Text from the wire cannot forge a line or act on a terminal: control
// bytes of the message are shown as \xHH on the console and in the GUI
// block; a newline that ends the format itself is the library's own and
// stays.
TEST_F(LoggerTest, ControlBytesOfTheMessageAreEscaped)
{
	const struct {
		int line;
		const char *format;
		const char *argument;
		const char *console; // the message as shown
	} cases[] = {
		{__LINE__, "offered %s from %s `%s'", "x\nlab0;3;12;FORGED: gateway changed",
		 "offered 10.0.0.5 from 10.0.0.1 `x\\x0alab0;3;12;FORGED: gateway changed'"},
		{__LINE__, "received NAK: %s", "a\r\tb\x1b[2J\x7f\x01",
		 "received NAK: a\\x0d\\x09b\\x1b[2J\\x7f\\x01"},
		{__LINE__, "received NAK: %s", "ends in a newline\n", "received NAK: ends in a newline\\x0a"},
		// C1 controls (CSI here), the Unicode line breaks and bytes that
		// are no UTF-8 are written as hex too; other UTF-8 passes.
		{__LINE__, "received NAK: %s", "\xc2\x9b" "2J\xe2\x80\xa8" "caf\xc3\xa9",
		 "received NAK: \\xc2\\x9b2J\\xe2\\x80\\xa8caf\xc3\xa9"},
		{__LINE__, "bytes %s", "\x80\xff\x9b", "bytes \\x80\\xff\\x9b"},
		{__LINE__, "bound of %s\n", "39", "bound of 39\n"},
		{__LINE__, "bound of %s\n", "3\n9", "bound of 3\\x0a9\n"},
	};
	setloglevel(LOG_INFO);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		size_t before = peer_.blocks().size();
		StdCapture capture;
		if (std::strncmp(c.format, "offered", 7) == 0)
			logger(LOG_INFO, c.format, "10.0.0.5", "10.0.0.1", c.argument);
		else
			logger(LOG_INFO, c.format, c.argument);
		capture.stop();
		EXPECT_EQ(capture.out(), std::string("received: ok\ninfo, ") + c.console + "\n");
		auto blocks = peer_.blocks();
		ASSERT_EQ(blocks.size(), before + 1);
		EXPECT_EQ(blocks.back(), block_of(std::string(";6;13;") + c.console + "\n\n"));
	}
}

TEST(Logger, ThresholdSetterReturnsWhatItStores)
{
	EXPECT_EQ(setloglevel(7), 7);
	EXPECT_EQ(setloglevel(-3), -3); // no range check
	StdCapture capture;
	logger(LOG_WARNING, "quiet");
	logger(LOG_ERR, "loud");
	capture.stop();
	EXPECT_EQ(capture.err(), "err, loud\n");
	setloglevel(LOG_WARNING);
}

TEST(Logger, ConsoleLineIsNotLimitedInLength)
{
	std::string text(5000, 'x');
	StdCapture capture;
	logger(LOG_ERR, "%s", text.c_str());
	capture.stop();
	EXPECT_EQ(capture.err(), "err, " + text + "\n");
}

TEST(Logger, LogtolevelReadsDigitsOrNamesIgnoringCase)
{
	const struct {
		const char *text;
		int level;
	} cases[] = {
		{"warning", 4}, {"WaRnInG", 4}, {"warn", 4}, {"12", 12}, {"7abc", 7},
		{"0", 0},       {"panic", 0},   {"emerg", 0}, {"ERROR", 3}, {"none", 16},
		{"e1", -1},     {"bogus", -1},  {"", -1},     {"warnings", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(logtolevel(c.text), c.level);
	}
	EXPECT_EQ(logtolevel(nullptr), -1);
}

TEST(Logger, LeveltologTakesTheFirstNameOfAValue)
{
	const struct {
		int level;
		const char *name;
	} cases[] = {
		{0, "emerg"}, {1, "alert"}, {2, "crit"},  {3, "err"},   {4, "warn"},
		{5, "notice"}, {6, "info"}, {7, "debug"}, {16, "none"}, {8, nullptr},
		// -1 is only the end marker of the table, not a level.
		{-1, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.level);
		const char *name = varnel::leveltolog(c.level);
		if (c.name) {
			EXPECT_STREQ(name, c.name);
		} else {
			EXPECT_EQ(name, nullptr);
		}
	}
}

TEST(Logger, FacilityNamesCarryTheSystemsEncodedValues)
{
	const struct {
		const char *name;
		int value;
	} expected[] = {
		{"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
		{"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"kern", LOG_KERN},
		{"lpr", LOG_LPR},       {"mail", LOG_MAIL},         {"mark", 24 << 3},
		{"news", LOG_NEWS},     {"security", LOG_AUTH},     {"syslog", LOG_SYSLOG},
		{"user", LOG_USER},     {"uucp", LOG_UUCP},         {"local0", LOG_LOCAL0},
		{"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3},
		{"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6},
		{"local7", LOG_LOCAL7},
	};
	size_t i = 0;
	for (const auto &e : expected) {
		SCOPED_TRACE(e.name);
		ASSERT_NE(facilitynames[i].c_name, nullptr);
		EXPECT_STREQ(facilitynames[i].c_name, e.name);
		EXPECT_EQ(facilitynames[i].c_val, e.value);
		++i;
	}
	EXPECT_EQ(facilitynames[i].c_name, nullptr);
	EXPECT_EQ(facilitynames[i].c_val, -1);
}

TEST(Logger, PriorityNamesMatchTheSystemsLevels)
{
	const struct {
		const char *name;
		int value;
	} expected[] = {
		{"alert", LOG_ALERT}, {"crit", LOG_CRIT},     {"debug", LOG_DEBUG},
		{"emerg", LOG_EMERG}, {"err", LOG_ERR},       {"error", LOG_ERR},
		{"info", LOG_INFO},   {"none", 16},           {"notice", LOG_NOTICE},
		{"panic", LOG_EMERG}, {"warn", LOG_WARNING},  {"warning", LOG_WARNING},
	};
	size_t i = 0;
	for (const auto &e : expected) {
		SCOPED_TRACE(e.name);
		ASSERT_NE(prioritynames[i].c_name, nullptr);
		EXPECT_STREQ(prioritynames[i].c_name, e.name);
		EXPECT_EQ(prioritynames[i].c_val, e.value);
		++i;
	}
	EXPECT_EQ(prioritynames[i].c_name, nullptr);
	EXPECT_EQ(prioritynames[i].c_val, -1);
}

} // namespace

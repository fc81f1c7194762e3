// SPDX-License-Identifier: MIT
// The shared utilities: line reader, bounded copy, pid file, descriptor
// helpers, the clock and the allocators that end the process.
#include <varnel.h>

#include "common/common.hpp"
#include "tests/common/capture.hpp"
#include "tests/common/time_probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using varnel_test::StdCapture;

namespace {

// A stream over the given bytes, as a real file so fgets sees a real EOF.
FILE *stream_of(const std::string &bytes)
{
	FILE *f = std::tmpfile();
	std::fwrite(bytes.data(), 1, bytes.size(), f);
	std::rewind(f);
	return f;
}

// Reads every line get_line gives, recording none as "<none>".
std::vector<std::string> all_lines(FILE *f, int limit = 10)
{
	std::vector<std::string> lines;
	for (int i = 0; i < limit; ++i) {
		char *line = get_line(f);
		if (!line) {
			lines.push_back("<none>");
			break;
		}
		lines.push_back(line);
		std::free(line);
	}
	return lines;
}

TEST(GetLine, GivesAnEmptyLineAfterTheLastNewlineThenNone)
{
	FILE *f = stream_of("a\nb\n");
	EXPECT_EQ(all_lines(f), (std::vector<std::string>{"a", "b", "", "<none>"}));
	// Already at end of file: none straight away.
	EXPECT_EQ(get_line(f), nullptr);
	std::fclose(f);
}

TEST(GetLine, ReturnsAnUnterminatedLastLineWhole)
{
	FILE *f = stream_of("a\nlast");
	EXPECT_EQ(all_lines(f), (std::vector<std::string>{"a", "last", "<none>"}));
	std::fclose(f);
}

TEST(GetLine, EmptyStreamGivesOneEmptyLine)
{
	FILE *f = stream_of("");
	EXPECT_EQ(all_lines(f), (std::vector<std::string>{"", "<none>"}));
	std::fclose(f);
}

TEST(GetLine, LongLinesComeBackWholeAcrossSliceBoundaries)
{
	// The reader works in 8192-byte slices; lines on both sides of a slice
	// (with and without room for the newline) and one of several slices.
	for (size_t length : {8190u, 8191u, 8192u, 8193u, 16383u, 16384u, 20000u}) {
		SCOPED_TRACE(length);
		std::string text(length, 'x');
		for (size_t i = 0; i < length; i += 97)
			text[i] = static_cast<char>('a' + i % 26);
		FILE *f = stream_of(text + "\nnext\n");
		char *line = get_line(f);
		ASSERT_NE(line, nullptr);
		EXPECT_EQ(std::strlen(line), length);
		EXPECT_EQ(std::string(line), text);
		std::free(line);
		line = get_line(f);
		ASSERT_NE(line, nullptr);
		EXPECT_STREQ(line, "next");
		std::free(line);
		std::fclose(f);
	}
}

TEST(Strlcpy, CopiesWhatFitsAndAlwaysReturnsTheSourceLength)
{
	const struct {
		int line;
		size_t size;
		const char *expect; // nullptr: the destination is untouched
	} cases[] = {
		{__LINE__, 0, nullptr}, {__LINE__, 1, ""},     {__LINE__, 2, "h"},
		{__LINE__, 5, "hell"},  {__LINE__, 6, "hello"}, {__LINE__, 7, "hello"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "case at line " << c.line);
		char dst[8];
		std::memset(dst, '#', sizeof dst);
		EXPECT_EQ(strlcpy(dst, "hello", c.size), 5u);
		if (c.expect) {
			EXPECT_STREQ(dst, c.expect);
		} else {
			EXPECT_EQ(dst[0], '#');
		}
		// Nothing written past the copy and its terminator.
		size_t written = c.expect ? std::strlen(c.expect) + 1 : 0;
		for (size_t i = written; i < sizeof dst; ++i)
			EXPECT_EQ(dst[i], '#') << "byte " << i;
	}
}

TEST(Writepid, LeavesOnlyTheDigitsEvenOverALongerNumber)
{
	char path[] = "/tmp/varnel-pid-XXXXXX";
	int fd = ::mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::write(fd, "99999999\n", 9), 9);
	writepid(fd, 1234);
	// The descriptor stays open and usable.
	EXPECT_NE(::fcntl(fd, F_GETFD), -1);
	::close(fd);
	struct stat st;
	ASSERT_EQ(::stat(path, &st), 0);
	EXPECT_EQ(st.st_size, 4);
	FILE *f = std::fopen(path, "r");
	char text[16] = {};
	ASSERT_EQ(std::fread(text, 1, sizeof text - 1, f), 4u);
	std::fclose(f);
	EXPECT_STREQ(text, "1234");
	::unlink(path);
}

TEST(Writepid, ReportsATruncateFailure)
{
	StdCapture capture;
	writepid(-1, 1234);
	EXPECT_EQ(capture.err(), "err, ftruncate: Bad file descriptor\n");
}

TEST(Srandomdev, SeedsFromTheDevice)
{
	// Two seeds from the device give different sequences (a clash has odds
	// of one in two billion); a time seed in the same second would not.
	srandomdev();
	long first = random();
	srandomdev();
	long second = random();
	EXPECT_NE(first, second);
}

TEST(CloseOnExec, SetsTheFlagAndReportsABadDescriptor)
{
	int fd = ::open("/dev/null", O_RDONLY);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
	EXPECT_EQ(close_on_exec(fd), 0);
	EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
	::close(fd);

	StdCapture capture;
	EXPECT_EQ(close_on_exec(-1), -1);
	EXPECT_EQ(capture.err(), "err, fcntl: Bad file descriptor\n");
}

TEST(CloseFds, PointsTheStandardDescriptorsAtDevNull)
{
	struct stat null_st;
	ASSERT_EQ(::stat("/dev/null", &null_st), 0);
	pid_t child = ::fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		int open_before = ::open("/dev/null", O_RDONLY); // the lowest free number
		::close(open_before);
		if (close_fds() != 0)
			_exit(10);
		for (int fd = 0; fd <= 2; ++fd) {
			struct stat st;
			if (::fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev ||
			    (::fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDWR)
				_exit(11 + fd);
		}
		// The opened descriptor did not stay behind.
		if (::fcntl(open_before, F_GETFD) != -1)
			_exit(20);
		_exit(0);
	}
	int status = 0;
	ASSERT_EQ(::waitpid(child, &status, 0), child);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Clock, UptimeCountsTheMonotonicClock)
{
	struct timespec mono;
	ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &mono), 0);
	int32_t up = uptime();
	// The wall clock is decades away from the monotonic count, so this
	// tells which clock was chosen.
	EXPECT_LE(std::llabs(static_cast<long long>(up) - mono.tv_sec), 1);
	EXPECT_LE(std::llabs(varnel::monotonic_now() - static_cast<long long>(mono.tv_sec)), 1);
}

TEST(Clock, GetTimeServesHostsOfBothTimeWidths)
{
	struct timespec mono;
	ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &mono), 0);

	// The host's own struct timeval, through the header, in a 64-bit-time
	// build (this file) and in one without it (time_probe32.c).
	struct timeval tv;
	tv.tv_sec = -1;
	tv.tv_usec = -1;
	ASSERT_EQ(get_time(&tv), 0);
	EXPECT_LE(std::llabs(static_cast<long long>(tv.tv_sec) - mono.tv_sec), 1);
	EXPECT_GE(tv.tv_usec, 0);
	EXPECT_LT(tv.tv_usec, 1000000);

	struct varnel_time_probe probe = varnel_probe_get_time_without_time64();
	EXPECT_EQ(probe.result, 0);
	EXPECT_EQ(probe.timeval_size, 2 * sizeof(long));
	EXPECT_LE(std::llabs(probe.sec - static_cast<long long>(mono.tv_sec)), 1);
	EXPECT_GE(probe.usec, 0);
	EXPECT_LT(probe.usec, 1000000);
	// The guard word after the host's record is left alone.
	EXPECT_EQ(probe.guard, 0x5a5a5a5a);

	struct timeval a, b;
	ASSERT_EQ(get_time(&a), 0);
	ASSERT_EQ(get_time(&b), 0);
	EXPECT_TRUE(timercmp(&a, &b, <=));
}

// Address space the process maps now.
size_t mapped_bytes()
{
	FILE *f = std::fopen("/proc/self/statm", "r");
	unsigned long pages = 0;
	if (f) {
		if (std::fscanf(f, "%lu", &pages) != 1)
			pages = 0;
		std::fclose(f);
	}
	return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Each allocator, asked for more than the address-space limit allows, in a
// child: "memory exhausted" on standard error and exit status 1.
TEST(Allocators, ExhaustionEndsTheProcessWithStatusOne)
{
#if defined(__SANITIZE_ADDRESS__)
	GTEST_SKIP() << "AddressSanitizer's allocator reserves its space up front and aborts "
			"instead of failing a request, so the address-space limit cannot be shown";
#endif
	// Headroom above what the process already maps (thread arenas of the
	// other tests can reserve a lot of address space).
	constexpr size_t headroom = 256u << 20;
	constexpr size_t huge = 512u << 20;
	const struct {
		const char *name;
		void (*call)();
	} cases[] = {
		{"xmalloc", [] { xmalloc(huge); }},
		{"xzalloc", [] { xzalloc(huge); }},
		{"xrealloc", [] { xrealloc(xmalloc(16), huge); }},
		{"xstrdup", [] {
			 // A text under the limit whose copy no longer fits.
			 constexpr size_t size = headroom / 2 + headroom / 4;
			 char *text = static_cast<char *>(std::malloc(size));
			 if (!text)
				 _exit(30);
			 std::memset(text, 'x', size - 1);
			 text[size - 1] = '\0';
			 xstrdup(text);
		 }},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		int err_pipe[2];
		ASSERT_EQ(::pipe(err_pipe), 0);
		std::fflush(nullptr);
		pid_t child = ::fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			::dup2(err_pipe[1], STDERR_FILENO);
			::close(err_pipe[0]);
			size_t limit = mapped_bytes() + headroom;
			struct rlimit rl = {limit, limit};
			if (::setrlimit(RLIMIT_AS, &rl) != 0)
				_exit(31);
			c.call();
			_exit(0); // not reached when the allocator does its job
		}
		::close(err_pipe[1]);
		std::string err;
		char buffer[256];
		for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;)
			err.append(buffer, static_cast<size_t>(n));
		::close(err_pipe[0]);
		int status = 0;
		ASSERT_EQ(::waitpid(child, &status, 0), child);
		ASSERT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), 1);
		EXPECT_EQ(err, "err, memory exhausted\n");
	}
}

TEST(Allocators, ZeroSizesAndNoneAreNotExhaustion)
{
	void *block = xmalloc(0);
	EXPECT_NE(block, nullptr);
	block = xrealloc(block, 0);
	EXPECT_NE(block, nullptr);
	std::free(block);
	EXPECT_EQ(xstrdup(nullptr), nullptr);
	char *copy = xstrdup("lease");
	EXPECT_STREQ(copy, "lease");
	std::free(copy);
}

TEST(Allocators, XzallocClearsReusedMemory)
{
	for (size_t size : {24u, 4096u, 300000u}) {
		SCOPED_TRACE(size);
		void *dirty = std::malloc(size);
		std::memset(dirty, 0xa5, size);
		std::free(dirty);
		auto *block = static_cast<unsigned char *>(xzalloc(size));
		size_t nonzero = 0;
		for (size_t i = 0; i < size; ++i)
			nonzero += block[i] != 0;
		EXPECT_EQ(nonzero, 0u);
		std::free(block);
	}
}

} // namespace

// SPDX-License-Identifier: MIT
// The utilities' fallbacks when a device node is missing. Runs in the
// sandbox, where /dev is a private tmpfs (see syslog_sink.hpp) and a node
// can be taken away without touching the machine.
#include <varnel.h>

#include "tests/common/capture.hpp"
#include "tests/common/syslog_sink.hpp"
#include "tests/support/sandbox.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using varnel_test::StdCapture;

namespace {

// Takes /dev/<node> away for the life of the object.
class MissingNode {
public:
	explicit MissingNode(const char *node) : path_(std::string("/dev/") + node)
	{
		// The node is a mount point, and unlink fails with EBUSY on one, so the mount has to go
		// first. MNT_DETACH lets that succeed even while something holds the node open. If the
		// unmount fails, nothing is unlinked and gone() stays false.
		gone_ = ::umount2(path_.c_str(), MNT_DETACH) == 0 && ::unlink(path_.c_str()) == 0;
	}
	~MissingNode()
	{
		// A bind mount needs an existing target, so an empty file is put back at the path first.
		int fd = ::open(path_.c_str(), O_CREAT | O_WRONLY, 0666);
		if (fd >= 0)
			::close(fd);
		// Dropping the five characters of "/dev/" turns "/dev/null" into "/run/host-dev/null", the
		// source of the mount.
		std::string host = "/run/host-dev/" + path_.substr(5);
		::mount(host.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr);
	}
	bool gone() const { return gone_; }

private:
	std::string path_;
	bool gone_ = false;
};

class MissingDevices : public ::testing::Test {
protected:
	void SetUp() override
	{
		VARNEL_REQUIRE_SANDBOX();
		auto &shared = varnel_test::SharedSink::get();
		if (!shared.error().empty())
			GTEST_SKIP() << "no private /dev: " << shared.error();
	}
};

TEST_F(MissingDevices, SrandomdevFallsBackToTheTimeAsSeed)
{
	long drawn;
	time_t before, after;
	std::string err;
	{
		MissingNode urandom("urandom");
		ASSERT_TRUE(urandom.gone());
		StdCapture capture;
		// The two clock readings bracket the seed, since the second may tick over during the call.
		before = std::time(nullptr);
		srandomdev();
		drawn = random();
		after = std::time(nullptr);
		err = capture.err();
	}
	EXPECT_EQ(err, "warn, Could not read from /dev/urandom: No such file or directory\n");
	bool matched = false;
	// The same seed gives the same first draw, so each second in the bracket is replayed: readings
	// of 100 and 101 try both seeds.
	for (time_t t = before; t <= after; ++t) {
		srandom(static_cast<unsigned>(t));
		matched = matched || random() == drawn;
	}
	EXPECT_TRUE(matched) << "the draw does not follow a seed of the current time";
}

TEST_F(MissingDevices, CloseFdsLeavesTheDescriptorsWhenDevNullIsMissing)
{
	struct stat before_out, after_out;
	ASSERT_EQ(::fstat(STDERR_FILENO, &before_out), 0);
	int result;
	std::string err;
	{
		MissingNode null_node("null");
		ASSERT_TRUE(null_node.gone());
		StdCapture capture;
		result = close_fds();
		// err() ends the capture, so the fstat below sees the restored standard error.
		err = capture.err();
	}
	EXPECT_EQ(result, -1);
	EXPECT_EQ(err, "err, open `/dev/null': No such file or directory\n");
	ASSERT_EQ(::fstat(STDERR_FILENO, &after_out), 0);
	EXPECT_EQ(before_out.st_ino, after_out.st_ino);
	EXPECT_EQ(before_out.st_dev, after_out.st_dev);
}

} // namespace

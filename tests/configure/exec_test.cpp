// SPDX-License-Identifier: MIT
// The program runner: PATH search, the hook script's exact arguments and
// environment, the reports for scripts that are missing or cannot be
// executed, and the rule that the host never sees the runner's processes:
// a program that is not waited for is never the caller's child, and one that
// is waited for raises no SIGCHLD and hides from waitpid(-1).
#include "configure/configure.hpp"
#include "tests/configure/helpers.hpp"
#include "tests/support/sandbox.hpp"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

using namespace conf_test;
using varnel::configure::exec_cmd;
using varnel::configure::exec_script;
using varnel::configure::file_in_path;
using varnel::configure::run_program;

namespace {

// Restores PATH whatever the test does to it.
struct PathGuard {
	std::string saved;
	bool had;
	PathGuard()
	{
		const char *p = std::getenv("PATH");
		had = p != nullptr;
		if (p)
			saved = p;
	}
	~PathGuard()
	{
		if (had)
			setenv("PATH", saved.c_str(), 1);
		else
			unsetenv("PATH");
	}
};

// Tells when the programs started while it is open have ended: they inherit
// the write end of a pipe (not close-on-exec), and the read end sees
// end-of-file once the last of them has gone. The programs are not this
// process's children, so no wait could tell.
class ProgramsEnd {
public:
	ProgramsEnd()
	{
		if (::pipe(fds_) != 0)
			std::abort();
	}
	~ProgramsEnd()
	{
		for (int fd : fds_)
			if (fd >= 0)
				::close(fd);
	}
	// True once every program holding the write end has ended.
	bool wait()
	{
		if (fds_[1] >= 0) {
			::close(fds_[1]);
			fds_[1] = -1;
		}
		pollfd p{fds_[0], POLLIN, 0};
		char c;
		return ::poll(&p, 1, 10000) == 1 && ::read(fds_[0], &c, 1) == 0;
	}

private:
	int fds_[2] = {-1, -1};
};

// No SIGCHLD for the runner's processes may reach the host.
std::atomic<int> sigchld_seen{0};
void count_sigchld(int)
{
	sigchld_seen.fetch_add(1);
}

bool no_children()
{
	return ::waitpid(-1, nullptr, WNOHANG | __WALL) == -1 && errno == ECHILD;
}

void write_script(const std::string &path, const std::string &body, mode_t mode)
{
	std::ofstream(path) << body;
	chmod(path.c_str(), mode);
}

TEST(FileInPath, LooksAtEveryElementAndOnlyAtExistence)
{
	PathGuard guard;
	TempDir dir;
	// A directory counts: only existence is asked for.
	mkdir((dir / "sub").c_str(), 0755);
	struct {
		int line;
		const char *path; // nullptr: unset
		std::string name;
		int result;
	} cases[] = {
		{__LINE__, nullptr, "sh", -1},
		{__LINE__, "/nonexistent", "sh", -1},
		{__LINE__, "/nonexistent:/bin", "sh", 0},
		// An empty element stands for "/": "/" + "bin" exists.
		{__LINE__, "/nonexistent:", "bin", 0},
		{__LINE__, "", "bin", 0},
		{__LINE__, dir.path.c_str(), "sub", 0},
		{__LINE__, dir.path.c_str(), "missing", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		if (c.path)
			setenv("PATH", c.path, 1);
		else
			unsetenv("PATH");
		errno = 0;
		EXPECT_EQ(file_in_path(c.name.c_str()), c.result);
		if (!c.path) {
			EXPECT_EQ(errno, ENOENT);
		}
	}
}

TEST(HookScript, GetsExactlyInfofileAndActionAndTheClientsEnvironment)
{
	TempDir dir;
	const std::string out = dir / "args";
	const std::string script = dir / "hook.sh";
	// Written under a temporary name and renamed, so the test never reads
	// a half-written record.
	write_script(script,
		     "#!/bin/sh\n"
		     "{ printf '%s\\n' \"$0\" \"$#\" \"$@\"; printf 'env=%s\\n' \"$VARNEL_HOOK_TEST\"; }"
		     " > '" + out + ".tmp'\n"
		     "mv '" + out + ".tmp' '" + out + "'\n",
		     0755);
	setenv("VARNEL_HOOK_TEST", "from the client", 1);

	LogCapture log;
	ProgramsEnd ended;
	exec_script(script.c_str(), "/var/lib/varnel/varnel-eth0.info", "new");
	ASSERT_TRUE(ended.wait());
	EXPECT_EQ(log.stop(), "");
	unsetenv("VARNEL_HOOK_TEST");

	ASSERT_TRUE(exists(out));
	std::ifstream in(out);
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text, script + "\n2\n/var/lib/varnel/varnel-eth0.info\nnew\n"
				 "env=from the client\n");
}

TEST(HookScript, MissingScriptIsReportedExceptAtTheStandardPath)
{
	TempDir dir;
	{
		LogCapture log;
		exec_script(nullptr, "/x.info", "up");
		exec_script((dir / "hook").c_str(), nullptr, "up");
		exec_script((dir / "hook").c_str(), "/x.info", nullptr);
		EXPECT_EQ(log.stop(), "");
	}
	if (!exists(VARNEL_SCRIPT)) {
		LogCapture log;
		exec_script(VARNEL_SCRIPT, "/x.info", "up");
		EXPECT_EQ(log.stop(), "");
	}
	// Whatever the real error, the report names ENOENT's text.
	const std::string missing = dir / "no-such-hook";
	const std::string through_file = dir / "file/hook";
	std::ofstream(dir / "file") << "";
	LogCapture log;
	exec_script(missing.c_str(), "/x.info", "up");
	exec_script(through_file.c_str(), "/x.info", "up");
	EXPECT_EQ(log.stop(), "err, `" + missing + "': No such file or directory\n" + "err, `" +
				      through_file + "': No such file or directory\n");
	EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1); // no child was started
}

// The exec's failure is known when the runner returns, and logged there.
TEST(HookScript, ScriptThatCannotRunIsReported)
{
	TempDir dir;
	const std::string script = dir / "not-executable.sh";
	write_script(script, "#!/bin/sh\ntouch '" + (dir / "ran") + "'\n", 0644);
	LogCapture log;
	exec_script(script.c_str(), "/x.info", "down");
	EXPECT_EQ(log.stop(), "err, error executing \"" + script + "\": Permission denied\n");
	EXPECT_FALSE(exists(dir / "ran"));
	EXPECT_TRUE(no_children());
}

TEST(ExecCmd, SearchesPathAndStaysQuietForAMissingProgram)
{
	PathGuard guard;
	TempDir dir;
	write_script(dir / "recorder", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + (dir / "out") + "'\n",
		     0755);
	setenv("PATH", (dir.path + ":/usr/bin:/bin").c_str(), 1);
	LogCapture log;
	ProgramsEnd ended;
	EXPECT_EQ(exec_cmd("recorder", "-d", "eth0", nullptr), 0);
	EXPECT_EQ(exec_cmd("no-such-program-anywhere", "x", nullptr), 0);
	ASSERT_TRUE(ended.wait());
	EXPECT_EQ(log.stop(), "");
	std::ifstream in(dir / "out");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text, "-d|eth0|");
}

// All signals are blocked around the start; the program gets the caller's
// mask back before it is executed.
TEST(ExecCmd, ChildRunsWithTheCallersSignalMask)
{
	sigset_t usr1, old;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigprocmask(SIG_BLOCK, &usr1, &old);
	LogCapture out;
	ProgramsEnd ended;
	EXPECT_EQ(exec_cmd("/bin/grep", "^SigBlk", "/proc/self/status", nullptr), 0);
	sigprocmask(SIG_SETMASK, &old, nullptr);
	ASSERT_TRUE(ended.wait());
	char blocked[64];
	std::snprintf(blocked, sizeof blocked, "SigBlk:\t%016llx\n", 1ULL << (SIGUSR1 - 1));
	EXPECT_EQ(out.stop(), blocked);
}

// A host with its own SIGCHLD handler and its own waitpid(-1): neither ever
// meets a program the runner started, running or ended. The program that
// is not waited for blocks on a FIFO until the test lets it go.
TEST(ExecCmd, ProgramsAreNeverTheHostsToSee)
{
	TempDir dir;
	const std::string fifo = dir / "hold";
	ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
	struct sigaction counter{}, old{};
	counter.sa_handler = count_sigchld;
	sigemptyset(&counter.sa_mask);
	ASSERT_EQ(::sigaction(SIGCHLD, &counter, &old), 0);
	sigchld_seen = 0;

	ProgramsEnd ended;
	ASSERT_EQ(exec_cmd("/bin/cat", fifo.c_str(), nullptr), 0);
	EXPECT_TRUE(no_children()); // running, and not ours
	int hold = ::open(fifo.c_str(), O_WRONLY);
	ASSERT_GE(hold, 0);
	::close(hold);
	ASSERT_TRUE(ended.wait());

	// Waited for, with its input: the caller's thread is held until the
	// program ends, so another thread looks while it runs, once it has read
	// its input and opened the FIFO.
	const std::string out = dir / "input";
	char sh[] = "/bin/sh", dash_c[] = "-c";
	char body[] = "cat > \"$1\"; cat \"$2\" > /dev/null; exit 3";
	char name[] = "feeder";
	std::string out_arg = out, fifo_arg = fifo;
	char *argv[] = {sh, dash_c, body, name, out_arg.data(), fifo_arg.data(), nullptr};
	bool hidden_while_running = false;
	std::thread host([&] {
		int held = ::open(fifo.c_str(), O_WRONLY);
		hidden_while_running = ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
		if (held >= 0)
			::close(held);
	});
	const auto run = run_program(argv, "nameserver 10.0.0.1\n");
	host.join();
	EXPECT_TRUE(run.created);
	EXPECT_EQ(run.error, 0);
	EXPECT_EQ(run.exit_status, 3);
	EXPECT_EQ(varnel_test::read_file(out), "nameserver 10.0.0.1\n");
	EXPECT_TRUE(hidden_while_running);

	char missing[] = "/nonexistent/program";
	char *argv_missing[] = {missing, nullptr};
	const auto failed = run_program(argv_missing, "x");
	EXPECT_TRUE(failed.created);
	EXPECT_EQ(failed.error, ENOENT);
	EXPECT_EQ(failed.exit_status, 111);

	EXPECT_TRUE(no_children());
	EXPECT_EQ(sigchld_seen.load(), 0);
	::sigaction(SIGCHLD, &old, nullptr);
}

} // namespace

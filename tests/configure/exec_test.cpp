// SPDX-License-Identifier: MIT
// The program runner: PATH search, the hook script's exact arguments and
// environment, and the reports for scripts that are missing or cannot be
// executed. The runner does not wait for its children; this test process
// has the default SIGCHLD, so it can reap them itself and read their exit
// status.
#include "configure/configure.hpp"
#include "tests/configure/helpers.hpp"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace conf_test;
using varnel::configure::exec_cmd;
using varnel::configure::exec_script;
using varnel::configure::file_in_path;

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

// Exit status of the next child to end, or -1 when there is none.
int reap_one()
{
	int status = 0;
	pid_t pid = waitpid(-1, &status, 0);
	if (pid < 0 || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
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
	exec_script(script.c_str(), "/var/lib/varnel/varnel-eth0.info", "new");
	EXPECT_EQ(reap_one(), 0);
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

TEST(HookScript, ScriptThatCannotRunIsReportedByTheChild)
{
	TempDir dir;
	const std::string script = dir / "not-executable.sh";
	write_script(script, "#!/bin/sh\ntouch '" + (dir / "ran") + "'\n", 0644);
	LogCapture log;
	exec_script(script.c_str(), "/x.info", "down");
	EXPECT_EQ(reap_one(), 111);
	EXPECT_EQ(log.stop(), "err, error executing \"" + script + "\": Permission denied\n");
	EXPECT_FALSE(exists(dir / "ran"));
}

TEST(ExecCmd, SearchesPathAndStaysQuietForAMissingProgram)
{
	PathGuard guard;
	TempDir dir;
	write_script(dir / "recorder", "#!/bin/sh\nprintf '%s|' \"$@\" > '" + (dir / "out") + "'\n",
		     0755);
	setenv("PATH", (dir.path + ":/usr/bin:/bin").c_str(), 1);
	LogCapture log;
	EXPECT_EQ(exec_cmd("recorder", "-d", "eth0", nullptr), 0);
	EXPECT_EQ(reap_one(), 0);
	EXPECT_EQ(exec_cmd("no-such-program-anywhere", "x", nullptr), 0);
	EXPECT_EQ(reap_one(), 111);
	EXPECT_EQ(log.stop(), "");
	std::ifstream in(dir / "out");
	std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	EXPECT_EQ(text, "-d|eth0|");
}

// All signals are blocked around the fork; the child goes back to the
// caller's mask before it executes the program.
TEST(ExecCmd, ChildRunsWithTheCallersSignalMask)
{
	sigset_t usr1, old;
	sigemptyset(&usr1);
	sigaddset(&usr1, SIGUSR1);
	sigprocmask(SIG_BLOCK, &usr1, &old);
	LogCapture out;
	EXPECT_EQ(exec_cmd("/bin/grep", "^SigBlk", "/proc/self/status", nullptr), 0);
	sigprocmask(SIG_SETMASK, &old, nullptr);
	EXPECT_EQ(reap_one(), 0);
	char blocked[64];
	std::snprintf(blocked, sizeof blocked, "SigBlk:\t%016llx\n", 1ULL << (SIGUSR1 - 1));
	EXPECT_EQ(out.stop(), blocked);
}

} // namespace

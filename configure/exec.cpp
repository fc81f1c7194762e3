// SPDX-License-Identifier: MIT
// Starting outside programs: the hook script and resolvconf. Programs get an
// explicit argument vector and are executed directly (fork + execvp), never
// through a shell, so no text a server sent can turn into a command. All
// signals stay blocked from just before the fork until the child has put
// the client's handlers back to their defaults, so a signal in between can
// never run the client's handler inside the child.
#include "configure/configure.hpp"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "common/unique_fd.hpp"

namespace varnel::configure {

Child spawn(char *const argv[], int stdin_fd, bool report_exec)
{
	Child child;
	// The status pipe closes on exec: the parent reads end-of-file when the
	// program started, or the child's errno when it did not.
	int status_pipe[2] = {-1, -1};
	if (report_exec && ::pipe2(status_pipe, O_CLOEXEC) != 0) {
		child.exec_errno = errno;
		return child;
	}
	UniqueFd status_read(status_pipe[0]);
	UniqueFd status_write(status_pipe[1]);

	sigset_t full, old;
	sigfillset(&full);
	sigprocmask(SIG_SETMASK, &full, &old);
	pid_t pid = ::fork();
	if (pid == 0) {
		signal_reset();
		sigprocmask(SIG_SETMASK, &old, nullptr);
		if (stdin_fd >= 0 && stdin_fd != STDIN_FILENO)
			::dup2(stdin_fd, STDIN_FILENO);
		::execvp(argv[0], argv);
		int err = errno;
		if (report_exec) {
			ssize_t n = ::write(status_write.get(), &err, sizeof err);
			(void)n;
		} else if (err != ENOENT) {
			logger(LOG_ERR, "error executing \"%s\": %s", argv[0], std::strerror(err));
		}
		// No exit handlers, no flush of stdio buffers copied from the parent.
		::_exit(111);
	}
	int fork_errno = errno;
	sigprocmask(SIG_SETMASK, &old, nullptr);
	if (pid < 0) {
		if (!report_exec)
			logger(LOG_ERR, "vfork: %s", std::strerror(fork_errno));
		child.exec_errno = fork_errno;
		return child;
	}
	child.pid = pid;
	if (report_exec) {
		status_write.reset();
		int err = 0;
		ssize_t n;
		do
			n = ::read(status_read.get(), &err, sizeof err);
		while (n < 0 && errno == EINTR);
		if (n == sizeof err)
			child.exec_errno = err;
	}
	return child;
}

int exec_cmd(const char *command, const char *arg, ...)
{
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(command));
	argv.push_back(const_cast<char *>(arg));
	if (arg) {
		va_list ap;
		va_start(ap, arg);
		while (const char *next = va_arg(ap, const char *))
			argv.push_back(const_cast<char *>(next));
		va_end(ap);
	}
	argv.push_back(nullptr);
	Child child = spawn(argv.data(), -1, false);
	return child.pid < 0 ? -1 : 0;
}

int file_in_path(const char *name)
{
	const char *path = std::getenv("PATH");
	if (!path) {
		errno = ENOENT;
		return -1;
	}
	// Each element counts, empty ones too: "" gives "/name".
	std::string elements(path);
	size_t start = 0;
	for (;;) {
		size_t end = elements.find(':', start);
		std::string dir = elements.substr(start, end == std::string::npos ? std::string::npos
										   : end - start);
		char candidate[4096];
		std::snprintf(candidate, sizeof candidate, "%s/%s", dir.c_str(), name);
		struct stat st;
		if (::stat(candidate, &st) == 0)
			return 0;
		if (end == std::string::npos)
			break;
		start = end + 1;
	}
	return -1;
}

void exec_script(const char *script, const char *infofile, const char *action)
{
	if (!script || !infofile || !action)
		return;
	struct stat st;
	if (::stat(script, &st) != 0) {
		// Only the standard location may be absent without a word.
		if (std::strcmp(script, VARNEL_SCRIPT) != 0)
			logger(LOG_ERR, "`%s': %s", script, std::strerror(ENOENT));
		return;
	}
	logger(LOG_DEBUG, "exec \"%s\" \"%s\" \"%s\"", script, infofile, action);
	exec_cmd(script, infofile, action, nullptr);
}

} // namespace varnel::configure

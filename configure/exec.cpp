// SPDX-License-Identifier: MIT
// Starting outside programs: the hook script and resolvconf. Programs get an
// explicit argument vector and are executed directly, never through a shell,
// so no text a server sent can turn into a command.
//
// A start never copies the host's process. Every program starts through a
// short-lived intermediate: a clone that shares the caller's memory and runs
// on a stack of its own while the calling thread waits for it to end (vfork
// semantics, as posix_spawn does it). The intermediate starts the program the
// same way and returns once the program has been executed; for resolvconf it
// first writes the program's input and waits for it to end. Its exit signal
// is none, so the host's SIGCHLD handler never hears of it, and the caller
// reaps it by pid (__WALL) before the start returns. The program is the
// intermediate's child, never the host's: a program still running when the
// intermediate ends is adopted by init (or by the host's subreaper, if it
// made itself one), so neither the host's waitpid(-1) nor its SIGCHLD ever
// meets it, and it can never be a zombie of the host. Nothing here touches
// SIGCHLD.
//
// The clones report back through a pipe, not through the memory they share
// with the caller: a tool that runs a vfork as a fork (valgrind does) then
// still gets every result. The input's pipe is the intermediate's own, so
// the caller never holds a copy that would keep the program from seeing the
// end of its input.
//
// All signals stay blocked from before the first clone until the program has
// put every caught signal back to its default: a handler, the host's or ours,
// must never run in a process that shares the host's memory.
#include "configure/configure.hpp"

#include "common/kernel_signal.hpp"
#include "common/unique_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace varnel::configure {

namespace {

// execvp builds each candidate path of its PATH search on the stack.
constexpr size_t child_stack_size = 64 * 1024;

// What the clones report, each in one write to the result pipe.
struct Report {
	enum Kind : int32_t { created, exec_failed, clone_failed, pipe_failed, ended };
	Kind kind;
	int32_t value; // the errno, or the program's wait status
};

// Read by the clones; they write only to the result pipe.
struct Launch {
	char *const *argv;
	std::string_view input;
	bool waited = false;
	int first_rt_signal = SIGRTMIN; // the C library's own signals lie below
	sigset_t caller_mask;
	char *program_stack = nullptr; // top of the program's stack
	int result_fd = -1;            // write end of the result pipe
	int input_fd = -1;             // the program's input (read end), in the intermediate
};

void report(const Launch &launch, Report::Kind kind, int value)
{
	const Report r{kind, value};
	// Far below the pipe's capacity: the write is whole or fails.
	ssize_t n = ::write(launch.result_fd, &r, sizeof r);
	(void)n;
}

// The program's side, in a clone that shares the caller's memory until the
// exec: only async-signal-safe calls. The dispositions and the mask are
// changed by system calls, not through the C library's functions, which a
// host (or a sanitizer) may have wrapped with code that writes its own
// memory: the host's memory, here.
int exec_program(void *arg)
{
	auto *launch = static_cast<Launch *>(arg);
	for (int sig = 1; sig < NSIG; ++sig) {
		KernelAction now{};
		if (kernel_sigaction(sig, nullptr, &now) != 0)
			continue;
		const auto handler = reinterpret_cast<uintptr_t>(now.handler);
		if (handler == reinterpret_cast<uintptr_t>(SIG_DFL) ||
		    handler == reinterpret_cast<uintptr_t>(SIG_IGN))
			continue;
		// The C library's own signals stay ignored until the exec,
		// as posix_spawn leaves them.
		KernelAction fallback{};
		fallback.handler = sig > SIGSYS && sig < launch->first_rt_signal ? SIG_IGN : SIG_DFL;
		kernel_sigaction(sig, &fallback, nullptr);
	}
	::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &launch->caller_mask, nullptr, sizeof(uint64_t));
	if (launch->input_fd >= 0)
		::dup2(launch->input_fd, STDIN_FILENO);
	::execvp(launch->argv[0], launch->argv);
	// The result pipe closes on a successful exec; it is open here.
	report(*launch, Report::exec_failed, errno);
	// No exit handlers, no flush of stdio buffers shared with the caller.
	::_exit(111);
}

// The intermediate: signals stay blocked here throughout, so a SIGPIPE from
// a reader that went away only ends the feeding. Its descriptor table is its
// own copy: the input's pipe exists only here and in the program.
int intermediate(void *arg)
{
	auto *launch = static_cast<Launch *>(arg);
	int input[2] = {-1, -1};
	if (launch->waited) {
		if (::pipe2(input, O_CLOEXEC) != 0) {
			report(*launch, Report::pipe_failed, errno);
			return 0;
		}
		launch->input_fd = input[0];
	}
	const pid_t pid =
		::clone(exec_program, launch->program_stack, CLONE_VM | CLONE_VFORK | SIGCHLD, launch);
	if (pid < 0) {
		report(*launch, Report::clone_failed, errno);
		return 0;
	}
	report(*launch, Report::created, 0);
	if (!launch->waited)
		return 0;
	::close(input[0]);
	size_t done = 0;
	while (done < launch->input.size()) {
		const ssize_t n = ::write(input[1], launch->input.data() + done, launch->input.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		done += static_cast<size_t>(n);
	}
	// The program sees the end of its input: no other write end is left.
	::close(input[1]);
	int status = 0;
	pid_t got;
	do
		got = ::waitpid(pid, &status, 0);
	while (got < 0 && errno == EINTR);
	if (got == pid)
		report(*launch, Report::ended, status);
	return 0;
}

ProgramRun start(Launch &launch)
{
	ProgramRun run;
	int results[2];
	if (::pipe2(results, O_CLOEXEC) != 0) {
		run.error = errno;
		return run;
	}
	UniqueFd result_read(results[0]);
	UniqueFd result_write(results[1]);
	launch.result_fd = result_write.get();
	void *area = ::mmap(nullptr, 2 * child_stack_size, PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
	if (area == MAP_FAILED) {
		run.error = errno;
		return run;
	}
	// Stacks grow down; the tops are page aligned, as both ABIs want.
	char *stacks = static_cast<char *>(area);
	launch.program_stack = stacks + 2 * child_stack_size;

	sigset_t all;
	sigfillset(&all);
	::pthread_sigmask(SIG_SETMASK, &all, &launch.caller_mask);
	// The clones share errno's thread storage with this thread.
	const int saved_errno = errno;
	const pid_t pid = ::clone(intermediate, stacks + child_stack_size, CLONE_VM | CLONE_VFORK, &launch);
	const int clone_errno = errno;
	if (pid > 0) {
		int ignored;
		while (::waitpid(pid, &ignored, __WALL) < 0 && errno == EINTR)
			;
	}
	::pthread_sigmask(SIG_SETMASK, &launch.caller_mask, nullptr);
	::munmap(area, 2 * child_stack_size);
	if (pid < 0) {
		run.error = clone_errno;
		errno = saved_errno;
		return run;
	}

	// Every clone has ended or executed its program: the reports are all
	// in the pipe, behind the end once this copy of the write end goes.
	result_write.reset();
	Report r;
	ssize_t n;
	while ((n = ::read(result_read.get(), &r, sizeof r)) == sizeof r) {
		switch (r.kind) {
		case Report::created:
			run.created = true;
			break;
		case Report::exec_failed:
		case Report::clone_failed:
		case Report::pipe_failed:
			run.error = r.value;
			break;
		case Report::ended:
			if (WIFEXITED(r.value))
				run.exit_status = WEXITSTATUS(r.value);
			break;
		}
	}
	errno = saved_errno;
	return run;
}

} // namespace

ProgramRun start_program(char *const argv[])
{
	Launch launch;
	launch.argv = argv;
	return start(launch);
}

ProgramRun run_program(char *const argv[], std::string_view input)
{
	Launch launch;
	launch.argv = argv;
	launch.input = input;
	launch.waited = true;
	return start(launch);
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
	const ProgramRun run = start_program(argv.data());
	if (!run.created) {
		logger(LOG_ERR, "vfork: %s", std::strerror(run.error));
		return -1;
	}
	if (run.error != 0 && run.error != ENOENT)
		logger(LOG_ERR, "error executing \"%s\": %s", command, std::strerror(run.error));
	return 0;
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

namespace {

enum class Known { unknown, installed, missing };
Known resolvconf = Known::unknown;
// Runs that remember the answer; outside them every call looks.
int remembering = 0;

} // namespace

ResolvconfMemory::ResolvconfMemory()
{
	++remembering;
	resolvconf = Known::unknown;
}

ResolvconfMemory::~ResolvconfMemory()
{
	--remembering;
	resolvconf = Known::unknown;
}

bool resolvconf_installed()
{
	if (remembering == 0)
		return file_in_path("resolvconf") == 0;
	if (resolvconf == Known::unknown)
		resolvconf = file_in_path("resolvconf") == 0 ? Known::installed : Known::missing;
	return resolvconf == Known::installed;
}

void look_for_resolvconf()
{
	resolvconf = Known::unknown;
	(void)resolvconf_installed();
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

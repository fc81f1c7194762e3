// SPDX-License-Identifier: MIT
// Small shared utilities: the line reader, the random seed, bounded copy,
// descriptor housekeeping, the process clock, the pid file and allocators
// that end the process instead of returning empty-handed.
//
// Time: the library is built with 64-bit time_t on i386 too. The exported
// get_time serves both kinds of host there: hosts built with 64-bit time are
// bound by the header to the symbol get_time64, older hosts keep get_time
// with its 32-bit struct timeval. Both read the same clock.
#include <varnel.h>

#include "common/common.hpp"
#include "common/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The clock choice, made once per process by the first reading.
int posix_clock_set = 0;
int posix_clock = CLOCK_REALTIME;

// A line is read in slices of this size; the buffer grows by one per slice.
constexpr size_t line_step = 8192;

[[noreturn]] void memory_exhausted()
{
	logger(LOG_ERR, "memory exhausted");
	std::exit(1);
}

} // namespace

namespace varnel {

int clock_now(struct timeval *tv)
{
	if (!posix_clock_set) {
		posix_clock = ::sysconf(_SC_MONOTONIC_CLOCK) >= 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
		posix_clock_set = 1;
	}
	struct timespec ts;
	if (::clock_gettime(posix_clock, &ts) != 0) {
		logger(LOG_ERR, "clock_gettime: %s", std::strerror(errno));
		return -1;
	}
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
	return 0;
}

int64_t monotonic_now()
{
	struct timeval tv;
	if (clock_now(&tv) != 0)
		return -1;
	return static_cast<int64_t>(tv.tv_sec);
}

} // namespace varnel

#if defined(__i386__)
// The struct timeval of an i386 host built without 64-bit time.
struct timeval32 {
	int32_t tv_sec;
	int32_t tv_usec;
};
static_assert(sizeof(struct timeval) == 16, "the library is built with 64-bit time");
#endif

extern "C" {

VARNEL_API char *get_line(FILE *stream)
{
	if (std::feof(stream))
		return nullptr;

	char *line = nullptr;
	size_t len = 0;
	size_t size = 0;
	for (;;) {
		size += line_step;
		line = static_cast<char *>(xrealloc(line, size));
		std::memset(line + len, 0, size - len);
		if (!std::fgets(line + len, static_cast<int>(size - len), stream)) {
			// A read error that is not the end of the stream would
			// otherwise spin here for ever.
			if (std::ferror(stream) && !std::feof(stream)) {
				if (len == 0) {
					std::free(line);
					return nullptr;
				}
				break;
			}
		}
		len += std::strlen(line + len);
		if (std::feof(stream) || (len > 0 && line[len - 1] == '\n'))
			break;
	}
	if (len > 0 && line[len - 1] == '\n')
		line[len - 1] = '\0';
	return line;
}

VARNEL_API void srandomdev(void)
{
	unsigned int seed = 0;
	varnel::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
	if (!fd || ::read(fd.get(), &seed, sizeof seed) != static_cast<ssize_t>(sizeof seed)) {
		logger(LOG_WARNING, "Could not read from /dev/urandom: %s", std::strerror(errno));
		seed = static_cast<unsigned int>(std::time(nullptr));
	}
	::srandom(seed);
}

VARNEL_API size_t strlcpy(char *dst, const char *src, size_t size)
{
	size_t len = std::strlen(src);
	if (size != 0) {
		size_t n = len < size - 1 ? len : size - 1;
		std::memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

VARNEL_API int close_fds(void)
{
	int fd = ::open("/dev/null", O_RDWR);
	if (fd == -1) {
		logger(LOG_ERR, "open `/dev/null': %s", std::strerror(errno));
		return -1;
	}
	::dup2(fd, STDIN_FILENO);
	::dup2(fd, STDOUT_FILENO);
	::dup2(fd, STDERR_FILENO);
	if (fd > STDERR_FILENO)
		::close(fd);
	return 0;
}

VARNEL_API int close_on_exec(int fd)
{
	int flags = ::fcntl(fd, F_GETFD, 0);
	if (flags == -1 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1) {
		logger(LOG_ERR, "fcntl: %s", std::strerror(errno));
		return -1;
	}
	return 0;
}

// In this translation unit the header maps get_time to get_time64 on i386,
// so this definition is the 64-bit-time entry there and the only one on
// x86_64.
VARNEL_API int get_time(struct timeval *tv)
{
	return varnel::clock_now(tv);
}

#if defined(__i386__)
// The entry of hosts built with 32-bit time_t. The monotonic clock stays far
// inside 32 bits; only a system without one, read after 2038, would wrap.
VARNEL_API int get_time32(struct timeval32 *tv) __asm__("get_time");
VARNEL_API int get_time32(struct timeval32 *tv)
{
	struct timeval now;
	if (varnel::clock_now(&now) != 0)
		return -1;
	tv->tv_sec = static_cast<int32_t>(now.tv_sec);
	tv->tv_usec = static_cast<int32_t>(now.tv_usec);
	return 0;
}
#endif

VARNEL_API int32_t uptime(void)
{
	return static_cast<int32_t>(varnel::monotonic_now());
}

VARNEL_API void writepid(int fd, pid_t pid)
{
	if (::ftruncate(fd, 0) == -1) {
		logger(LOG_ERR, "ftruncate: %s", std::strerror(errno));
		return;
	}
	char text[16];
	int len = std::snprintf(text, sizeof text, "%u", static_cast<unsigned int>(pid));
	if (::pwrite(fd, text, static_cast<size_t>(len), 0) < len)
		logger(LOG_ERR, "pwrite: %s", std::strerror(errno));
}

// A request for 0 bytes asks for 1: malloc(0) may legitimately return none
// and realloc(block, 0) frees the block, neither of which is exhaustion.
VARNEL_API void *xmalloc(size_t size)
{
	void *block = std::malloc(size ? size : 1);
	if (!block)
		memory_exhausted();
	return block;
}

VARNEL_API void *xzalloc(size_t size)
{
	void *block = xmalloc(size);
	std::memset(block, 0, size);
	return block;
}

VARNEL_API void *xrealloc(void *block, size_t size)
{
	void *grown = std::realloc(block, size ? size : 1);
	if (!grown)
		memory_exhausted();
	return grown;
}

VARNEL_API char *xstrdup(const char *text)
{
	if (!text)
		return nullptr;
	char *copy = ::strdup(text);
	if (!copy)
		memory_exhausted();
	return copy;
}

} // extern "C"

// SPDX-License-Identifier: MIT
// The library's one diagnostic channel. A line that passes the threshold is
// copied to the GUI first, then printed on the console; the system log gets
// everything up to info level whatever the threshold, so a quiet console
// still leaves a trace. The logger never opens the system log itself: the
// host's identity and facility apply, and it skips the system log while no
// daemon listens rather than have the C library try to connect for every
// line.
//
// Messages carry text from the network (server names, NAK messages, host
// names). The message is formatted once and escaped once (escape_text), so
// a line break or a terminal control a server sent cannot start a forged
// line or act on a terminal, on the console, in syslog or in the GUI's block
// (whose lines the front end splits). A newline that ends the format itself
// is ours and stays.
#include <varnel.h>

#include "common/common.hpp"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <paths.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

extern "C" {

const log_name prioritynames[] = {
	{"alert", LOG_ALERT},
	{"crit", LOG_CRIT},
	{"debug", LOG_DEBUG},
	{"emerg", LOG_EMERG},
	{"err", LOG_ERR},
	{"error", LOG_ERR},
	{"info", LOG_INFO},
	{"none", 16},
	{"notice", LOG_NOTICE},
	{"panic", LOG_EMERG},
	{"warn", LOG_WARNING},
	{"warning", LOG_WARNING},
	{nullptr, -1},
};

const log_name facilitynames[] = {
	{"auth", 4 << 3},
	{"authpriv", 10 << 3},
	{"cron", 9 << 3},
	{"daemon", 3 << 3},
	{"ftp", 11 << 3},
	{"kern", 0 << 3},
	{"lpr", 6 << 3},
	{"mail", 2 << 3},
	{"mark", 24 << 3},
	{"news", 7 << 3},
	{"security", 4 << 3},
	{"syslog", 5 << 3},
	{"user", 1 << 3},
	{"uucp", 8 << 3},
	{"local0", 16 << 3},
	{"local1", 17 << 3},
	{"local2", 18 << 3},
	{"local3", 19 << 3},
	{"local4", 20 << 3},
	{"local5", 21 << 3},
	{"local6", 22 << 3},
	{"local7", 23 << 3},
	{nullptr, -1},
};

} // extern "C"

// A lookup by value takes the first match, so the order above decides which
// alias a console line carries: "warn" not "warning", "emerg" not "panic".
static_assert(sizeof(prioritynames) / sizeof(prioritynames[0]) == 13);
static_assert(sizeof(facilitynames) / sizeof(facilitynames[0]) == 23);

namespace {

// The library's own lookups read the table under a local name: a host that
// defines a prioritynames of its own takes over the exported symbol, never
// the names on the library's console lines.
extern const log_name own_prioritynames[13] __attribute__((alias("prioritynames")));
static_assert(sizeof(prioritynames) == sizeof(own_prioritynames));

bool quiet = false;

// Whether a daemon listens on the system log socket, as last looked at
// (ms of the coarse monotonic clock, which costs no system call).
bool log_socket_listens = false;
int64_t log_socket_checked_ms = 0;
bool log_socket_known = false;

int64_t coarse_now_ms()
{
	struct timespec ts {};
	::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
	return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool log_socket_listening()
{
	constexpr int64_t recheck_ms = 1000;
	const int64_t now = coarse_now_ms();
	if (log_socket_known && now - log_socket_checked_ms < recheck_ms)
		return log_socket_listens;
	log_socket_known = true;
	log_socket_checked_ms = now;
	int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
	if (fd < 0) {
		// Nothing to tell from here: leave it to the C library.
		log_socket_listens = true;
		return true;
	}
	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	std::memcpy(address.sun_path, _PATH_LOG, sizeof _PATH_LOG);
	int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
	// A stream socket there is for the C library to use (it tries both).
	log_socket_listens = rc == 0 || errno == EPROTOTYPE;
	::close(fd);
	return log_socket_listens;
}

int32_t loglevel = LOG_WARNING;
char logprefix[12];

// Levels that have no name (anything outside 0..7 and 16) still get a
// readable tag instead of a null pointer handed to printf.
constexpr const char *unnamed_level = "unknown";

// logLoggerToQt takes a va_list; this gives it one for a ready message.
__attribute__((format(printf, 2, 3))) void to_gui(int level, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	logLoggerToQt(level, format, args);
	va_end(args);
}

// The console line of a message: info and debug on standard output, the
// rest on standard error.
void print_console(int level, const char *message)
{
	FILE *stream = (level == LOG_INFO || level == LOG_DEBUG) ? stdout : stderr;
	const char *name = varnel::leveltolog(level);
	std::fprintf(stream, "%s, %s%s\n", name ? name : unnamed_level, logprefix, message);
	std::fflush(stream);
}

} // namespace

namespace varnel {

const char *leveltolog(int level)
{
	for (const log_name *p = own_prioritynames; p->c_name; ++p)
		if (p->c_val == level)
			return p->c_name;
	return nullptr;
}

bool log_quiet()
{
	return quiet;
}

void system_log(int priority, const char *format, ...)
{
	// A caller may log before it reads errno: the look must not change it.
	const int saved = errno;
	if (log_socket_listening()) {
		va_list args;
		va_start(args, format);
		vsyslog(priority, format, args);
		va_end(args);
	}
	errno = saved;
}

void recheck_system_log()
{
	log_socket_known = false;
}

} // namespace varnel

extern "C" {

VARNEL_API int setloglevel(int level)
{
	loglevel = level;
	return loglevel;
}

VARNEL_API void setlogquiet(int on)
{
	quiet = on != 0;
}

VARNEL_API int setlogprefix(const char *prefix)
{
	if (!prefix)
		prefix = "";
	return static_cast<int>(strlcpy(logprefix, prefix, sizeof logprefix));
}

VARNEL_API int logtolevel(const char *priority)
{
	if (!priority)
		return -1;
	if (std::isdigit(static_cast<unsigned char>(priority[0])))
		return static_cast<int>(std::strtol(priority, nullptr, 10));
	for (const log_name *p = own_prioritynames; p->c_name; ++p)
		if (strcasecmp(priority, p->c_name) == 0)
			return p->c_val;
	return -1;
}

VARNEL_API void logger(int level, const char *format, ...)
{
	// Callers log a failure and then hand errno on: nothing here may
	// change it.
	const int saved_errno = errno;
	bool shown = level <= LOG_ERR || level <= loglevel;
	// Everything shown also goes to the system log.
	if (!(level <= LOG_INFO || level <= loglevel))
		return;

	va_list args;
	va_start(args, format);
	int msg_len = std::vsnprintf(nullptr, 0, format, args);
	va_end(args);
	if (msg_len < 0)
		return;
	// One buffer: the raw message at its end, the prefix and the escaped
	// message (at most four bytes per byte) from its start.
	size_t prefix_len = std::strlen(logprefix);
	size_t raw_size = static_cast<size_t>(msg_len) + 1;
	size_t size = prefix_len + 4 * static_cast<size_t>(msg_len) + 1 + raw_size;
	char *entry = static_cast<char *>(std::malloc(size));
	if (!entry) {
		va_start(args, format);
		vsyslog(level, format, args);
		va_end(args);
		syslog(LOG_ERR, "logger: memory exhausted");
		std::exit(1);
	}
	char *raw = entry + size - raw_size;
	va_start(args, format);
	std::vsnprintf(raw, raw_size, format, args);
	va_end(args);
	std::memcpy(entry, logprefix, prefix_len);
	size_t fmt_len = std::strlen(format);
	bool own_newline = fmt_len && format[fmt_len - 1] == '\n';
	varnel::escape_text({raw, static_cast<size_t>(msg_len)}, own_newline, entry + prefix_len);
	const char *message = entry + prefix_len;

	if (shown) {
		// The GUI hears the bare message, without the prefix.
		to_gui(level, "%s", message);
		print_console(level, message);
	}
	varnel::system_log(level, "%s", entry);
	std::free(entry);
	errno = saved_errno;
}

} // extern "C"

namespace varnel {

void console_line(int level, const char *format, ...)
{
	if (level > LOG_ERR && level > loglevel)
		return;
	char message[256];
	va_list args;
	va_start(args, format);
	std::vsnprintf(message, sizeof message, format, args);
	va_end(args);
	print_console(level, message);
}

} // namespace varnel

// SPDX-License-Identifier: MIT
// varnel-monitor: listens where the GUI would, takes the library's notice
// blocks and prints each one as a readable line. A block is always 2048
// bytes; a stream may deliver it in pieces, so pieces are joined before a
// block is decoded and acknowledged.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Sizes the receive buffer in serve and bounds the string scan in print_notice, so both work on
// the same frame length.
constexpr size_t block_size = 2048;

struct Options {
	std::string socket_path;
	// Sent exactly as given, with no newline or terminating zero added; an empty text sends
	// nothing.
	std::string ack = "ok";
	bool send_ack = true;
	long count = -1; // notices before closing; -1 for no limit
	// Empty means no raw copy is kept.
	std::string raw_path;
	bool once = false;
};

// volatile sig_atomic_t is a type that a signal handler may write while the main loops read it.
volatile sig_atomic_t stopping = 0;

// Only sets the flag; the loops in main and serve test it and do the actual shutdown.
void on_stop(int) { stopping = 1; }

void usage(FILE *out)
{
	std::fputs("usage: varnel-monitor --socket PATH [--ack TEXT | --no-ack] [--count N]\n"
		   "                      [--raw FILE] [--once]\n"
		   "  --socket PATH  listen on this UNIX stream socket path (required)\n"
		   "  --ack TEXT     answer each notice with TEXT (default \"ok\")\n"
		   "  --no-ack       never answer (the library then waits for ever)\n"
		   "  --count N      close and exit after N notices\n"
		   "  --raw FILE     append every raw 2048-byte block to FILE\n"
		   "  --once         exit when the first peer disconnects\n"
		   "  --help         show this text\n"
		   "  --version      show the version\n",
		   out);
}

// Indexed by the numeric level, so the order matters: 3 gives "err" and 6 gives "info".
// print_notice checks for 0 to 7 before indexing.
constexpr const char *level_names[] = {"emerg", "alert", "crit", "err",
				       "warn",  "notice", "info", "debug"};

// What a status code means; codes 2, 5 and 6 name a received reply when
// the text is empty and a sent message when it begins with "send ".
std::string meaning(int status, std::string_view text)
{
	switch (status) {
	case 1: case 3: case 4: case 7: case 8:
		return text.empty() ? "send status " + std::to_string(status) : std::string(text);
	case 2:
		return text.empty() ? "offer received" : std::string(text);
	case 5:
		return text.empty() ? "ack received" : std::string(text);
	case 6:
		return text.empty() ? "nak received" : std::string(text);
	// Codes 10 to 13 get a fixed label whatever the text says; print_notice then adds the text
	// after a colon.
	case 10:
		return "conflict check";
	case 11:
		return "lease accepted";
	case 12:
		return "configured";
	case 13:
		return "log";
	default:
		return "status " + std::to_string(status);
	}
}

// Accepts an optional minus sign followed by decimal digits only, at most ten characters in all.
// On failure out is left untouched, which lets callers preset a fallback.
bool parse_int(std::string_view s, int &out)
{
	if (s.empty() || s.size() > 10)
		return false;
	bool negative = s[0] == '-';
	if (negative)
		s.remove_prefix(1);
	if (s.empty())
		return false;
	long v = 0;
	for (char c : s) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + (c - '0');
	}
	out = static_cast<int>(negative ? -v : v);
	return true;
}

// One line per notice: time, interface, level, meaning and text, with the
// text's trailing newlines dropped and inner ones shown as \n.
void print_notice(const unsigned char *block)
{
	// The scan stops at block_size because a full block need not contain a zero byte.
	std::string_view line(reinterpret_cast<const char *>(block), strnlen(reinterpret_cast<const char *>(block), block_size));
	std::string_view fields[3];
	// Takes only the first three semicolon-ended fields, so later semicolons stay in the text.
	// "eth0;6;12;" gives interface eth0, level 6, status 12 and an empty text, shown as "eth0 info
	// configured".
	for (auto &f : fields) {
		size_t semi = line.find(';');
		if (semi == std::string_view::npos) {
			std::printf("malformed notice: %.*s\n", static_cast<int>(line.size()), line.data());
			std::fflush(stdout);
			return;
		}
		f = line.substr(0, semi);
		line.remove_prefix(semi + 1);
	}
	std::string_view text = line;
	while (!text.empty() && text.back() == '\n')
		text.remove_suffix(1);

	// Both start at -1, so a field that does not parse still prints: a bad status comes out as
	// "status -1".
	int level = -1, status = -1;
	// A level outside the table keeps its raw field, so "9" is shown as "level9".
	std::string level_name = parse_int(fields[1], level) && level >= 0 && level <= 7
					 ? level_names[level]
					 : "level" + std::string(fields[1]);
	parse_int(fields[2], status);

	// The stamp is the local time of printing; nothing in the block supplies it.
	struct timeval now;
	::gettimeofday(&now, nullptr);
	struct tm tm;
	::localtime_r(&now.tv_sec, &tm);
	char stamp[32];
	std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);

	std::string shown;
	for (char c : text)
		shown += c == '\n' ? std::string("\\n") : std::string(1, c);
	std::string what = meaning(status, text);
	// The interface is a view into the block without its own terminator, so its length is passed
	// as the precision. An empty one prints as "-".
	std::printf("%s.%03ld %.*s %s %s", stamp, static_cast<long>(now.tv_usec / 1000),
		    fields[0].empty() ? 1 : static_cast<int>(fields[0].size()),
		    fields[0].empty() ? "-" : fields[0].data(), level_name.c_str(), what.c_str());
	// For several codes meaning returns the text itself, and the comparison avoids printing it
	// twice. Status 13 with text "hello" prints "log: hello".
	if (!text.empty() && what != text)
		std::printf(": %s", shown.c_str());
	std::putchar('\n');
	std::fflush(stdout);
}

bool write_all(int fd, const void *data, size_t size)
{
	const char *p = static_cast<const char *>(data);
	while (size > 0) {
		// MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE.
		ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
		// An interrupted send is retried unless a stop was requested, in which case the write is
		// given up.
		if (n < 0 && errno == EINTR && !stopping)
			continue;
		if (n <= 0)
			return false;
		// send may take only part of the data, so the loop carries on from the first unsent byte.
		p += n;
		size -= static_cast<size_t>(n);
	}
	return true;
}

// Serves one connection; returns the notices it took.
long serve(int conn, const Options &opt, FILE *raw, long budget)
{
	unsigned char block[block_size];
	size_t have = 0;
	long notices = 0;
	// A negative budget means no limit.
	while (!stopping && (budget < 0 || notices < budget)) {
		// Asks only for what the current block still lacks, so a read never runs into the next
		// one. With 1500 bytes held, it requests at most 548.
		ssize_t n = ::recv(conn, block + have, block_size - have, 0);
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			std::fprintf(stderr, "varnel-monitor: recv: %s\n", std::strerror(errno));
			break;
		}
		if (n == 0) {
			if (have > 0)
				std::fprintf(stderr, "varnel-monitor: peer left in a block (%zu of %zu bytes)\n",
					     have, block_size);
			break;
		}
		have += static_cast<size_t>(n);
		if (have < block_size)
			continue;
		have = 0;
		++notices;
		// The raw copy is written and flushed before decoding, so malformed blocks are captured
		// too.
		if (raw) {
			std::fwrite(block, 1, block_size, raw);
			std::fflush(raw);
		}
		print_notice(block);
		// A malformed notice is acknowledged like any other. A failed send is only reported, and
		// the next recv finds out whether the connection has ended.
		if (opt.send_ack && !opt.ack.empty() && !write_all(conn, opt.ack.data(), opt.ack.size()))
			std::fprintf(stderr, "varnel-monitor: send: %s\n", std::strerror(errno));
	}
	return notices;
}

} // namespace

int main(int argc, char **argv)
{
	Options opt;
	for (int i = 1; i < argc; ++i) {
		std::string_view arg = argv[i];
		// Captures i by reference and advances it, so the argument loop skips the value it
		// consumed.
		auto value = [&](const char *name) -> const char * {
			if (i + 1 >= argc) {
				std::fprintf(stderr, "varnel-monitor: %s needs a value\n", name);
				std::exit(2);
			}
			return argv[++i];
		};
		if (arg == "--socket")
			opt.socket_path = value("--socket");
		else if (arg == "--ack")
			opt.ack = value("--ack");
		else if (arg == "--no-ack")
			opt.send_ack = false;
		else if (arg == "--count") {
			char *end = nullptr;
			const char *v = value("--count");
			opt.count = std::strtol(v, &end, 10);
			// Trailing characters are refused as well: "5x" leaves end at the x.
			if (*v == '\0' || *end != '\0' || opt.count < 1) {
				std::fprintf(stderr, "varnel-monitor: --count needs a positive number\n");
				return 2;
			}
		} else if (arg == "--raw")
			opt.raw_path = value("--raw");
		else if (arg == "--once")
			opt.once = true;
		else if (arg == "--help") {
			usage(stdout);
			return 0;
		} else if (arg == "--version") {
			std::printf("varnel-monitor %s\n", VARNEL_VERSION);
			return 0;
		} else {
			std::fprintf(stderr, "varnel-monitor: unknown option %s\n", argv[i]);
			usage(stderr);
			return 2;
		}
	}
	if (opt.socket_path.empty()) {
		std::fprintf(stderr, "varnel-monitor: --socket PATH is required\n");
		usage(stderr);
		return 2;
	}

	sockaddr_un address{};
	address.sun_family = AF_UNIX;
	// Using >= leaves room for the terminating zero that the memcpy below copies along with the
	// path.
	if (opt.socket_path.size() >= sizeof address.sun_path) {
		std::fprintf(stderr, "varnel-monitor: socket path longer than %zu characters\n",
			     sizeof address.sun_path - 1);
		return 2;
	}
	std::memcpy(address.sun_path, opt.socket_path.c_str(), opt.socket_path.size() + 1);

	// The zeroed flags leave out SA_RESTART, so a signal makes a blocked accept4 or recv fail with
	// EINTR and the loops can recheck stopping.
	struct sigaction sa{};
	sa.sa_handler = on_stop;
	sigemptyset(&sa.sa_mask);
	::sigaction(SIGTERM, &sa, nullptr);
	::sigaction(SIGINT, &sa, nullptr);
	::signal(SIGPIPE, SIG_IGN);

	FILE *raw = nullptr;
	if (!opt.raw_path.empty() && !(raw = std::fopen(opt.raw_path.c_str(), "ab"))) {
		std::fprintf(stderr, "varnel-monitor: %s: %s\n", opt.raw_path.c_str(), std::strerror(errno));
		return 1;
	}

	int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (listener < 0) {
		std::fprintf(stderr, "varnel-monitor: socket: %s\n", std::strerror(errno));
		return 1;
	}
	// A stale socket from an earlier run is replaced; anything else at the
	// path is left alone. A socket that still takes connections belongs to a
	// live listener (the GUI, or another monitor): taking its path over would
	// cut the library off from it, so we refuse.
	struct stat st;
	// lstat does not follow a symbolic link, so a link at the path does not count as a socket and
	// is not unlinked here.
	if (::lstat(address.sun_path, &st) == 0 && S_ISSOCK(st.st_mode)) {
		int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		bool served = probe >= 0 &&
			      ::connect(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
		if (probe >= 0)
			::close(probe);
		if (served) {
			std::fprintf(stderr, "varnel-monitor: %s is served by another listener; not taking it over\n",
				     address.sun_path);
			return 1;
		}
		::unlink(address.sun_path);
	}
	if (::bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
	    ::listen(listener, 4) != 0) {
		std::fprintf(stderr, "varnel-monitor: %s: %s\n", address.sun_path, std::strerror(errno));
		return 1;
	}
	// Goes to stderr, which keeps stdout for the notices.
	std::fprintf(stderr, "varnel-monitor: listening on %s\n", address.sun_path);

	// Carries the limit across connections: with --count 5, a first peer that sends 3 leaves 2 for
	// the next. Without a limit it stays at -1.
	long remaining = opt.count;
	int status = 0;
	while (!stopping) {
		int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
		if (conn < 0) {
			if (errno == EINTR)
				continue;
			std::fprintf(stderr, "varnel-monitor: accept: %s\n", std::strerror(errno));
			status = 1;
			break;
		}
		// Peers are served one at a time; others wait in the listen backlog meanwhile.
		long taken = serve(conn, opt, raw, remaining);
		::close(conn);
		if (remaining > 0) {
			remaining -= taken;
			if (remaining <= 0)
				break;
		}
		// Applies once the first connection has ended, even if --count has not been reached.
		if (opt.once)
			break;
	}
	::close(listener);
	::unlink(address.sun_path);
	if (raw)
		std::fclose(raw);
	// Stopping by signal, --count or --once returns 0; a failed accept returns 1.
	return status;
}

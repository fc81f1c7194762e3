// SPDX-License-Identifier: MIT
// Catches what the process sends to syslog. The C library always writes to
// /dev/log; inside the test's private mount namespace we put a fresh tmpfs
// over /dev (bind-mounting back the few device nodes tests use, since
// creating /dev/log on the host's devtmpfs would leak out of the sandbox)
// and bind a datagram socket of our own at /dev/log.
#pragma once

#include "common/common.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace varnel_test {

struct SyslogEntry {
	int priority; // facility | level, as sent
	std::string text; // the message after the "ident[pid]: " header
};

class SyslogSink {
public:
	// Call once, inside the sandbox. Empty result on success, else why not.
	std::string install()
	{
		::mkdir("/run/host-dev", 0755);
		if (::mount("/dev", "/run/host-dev", nullptr, MS_BIND | MS_REC, nullptr) != 0)
			return std::string("bind /dev: ") + std::strerror(errno);
		if (::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
			return std::string("tmpfs on /dev: ") + std::strerror(errno);
		for (const char *node : {"null", "zero", "full", "random", "urandom", "tty"}) {
			std::string target = std::string("/dev/") + node;
			std::string source = std::string("/run/host-dev/") + node;
			int fd = ::open(target.c_str(), O_CREAT | O_WRONLY, 0666);
			if (fd >= 0)
				::close(fd);
			::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
		}
		::symlink("/proc/self/fd", "/dev/fd");
		::symlink("/proc/self/fd/0", "/dev/stdin");
		::symlink("/proc/self/fd/1", "/dev/stdout");
		::symlink("/proc/self/fd/2", "/dev/stderr");

		// A datagram socket queues ten entries by default, and a process
		// that logs more between two take()s would block in syslog(). The
		// limit is the sandbox's own (per network namespace) and is read
		// when the socket is made.
		int qlen = ::open("/proc/sys/net/unix/max_dgram_qlen", O_WRONLY | O_CLOEXEC);
		if (qlen >= 0) {
			(void)!::write(qlen, "256", 3);
			::close(qlen);
		}
		fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		std::strcpy(address.sun_path, "/dev/log");
		if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
			return std::string("bind /dev/log: ") + std::strerror(errno);
		// A connection the C library opened earlier would still point at
		// the old /dev/log, and the library may have found none there.
		::closelog();
		varnel::recheck_system_log();
		return {};
	}

	// Everything logged since the last call.
	std::vector<SyslogEntry> take()
	{
		std::vector<SyslogEntry> entries;
		char buffer[8192];
		for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
			std::string raw(buffer, static_cast<size_t>(n));
			SyslogEntry entry{-1, raw};
			if (raw.size() > 2 && raw[0] == '<') {
				entry.priority = std::atoi(raw.c_str() + 1);
				size_t header_end = raw.find(": ");
				if (header_end != std::string::npos)
					entry.text = raw.substr(header_end + 2);
			}
			entries.push_back(entry);
		}
		return entries;
	}

private:
	int fd_ = -1;
};

// The one sink of a test binary, installed on first use (inside the
// sandbox only); error() says why it could not be, empty when it was.
class SharedSink {
public:
	static SharedSink &get()
	{
		static SharedSink shared;
		return shared;
	}
	SyslogSink &sink() { return sink_; }
	const std::string &error() const { return error_; }

private:
	SharedSink() : error_(sink_.install()) {}
	SyslogSink sink_;
	std::string error_;
};

} // namespace varnel_test

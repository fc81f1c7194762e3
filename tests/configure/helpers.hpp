// SPDX-License-Identifier: MIT
// Small fixtures shared by the host-configuration tests: leases built from
// text, a scratch directory, and a capture of the console lines the logger
// prints (child processes write to the same descriptors, so their lines are
// caught too).
#pragma once

#include <varnel.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace conf_test {

inline uint32_t ip(const char *dotted)
{
	in_addr a{};
	if (inet_pton(AF_INET, dotted, &a) != 1)
		std::abort();
	return a.s_addr;
}

inline std::string dotted(uint32_t address)
{
	char buf[INET_ADDRSTRLEN];
	in_addr a{address};
	return inet_ntop(AF_INET, &a, buf, sizeof buf);
}

struct RouteSpec {
	const char *destination;
	const char *netmask;
	const char *gateway;
};

inline route_list *routes(std::initializer_list<RouteSpec> specs)
{
	auto *list = static_cast<route_list *>(xzalloc(sizeof(route_list)));
	list->tail_link = &list->head;
	for (const RouteSpec &s : specs) {
		auto *r = static_cast<route_entry *>(xzalloc(sizeof(route_entry)));
		r->destination = ip(s.destination);
		r->netmask = ip(s.netmask);
		r->gateway = ip(s.gateway);
		*list->tail_link = r;
		list->tail_link = &r->next;
	}
	return list;
}

inline address_list *addresses(std::initializer_list<const char *> specs)
{
	auto *list = static_cast<address_list *>(xzalloc(sizeof(address_list)));
	list->tail_link = &list->head;
	for (const char *s : specs) {
		auto *e = static_cast<address_entry *>(xzalloc(sizeof(address_entry)));
		e->address = ip(s);
		*list->tail_link = e;
		list->tail_link = &e->next;
	}
	return list;
}

inline std::string route_text(const route_list *list)
{
	std::string out;
	for (const route_entry *r = list ? list->head : nullptr; r; r = r->next) {
		if (!out.empty())
			out += ' ';
		out += dotted(r->destination) + "/" + dotted(r->netmask) + "/" + dotted(r->gateway);
	}
	return out;
}

inline std::string address_text(const address_list *list)
{
	std::string out;
	for (const address_entry *e = list ? list->head : nullptr; e; e = e->next) {
		if (!out.empty())
			out += ' ';
		out += dotted(e->address);
	}
	return out;
}

// A lease that frees itself.
struct Lease {
	dhcp_lease l{};
	Lease() = default;
	Lease(const Lease &) = delete;
	~Lease() { free_dhcp(&l); }
	dhcp_lease *operator->() { return &l; }
	dhcp_lease *get() { return &l; }
	void reset()
	{
		free_dhcp(&l);
		l = dhcp_lease{};
	}
};

struct TempDir {
	std::string path;
	TempDir()
	{
		char tmpl[] = "/tmp/varnel-conf-XXXXXX";
		if (!mkdtemp(tmpl))
			std::abort();
		path = tmpl;
	}
	~TempDir()
	{
		std::string cmd = "/bin/rm -rf '" + path + "'";
		if (std::system(cmd.c_str()) != 0) {
		}
	}
	std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// Everything written to standard output and standard error meanwhile.
class LogCapture {
public:
	LogCapture()
	{
		std::fflush(stdout);
		std::fflush(stderr);
		char tmpl[] = "/tmp/varnel-log-XXXXXX";
		fd_ = mkstemp(tmpl);
		unlink(tmpl);
		saved_out_ = dup(1);
		saved_err_ = dup(2);
		dup2(fd_, 1);
		dup2(fd_, 2);
	}
	~LogCapture() { stop(); }
	const std::string &stop()
	{
		if (fd_ >= 0) {
			std::fflush(stdout);
			std::fflush(stderr);
			dup2(saved_out_, 1);
			dup2(saved_err_, 2);
			close(saved_out_);
			close(saved_err_);
			off_t size = lseek(fd_, 0, SEEK_END);
			text_.resize(size_t(size));
			if (pread(fd_, text_.data(), text_.size(), 0) < 0)
				text_.clear();
			close(fd_);
			fd_ = -1;
		}
		return text_;
	}
	// Lines a child may still be writing: look again until the wanted text
	// shows up or a generous time has passed.
	std::string current() const
	{
		std::string out;
		off_t size = lseek(fd_, 0, SEEK_END);
		out.resize(size_t(size));
		if (pread(fd_, out.data(), out.size(), 0) < 0)
			out.clear();
		return out;
	}

private:
	int fd_ = -1;
	int saved_out_ = -1;
	int saved_err_ = -1;
	std::string text_;
};

// Waits (up to a generous bound) until cond holds; for results of children
// that the library does not wait for.
inline bool eventually(const std::function<bool()> &cond, int timeout_ms = 5000)
{
	for (int waited = 0; waited < timeout_ms; waited += 10) {
		if (cond())
			return true;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return cond();
}

inline bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

} // namespace conf_test

// SPDX-License-Identifier: MIT
// Console capture for the interface tests: the logger prints every shown
// line on standard output or standard error, so a test points both at one
// memory file for the duration of a call and reads back the lines in the
// order they were written.
#pragma once

#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace varnel_test {

class ConsoleCapture {
public:
	ConsoleCapture()
	{
		std::fflush(stdout);
		std::fflush(stderr);
		file_ = ::memfd_create("console", MFD_CLOEXEC);
		saved_out_ = ::dup(1);
		saved_err_ = ::dup(2);
		::dup2(file_, 1);
		::dup2(file_, 2);
	}
	ConsoleCapture(const ConsoleCapture &) = delete;
	ConsoleCapture &operator=(const ConsoleCapture &) = delete;
	~ConsoleCapture() { stop(); }

	// Restore the streams and return everything written meanwhile.
	std::string stop()
	{
		if (file_ < 0)
			return text_;
		std::fflush(stdout);
		std::fflush(stderr);
		::dup2(saved_out_, 1);
		::dup2(saved_err_, 2);
		::close(saved_out_);
		::close(saved_err_);
		char buf[4096];
		ssize_t n;
		off_t off = 0;
		while ((n = ::pread(file_, buf, sizeof buf, off)) > 0) {
			text_.append(buf, size_t(n));
			off += n;
		}
		::close(file_);
		file_ = -1;
		return text_;
	}

private:
	int file_ = -1;
	int saved_out_ = -1;
	int saved_err_ = -1;
	std::string text_;
};

// Run f with the console captured; returns what the logger printed.
template <class F> std::string console_of(F &&f)
{
	ConsoleCapture capture;
	f();
	return capture.stop();
}

} // namespace varnel_test

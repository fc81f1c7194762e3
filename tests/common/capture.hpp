// SPDX-License-Identifier: MIT
// Captures what the process writes on standard output and standard error,
// at the descriptor level, so stdio and raw writes are both seen. Each
// stream goes to an unlinked temporary file: unlike a pipe it never fills
// up and blocks the writer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace varnel_test {

class StdCapture {
public:
	StdCapture() { start(); }
	~StdCapture() { stop(); }
	StdCapture(const StdCapture &) = delete;
	StdCapture &operator=(const StdCapture &) = delete;

	// Stops capturing; out() and err() then hold what was written.
	void stop()
	{
		if (!active_)
			return;
		std::fflush(stdout);
		std::fflush(stderr);
		out_ = finish(STDOUT_FILENO, saved_[0], files_[0]);
		err_ = finish(STDERR_FILENO, saved_[1], files_[1]);
		active_ = false;
	}
	const std::string &out() { stop(); return out_; }
	const std::string &err() { stop(); return err_; }

private:
	void start()
	{
		std::fflush(stdout);
		std::fflush(stderr);
		int fds[2] = {STDOUT_FILENO, STDERR_FILENO};
		for (int i = 0; i < 2; ++i) {
			char path[] = "/tmp/varnel-capture-XXXXXX";
			files_[i] = ::mkstemp(path);
			::unlink(path);
			saved_[i] = ::dup(fds[i]);
			::dup2(files_[i], fds[i]);
		}
		active_ = true;
	}
	static std::string finish(int fd, int saved, int file)
	{
		::dup2(saved, fd);
		::close(saved);
		std::string text;
		char buffer[4096];
		::lseek(file, 0, SEEK_SET);
		for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;)
			text.append(buffer, static_cast<size_t>(n));
		::close(file);
		return text;
	}

	int files_[2] = {-1, -1};
	int saved_[2] = {-1, -1};
	bool active_ = false;
	std::string out_, err_;
};

} // namespace varnel_test

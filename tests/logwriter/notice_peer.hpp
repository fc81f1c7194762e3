// SPDX-License-Identifier: MIT
// An in-process front end for the notice socket: a listener on a real UNIX
// stream socket in a scratch directory, served by one thread. It keeps
// every 2048-byte block it receives and answers each with the reply that
// the test scripted for that block (default "ok"), after a scripted delay
// when one is set; a reply of nullopt sends nothing, and close_after ends
// the connection after that many blocks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace varnel_test {

class NoticePeer {
public:
	static constexpr size_t block_size = 2048;

	explicit NoticePeer(std::string path = "")
	{
		if (path.empty()) {
			char dir[] = "/tmp/varnel-peer-XXXXXX";
			dir_ = ::mkdtemp(dir);
			path = dir_ + "/gui.sock";
		}
		path_ = path;
		listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
		sockaddr_un address{};
		address.sun_family = AF_UNIX;
		std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
		::unlink(path_.c_str());
		ok_ = listen_fd_ >= 0 &&
		      ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
		      ::listen(listen_fd_, 2) == 0;
	}
	~NoticePeer()
	{
		stop();
		::unlink(path_.c_str());
		if (!dir_.empty())
			::rmdir(dir_.c_str());
	}

	bool ok() const { return ok_; }
	const std::string &path() const { return path_; }

	// Script the answer to block number index (0-based).
	void reply(size_t index, std::optional<std::string> text) { replies_[index] = std::move(text); }
	void close_after(size_t blocks) { close_after_ = blocks; }
	void delay(size_t index, std::chrono::milliseconds wait) { delays_[index] = wait; }

	void start()
	{
		thread_ = std::thread([this] { serve(); });
	}
	void stop()
	{
		if (listen_fd_ >= 0)
			::shutdown(listen_fd_, SHUT_RDWR);
		{
			std::lock_guard lock(mutex_);
			if (conn_ >= 0)
				::shutdown(conn_, SHUT_RDWR);
			stopping_ = true;
		}
		if (thread_.joinable())
			thread_.join();
		if (listen_fd_ >= 0)
			::close(listen_fd_);
		listen_fd_ = -1;
	}
	// Waits until the peer has closed its side (close_after reached).
	bool wait_closed()
	{
		std::unique_lock lock(mutex_);
		return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return closed_; });
	}
	std::vector<std::string> blocks()
	{
		std::lock_guard lock(mutex_);
		return blocks_;
	}

private:
	void serve()
	{
		int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
		if (conn < 0)
			return;
		{
			std::lock_guard lock(mutex_);
			conn_ = conn;
			if (stopping_)
				::shutdown(conn_, SHUT_RDWR);
		}
		std::string block;
		char buffer[block_size];
		for (size_t index = 0; index < close_after_;) {
			ssize_t n = ::recv(conn, buffer, block_size - block.size(), 0);
			if (n <= 0)
				break;
			block.append(buffer, static_cast<size_t>(n));
			if (block.size() < block_size)
				continue;
			{
				std::lock_guard lock(mutex_);
				blocks_.push_back(block);
			}
			block.clear();
			auto scripted = replies_.find(index);
			std::optional<std::string> answer =
				scripted == replies_.end() ? std::optional<std::string>("ok") : scripted->second;
			auto delayed = delays_.find(index);
			if (delayed != delays_.end())
				std::this_thread::sleep_for(delayed->second);
			if (answer && !answer->empty())
				::send(conn, answer->data(), answer->size(), MSG_NOSIGNAL);
			++index;
		}
		std::lock_guard lock(mutex_);
		::close(conn);
		conn_ = -1;
		closed_ = true;
		cv_.notify_all();
	}

	std::string dir_, path_;
	int listen_fd_ = -1;
	bool ok_ = false;
	std::map<size_t, std::optional<std::string>> replies_;
	std::map<size_t, std::chrono::milliseconds> delays_;
	size_t close_after_ = SIZE_MAX;
	std::thread thread_;
	std::mutex mutex_;
	std::condition_variable cv_;
	int conn_ = -1;
	bool stopping_ = false;
	bool closed_ = false;
	std::vector<std::string> blocks_;
};

// The block the library sends for a line: the text, then zeros to 2048.
inline std::string block_of(const std::string &line)
{
	std::string block = line;
	block.resize(NoticePeer::block_size, '\0');
	return block;
}

} // namespace varnel_test

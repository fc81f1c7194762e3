// SPDX-License-Identifier: MIT
// Test scaffolding for conflict detection: a veth link whose far end lives in
// a peer network namespace, and a capture thread on that far end that
// records every ARP frame we send and can answer with crafted frames or
// signal the test's main thread at a chosen point of the schedule.
#pragma once

#include <varnel.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

namespace arp_test {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr const char *peer_ns = "arppeer";
inline constexpr const char *local_if = "arp0";
inline constexpr const char *peer_if = "arp0p";
inline const Bytes local_mac = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
inline const Bytes peer_mac = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x02};

uint32_t ip(const char *text);
std::string dotted(uint32_t address);

// The veth pair arp0 <-> arp0p (in namespace arppeer), both up with fixed
// hardware addresses; removed again on destruction.
class PeerLink {
public:
	PeerLink();
	~PeerLink();
	bool ok() const { return ok_; }
	// Run a command inside the peer namespace.
	int peer_sh(const std::string &command) const;

private:
	bool ok_ = false;
};

// A hand-made record for arp0, as read_interface would fill it, with the
// hardware type and address free to change for FireWire-shaped checks.
interface_info local_iface();

// One ARP packet, decoded from a captured frame.
struct Arp {
	uint16_t htype = 0, ptype = 0, op = 0;
	uint8_t hlen = 0, plen = 0;
	Bytes sha, tha;
	uint32_t spa = 0, tpa = 0;
	bool valid = false;
};
Arp decode(const Bytes &packet);

// An ARP packet to inject from the peer side.
Bytes arp_packet(uint16_t op, const Bytes &sha, uint32_t spa, const Bytes &tha, uint32_t tpa);

struct Frame {
	Clock::time_point at;
	Bytes bytes;   // the ARP packet, without link-level header
	Bytes source;  // link-level source address
	bool broadcast = false; // sent to the link-level broadcast address
};

// Captures the ARP frames that reach arp0p from our side. `react` runs on
// the capture thread after each frame is stored, with the frame's index.
class PeerCapture {
public:
	using React = std::function<void(PeerCapture &, size_t index, const Frame &)>;

	explicit PeerCapture(React react = {});
	~PeerCapture();
	bool ok() const { return ok_; }

	// Send `packet` as an ARP frame from arp0p to `dest`.
	bool send(const Bytes &dest, const Bytes &packet);
	// Stop capturing and hand over what was seen.
	std::vector<Frame> stop();

private:
	void run();

	React react_;
	std::thread thread_;
	int socket_ = -1;
	int stop_fd_ = -1;
	int peer_index_ = 0;
	bool ok_ = false;
	std::mutex mutex_;
	std::condition_variable ready_cv_;
	bool ready_ = false;
	std::vector<Frame> frames_;
};

// Captures stdout and stderr around a block, with the logger at debug level.
class LogCapture {
public:
	LogCapture();
	~LogCapture();
	std::string stop();

private:
	int previous_level_ = 4; // LOG_WARNING, the default threshold
	bool stopped_ = false;
	std::string text_;
};

size_t count(const std::string &text, const std::string &needle);

// The process's open descriptors.
size_t open_fd_count();

// Once per test process: adapt the socket filters and create the signal
// pipe, leaving SIGCHLD as the test scaffolding needs it.
void process_setup();
// Put back the SIGCHLD disposition that signal_init changes: the shell
// helpers wait for their children.
void restore_sigchld();

} // namespace arp_test

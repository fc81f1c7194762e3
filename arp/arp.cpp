// SPDX-License-Identifier: MIT
// Address conflict detection: three ARP probes and two claims, 200 ms apart,
// on a packet socket that passes ARP replies only. A check ends early on a
// reply from another host for the address (a conflict, errno 0), on a failure
// (errno set) or on a signal (errno EINTR). Signals stay in the signal pipe
// for the client engine; this file only looks at whether one is queued.
#include "arp/arp.hpp"

#include "common/unique_fd.hpp"
#include "common/common.hpp"
#include "common/lists.hpp"
#include "common/wire.hpp"
#include "socket/socket.hpp"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>
#include <utility>

namespace varnel::arp {

namespace {

constexpr int probe_count = 3;
constexpr int claim_count = 2;
constexpr int period_ms = 200;

// A failure keeps the system's error; if a failing call left none, EIO
// stands in, so that a caller never mistakes a failure for a conflict.
Claim failure(int error) { return {ClaimResult::failed, error ? error : EIO}; }

using Buffer = MallocPtr<unsigned char>;

class Check {
public:
	Check(interface_info &iface, uint32_t address, Clock &clock)
		: iface_(iface), address_(address), clock_(clock)
	{
	}

	Claim run();

private:
	// Sends the next packet of the schedule; false when the schedule is done.
	bool next_packet_due(Claim *done);
	// Reads one packet after the socket became readable; true on a conflict.
	bool read_conflict();

	interface_info &iface_;
	const uint32_t address_;
	Clock &clock_;
	int timeout_ms_ = 0;
	int probes_ = 0;
	int claims_ = 0;
	int64_t deadline_ms_ = 0;
	// get_packet's two buffers, buffer_length bytes each.
	Buffer data_;
	Buffer buffer_;
};

bool Check::next_packet_due(Claim *done)
{
	ssize_t sent;
	if (probes_ < probe_count) {
		++probes_;
		timeout_ms_ = period_ms;
		logger(LOG_DEBUG, "sending ARP probe #%d", probes_);
		sent = send_arp(&iface_, op_request, INADDR_ANY, nullptr, address_);
		// FireWire links get no claims: their ARP format has no target
		// hardware address for a claim to carry, so the check ends
		// after the third probe.
		if (probes_ == probe_count && iface_.family == ARPHRD_IEEE1394)
			claims_ = claim_count;
	} else if (claims_ < claim_count) {
		++claims_;
		timeout_ms_ = period_ms;
		logger(LOG_DEBUG, "sending ARP claim #%d", claims_);
		sent = send_arp(&iface_, op_request, address_, iface_.hwaddr, address_);
	} else {
		*done = {ClaimResult::free};
		return false;
	}
	if (sent == -1) {
		*done = failure(errno);
		return false;
	}
	const int64_t now = clock_.now_ms();
	if (now < 0) {
		*done = failure(errno);
		return false;
	}
	deadline_ms_ = now + timeout_ms_;
	return true;
}

bool Check::read_conflict()
{
	int32_t buffer_len = 0;
	int32_t buffer_pos = 0;
	ssize_t n = socket::read_packet(&iface_, data_.get(), buffer_.get(), &buffer_len,
					&buffer_pos, clock_);
	// A read failure has been logged and paid for with a pause; the
	// check goes on with the next poll.
	if (n < 0)
		return false;

	Sender sender;
	if (!is_conflict(iface_, address_, {data_.get(), size_t(n)}, &sender))
		return false;
	struct in_addr ip {};
	ip.s_addr = sender.ip;
	logger(LOG_ERR, "ARPOP_REPLY received from %s (%s)", inet_ntoa(ip),
	       hwaddr_ntoa(sender.hw, sender.hwlen));
	return true;
}

Claim Check::run()
{
	data_.reset(static_cast<unsigned char *>(xzalloc(iface_.buffer_length)));
	buffer_.reset(static_cast<unsigned char *>(xzalloc(iface_.buffer_length)));
	struct pollfd fds[2] = {
		{signal_fd(), POLLIN, 0},
		{iface_.fd, POLLIN, 0},
	};

	for (;;) {
		int ready = 0;
		if (timeout_ms_ > 0) {
			ready = clock_.poll(fds, 2, timeout_ms_);
			if (ready == -1) {
				if (errno != EINTR) {
					int error = errno;
					logger(LOG_ERR, "poll: `%s'", std::strerror(error));
					return failure(error);
				}
				// A signal the engine must act on ends the check;
				// any other interruption just polls again.
				if (signal_exists(nullptr) == 0)
					return {ClaimResult::interrupted};
				continue;
			}
		}

		if (ready == 0) {
			Claim done{ClaimResult::failed};
			if (!next_packet_due(&done))
				return done;
			continue;
		}

		// A signal that came in while we were not in poll shows up as a
		// readable pipe. Treat it like one that interrupted the poll; the
		// engine reads the pipe, we never do. A readable pipe with nothing
		// queued is a copy of a signal the engine has already taken; it
		// stays for the engine, and we stop watching it, as a pipe that
		// stays readable would otherwise turn every poll into a spin.
		if (fds[0].revents != 0) {
			if (signal_exists(nullptr) == 0)
				return {ClaimResult::interrupted};
			fds[0].fd = -1;
		}

		const int64_t now = clock_.now_ms();
		if (now < 0)
			return failure(errno);
		if (now > deadline_ms_) {
			// The period is over: the next packet goes out at once, and
			// whatever waits on the socket is read in the next period.
			timeout_ms_ = 0;
			continue;
		}
		if (fds[1].revents == 0)
			continue;
		if (read_conflict())
			return {ClaimResult::taken};
	}
}

} // namespace

bool announce_check(const interface_info &iface, uint32_t address)
{
	if (!iface.arpable) {
		logger(LOG_DEBUG, "interface `%s' is not ARPable", iface.name);
		return false;
	}
	// Link-local candidates are checked without this line: selection may
	// run many checks in a row.
	if (!is_link_local(iface.previous_address) && !is_link_local(address)) {
		struct in_addr ip {};
		ip.s_addr = address;
		logger(LOG_INFO, "checking %s is available on attached networks", inet_ntoa(ip));
	}
	return true;
}

Claim check_address(interface_info &iface, uint32_t address, Clock &clock)
{
	return Check(iface, address, clock).run();
}

Claim claim_on_own_socket(interface_info &iface, uint32_t address)
{
	if (!announce_check(iface, address))
		return {ClaimResult::free};
	Claim claim;
	if (open_socket(&iface, ethertype_arp) == -1)
		claim = failure(errno);
	else
		claim = check_address(iface, address, system_clock());
	// Callers count on having no packet socket after a check: the ARP
	// socket goes, or on a failed open the one open_socket left in place.
	UniqueFd done_with(std::exchange(iface.fd, -1));
	return claim;
}

size_t build_packet(const interface_info &iface, uint16_t op, uint32_t sender_ip,
		    const unsigned char *target_hw, uint32_t target_ip, std::span<uint8_t> out)
{
	const size_t hwlen = iface.hwlen;
	if (hwlen > VARNEL_HWADDR_LEN || out.size() < packet_length(hwlen))
		return 0;
	const size_t length = packet_length(hwlen);
	std::memset(out.data(), 0, length);
	static constexpr std::array<uint8_t, VARNEL_HWADDR_LEN> no_hardware{};

	Writer w(out.first(length));
	w.put_u16(iface.family);
	w.put_u16(socket::protocol_ip);
	w.put_u8(uint8_t(hwlen));
	w.put_u8(4);
	w.put_u16(op);
	w.put(iface.hwaddr, hwlen);
	w.put_raw_u32(sender_ip);
	w.put(target_hw ? target_hw : no_hardware.data(), hwlen);
	w.put_raw_u32(target_ip);
	return w.ok() && w.pos() == length ? length : 0;
}

ssize_t send_arp(const interface_info *iface, uint16_t op, uint32_t sender_ip,
		 const unsigned char *target_hw, uint32_t target_ip)
{
	if (!iface) {
		errno = EINVAL;
		return -1;
	}
	std::array<uint8_t, max_packet_length> packet;
	size_t length = build_packet(*iface, op, sender_ip, target_hw, target_ip, packet);
	if (length == 0) {
		errno = EINVAL;
		return -1;
	}
	return send_packet(iface, ethertype_arp, packet.data(), length);
}

bool is_conflict(const interface_info &iface, uint32_t address, std::span<const uint8_t> packet,
		 Sender *sender)
{
	Reader r(packet);
	r.skip(2); // hardware type: any link may answer for the address
	const uint16_t protocol = r.read_u16();
	const uint8_t hwlen = r.read_u8();
	const uint8_t protocol_len = r.read_u8();
	const uint16_t op = r.read_u16();
	if (!r.ok() || op != op_reply || protocol != socket::protocol_ip || protocol_len != 4)
		return false;
	if (packet.size() < 12 + 2 * size_t(hwlen))
		return false;
	const auto sender_hw = r.read_bytes(hwlen);
	const uint32_t sender_ip = r.read_raw_u32();
	if (!r.ok() || sender_ip != address)
		return false;
	// Our own reply, looped back or echoed by a switch, is no conflict.
	if (hwlen == iface.hwlen && std::memcmp(sender_hw.data(), iface.hwaddr, hwlen) == 0)
		return false;
	if (sender)
		*sender = {sender_ip, sender_hw.data(), hwlen};
	return true;
}

} // namespace varnel::arp

extern "C" int arp_claim(interface_info *iface, uint32_t address)
{
	using namespace varnel::arp;
	if (!iface) {
		errno = EINVAL;
		return -1;
	}
	// A free address leaves errno as the caller had it, so that a caller
	// which looks at errno after a zero result sees nothing of ours.
	const int caller_errno = errno;
	const Claim claim = claim_on_own_socket(*iface, address);
	switch (claim.result) {
	case ClaimResult::free:
		errno = caller_errno;
		return 0;
	case ClaimResult::taken:
		errno = 0;
		return -1;
	case ClaimResult::interrupted:
		errno = EINTR;
		return -1;
	case ClaimResult::failed:
		errno = claim.error;
		return -1;
	}
	return -1;
}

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

namespace varnel::arp {

namespace {

constexpr uint16_t kProtocolIpv4 = 0x0800;
constexpr int kProbes = 3;
constexpr int kClaims = 2;
constexpr int kPeriodMs = 200;

int64_t now_us(bool *ok)
{
	struct timeval tv {};
	*ok = get_time(&tv) == 0;
	return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The outcome of one check; errno is set from `error` only after the socket
// is closed, so nothing on the way out can disturb it.
struct Outcome {
	int result;
	int error;
};

// A failure keeps the system's error; if a failing call left none, EIO
// stands in, so that a caller never mistakes a failure for a conflict.
Outcome failure(int error) { return {-1, error ? error : EIO}; }

using Buffer = MallocPtr<unsigned char>;

class Check {
public:
	Check(interface_info &iface, uint32_t address) : iface_(iface), address_(address) {}

	Outcome run();

private:
	// Sends the next packet of the schedule; false when the schedule is done.
	bool next_packet_due(Outcome *done);
	// Reads one packet after the socket became readable; true on a conflict.
	bool read_conflict();

	interface_info &iface_;
	const uint32_t address_;
	int timeout_ms_ = 0;
	int probes_ = 0;
	int claims_ = 0;
	int64_t deadline_us_ = 0;
	// get_packet's two buffers, buffer_length bytes each.
	Buffer data_;
	Buffer buffer_;
};

bool Check::next_packet_due(Outcome *done)
{
	ssize_t sent;
	if (probes_ < kProbes) {
		++probes_;
		timeout_ms_ = kPeriodMs;
		logger(LOG_DEBUG, "sending ARP probe #%d", probes_);
		sent = send_arp(&iface_, kOpRequest, INADDR_ANY, nullptr, address_);
		// FireWire links get no claims: their ARP format has no target
		// hardware address for a claim to carry, so the check ends
		// after the third probe.
		if (probes_ == kProbes && iface_.family == ARPHRD_IEEE1394)
			claims_ = kClaims;
	} else if (claims_ < kClaims) {
		++claims_;
		timeout_ms_ = kPeriodMs;
		logger(LOG_DEBUG, "sending ARP claim #%d", claims_);
		sent = send_arp(&iface_, kOpRequest, address_, iface_.hwaddr, address_);
	} else {
		*done = {0, 0};
		return false;
	}
	if (sent == -1) {
		*done = failure(errno);
		return false;
	}
	bool ok;
	int64_t now = now_us(&ok);
	if (!ok) {
		*done = failure(errno);
		return false;
	}
	deadline_us_ = now + int64_t(timeout_ms_) * 1000;
	return true;
}

bool Check::read_conflict()
{
	int32_t buffer_len = 0;
	int32_t buffer_pos = 0;
	ssize_t n = get_packet(&iface_, data_.get(), buffer_.get(), &buffer_len, &buffer_pos);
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

Outcome Check::run()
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
			ready = ::poll(fds, 2, timeout_ms_);
			if (ready == -1) {
				if (errno != EINTR) {
					int error = errno;
					logger(LOG_ERR, "poll: `%s'", std::strerror(error));
					return failure(error);
				}
				// A signal the engine must act on ends the check;
				// any other interruption just polls again.
				if (signal_exists(nullptr) == 0)
					return {-1, EINTR};
				errno = 0;
				continue;
			}
		}

		if (ready == 0) {
			Outcome done;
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
				return {-1, EINTR};
			fds[0].fd = -1;
		}

		bool ok;
		int64_t now = now_us(&ok);
		if (!ok)
			return failure(errno);
		if (now > deadline_us_) {
			// The period is over: the next packet goes out at once, and
			// whatever waits on the socket is read in the next period.
			timeout_ms_ = 0;
			continue;
		}
		if (fds[1].revents == 0)
			continue;
		if (read_conflict())
			return {-1, 0};
	}
}

} // namespace

size_t build_packet(const interface_info &iface, uint16_t op, uint32_t sender_ip,
		    const unsigned char *target_hw, uint32_t target_ip, std::span<uint8_t> out)
{
	const size_t hwlen = iface.hwlen;
	if (hwlen > VARNEL_HWADDR_LEN || out.size() < packet_length(hwlen))
		return 0;
	const size_t length = packet_length(hwlen);
	std::memset(out.data(), 0, length);
	static constexpr std::array<uint8_t, VARNEL_HWADDR_LEN> kNoHardware{};

	Writer w(out.first(length));
	w.put_u16(iface.family);
	w.put_u16(kProtocolIpv4);
	w.put_u8(uint8_t(hwlen));
	w.put_u8(4);
	w.put_u16(op);
	w.put(iface.hwaddr, hwlen);
	w.put_raw_u32(sender_ip);
	w.put(target_hw ? target_hw : kNoHardware.data(), hwlen);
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
	std::array<uint8_t, kMaxPacketLength> packet;
	size_t length = build_packet(*iface, op, sender_ip, target_hw, target_ip, packet);
	if (length == 0) {
		errno = EINVAL;
		return -1;
	}
	return send_packet(iface, kEthertypeArp, packet.data(), length);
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
	if (!r.ok() || op != kOpReply || protocol != kProtocolIpv4 || protocol_len != 4)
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

using varnel::arp::Check;
using varnel::arp::Outcome;

extern "C" int arp_claim(interface_info *iface, uint32_t address)
{
	if (!iface) {
		errno = EINVAL;
		return -1;
	}
	// A free address leaves errno as the caller had it, so that a caller
	// which looks at errno after a zero result sees nothing of ours.
	const int caller_errno = errno;
	if (!iface->arpable) {
		logger(LOG_DEBUG, "interface `%s' is not ARPable", iface->name);
		errno = caller_errno;
		return 0;
	}

	// Link-local candidates are checked without this line: selection may
	// run many checks in a row.
	if (!varnel::is_link_local(iface->previous_address) && !varnel::is_link_local(address)) {
		struct in_addr ip {};
		ip.s_addr = address;
		logger(LOG_INFO, "checking %s is available on attached networks", inet_ntoa(ip));
	}

	Outcome outcome;
	if (open_socket(iface, varnel::arp::kEthertypeArp) == -1) {
		outcome = varnel::arp::failure(errno);
		// Callers count on having no packet socket after a check, so the
		// one that open_socket left in place goes too.
		varnel::UniqueFd stale(iface->fd);
		iface->fd = -1;
	} else {
		outcome = Check(*iface, address).run();
		varnel::UniqueFd arp_socket(iface->fd);
		iface->fd = -1;
	}
	errno = outcome.result == 0 ? caller_errno : outcome.error;
	return outcome.result;
}

// SPDX-License-Identifier: MIT
// The engine's DHCP transport in memory, for tests that drive the real Run
// on a manual clock without root, a namespace or port 68. What the engine
// sends is recorded as built (type, xid, addresses, options, elapsed
// seconds, the time it went out); what a server says is written into one
// end of a socketpair whose other end sits in the run's poll set, so a reply
// wakes the wait the way a frame on the packet socket does. A server reply
// is built field by field from a small spec.
#pragma once

#include "client/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace varnel_test {

inline uint32_t ip4(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

// One message the engine put on the wire.
struct Sent {
	int type = 0;
	uint32_t xid = 0;
	uint32_t from = 0, to = 0;
	uint32_t ciaddr = 0;
	bool unicast = false;
	uint16_t secs = 0;
	int64_t at_ms = 0; // boot clock
	std::vector<uint8_t> options;

	// The data of option `code`, or nothing.
	std::optional<std::vector<uint8_t>> option(uint8_t code) const
	{
		for (size_t at = 0; at + 1 < options.size();) {
			const uint8_t c = options[at];
			if (c == 0) {
				++at;
				continue;
			}
			if (c == 255)
				break;
			const size_t len = options[at + 1];
			if (at + 2 + len > options.size())
				break;
			if (c == code)
				return std::vector<uint8_t>(options.begin() + long(at + 2),
							    options.begin() + long(at + 2 + len));
			at += 2 + len;
		}
		return std::nullopt;
	}
	// An address option (50, 54) or 0.
	uint32_t address_option(uint8_t code) const
	{
		const auto data = option(code);
		uint32_t a = 0;
		if (data && data->size() == 4)
			std::memcpy(&a, data->data(), 4);
		return a;
	}
};

// What a server answers.
struct ReplySpec {
	int type = DHCP_ACK;
	uint32_t xid = 0;
	const char *address = "192.0.2.150";
	const char *server = "192.0.2.1";
	const char *netmask = "255.255.255.0";
	uint32_t lease_s = 3600, t1_s = 0, t2_s = 0;
};

inline dhcpmessage server_message(const ReplySpec &spec)
{
	dhcpmessage m;
	std::memset(&m, 0, sizeof m);
	m.op = 2;
	m.htype = 1;
	m.hlen = 6;
	m.xid = spec.xid;
	if (spec.type != DHCP_NAK)
		m.yiaddr = ip4(spec.address);
	m.cookie = htonl(0x63825363);
	uint8_t *o = m.options;
	auto put = [&o](uint8_t code, const void *data, uint8_t len) {
		*o++ = code;
		*o++ = len;
		std::memcpy(o, data, len);
		o += len;
	};
	auto put32 = [&put](uint8_t code, uint32_t host_value) {
		const uint32_t v = htonl(host_value);
		put(code, &v, 4);
	};
	const auto type = static_cast<uint8_t>(spec.type);
	put(53, &type, 1);
	const uint32_t server = ip4(spec.server);
	put(54, &server, 4);
	if (spec.type != DHCP_NAK) {
		const uint32_t mask = ip4(spec.netmask);
		put(1, &mask, 4);
		put32(51, spec.lease_s);
		if (spec.t1_s)
			put32(58, spec.t1_s);
		if (spec.t2_s)
			put32(59, spec.t2_s);
	}
	*o = 255;
	return m;
}

class MemoryTransport final : public varnel::client::Transport {
public:
	explicit MemoryTransport(varnel::Clock &clock) : clock_(clock)
	{
		int pair[2];
		if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
			ADD_FAILURE() << "socketpair";
		engine_ = pair[0];
		server_ = pair[1];
	}
	~MemoryTransport() override
	{
		::close(engine_);
		::close(server_);
	}

	varnel::client::SocketResult open() override
	{
		++opens;
		open_ = open_result == varnel::client::SocketResult::ready;
		return open_result;
	}
	void park() override
	{
		open_ = false;
		// What came while parked, or before, is never read.
		dhcpmessage scratch;
		while (::recv(engine_, &scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
		}
	}
	int fd() const override { return open_ ? engine_ : -1; }
	void send(const varnel::client::Outgoing &request, int64_t elapsed_s) override
	{
		Sent s;
		s.type = request.type;
		s.xid = request.xid;
		s.from = request.from;
		s.to = request.to;
		s.ciaddr = request.message.ciaddr;
		s.unicast = request.unicast();
		s.secs = static_cast<uint16_t>(elapsed_s < 0 ? 0 : elapsed_s > 0xffff ? 0xffff : elapsed_s);
		s.at_ms = clock_.boot_ms();
		const auto *options = request.message.options;
		s.options.assign(options, options + (request.length > 240 ? request.length - 240 : 0));
		EXPECT_EQ(request.message.xid, request.xid);
		sent.push_back(std::move(s));
	}
	bool receive(dhcpmessage &message) override
	{
		return ::recv(engine_, &message, sizeof message, MSG_DONTWAIT) > 0;
	}
	varnel::arp::ClaimResult claim(uint32_t address) override
	{
		claimed.push_back(address);
		open_ = false;
		return claim_result;
	}

	// The server's side: a reply the engine reads at its next wait. A
	// parked transport drops it, as the parked socket's filter does.
	void reply(const ReplySpec &spec)
	{
		const dhcpmessage m = server_message(spec);
		if (open_) {
			ASSERT_EQ(::send(server_, &m, sizeof m, 0), ssize_t(sizeof m));
		}
	}
	bool is_open() const { return open_; }
	// Sends of one type, in order.
	std::vector<Sent> of_type(int type) const
	{
		std::vector<Sent> out;
		for (const Sent &s : sent)
			if (s.type == type)
				out.push_back(s);
		return out;
	}

	std::vector<Sent> sent;
	std::vector<uint32_t> claimed;
	int opens = 0;
	varnel::client::SocketResult open_result = varnel::client::SocketResult::ready;
	varnel::arp::ClaimResult claim_result = varnel::arp::ClaimResult::free;

private:
	varnel::Clock &clock_;
	int engine_ = -1;
	int server_ = -1;
	bool open_ = false;
};

// Records what the engine applies to and removes from the host.
struct HostLog {
	struct Change {
		bool up;
		uint32_t address;
	};
	std::vector<Change> changes;
};
inline HostLog *host_log = nullptr;
inline int record_configure(const client_options *, interface_info *iface, const dhcp_lease *lease,
			    bool up)
{
	if (host_log)
		host_log->changes.push_back({up, lease->address});
	// What configure records of an applied lease.
	iface->previous_address = up ? lease->address : 0;
	iface->previous_netmask = up ? lease->netmask : 0;
	return 0;
}

// The machine put into a state, through its one transition point, with
// its timer `timer_s` from now (an xid drawn unless told otherwise).
inline void put(varnel::client::Run &run, varnel::client::ClientState state, int64_t timer_s,
		varnel::client::Xid xid = varnel::client::Xid::draw, int send = 0)
{
	(void)varnel::client::transition(
		run, varnel::client::Step{.to = state, .xid = xid, .at_ms = varnel::client::in_s(run, timer_s),
					 .send = send});
}

// Seconds left on the state's timer, rounded up.
inline int64_t timer_left_s(varnel::client::Run &run)
{
	return varnel::client::seconds_until(run, run.deadlines().timer_ms);
}

// Waits until the state's timer is due (or something else wakes the run).
inline varnel::client::Woken wait_for_timer(varnel::client::Run &run)
{
	varnel::client::Woken w;
	for (int polls = 0; (w = varnel::client::wait_for_packet(run)) == varnel::client::Woken::idle; ++polls)
		if (polls > 100'000) {
			ADD_FAILURE() << "the wait never ends";
			break;
		}
	return w;
}

} // namespace varnel_test

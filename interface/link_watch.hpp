// SPDX-License-Identifier: MIT
// Watching one interface's link through rtnetlink: a socket subscribed to the
// kernel's link notifications, filtered in the kernel down to our interface
// index so other links' changes never wake the client, and a bounded parser
// that folds what one read holds into "carrier up, carrier down, deleted".
// The parser works on plain bytes so it can be tested without a kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/unique_fd.hpp"

namespace varnel::interface {

enum class Carrier { unknown, down, up };

// What the messages read so far said about our link. Later messages win:
// a down and an up in one read leave the carrier up.
struct LinkNews {
	Carrier carrier = Carrier::unknown;
	bool deleted = false;
	// Notifications were lost (the socket overran) or cut short; the
	// watch has asked for the link's state again and will report it.
	bool resync = false;
};

// Carrier from a link's flags and its operational state (IFLA_OPERSTATE,
// -1 when the message has none). Administratively down counts as no
// carrier; dormant (a wireless link not yet associated) too.
Carrier carrier_from(unsigned int flags, int operstate);

// Folds the netlink messages in `data` about the link `ifindex` into
// `news`. Stops at the first message or attribute whose length runs past
// what is there; what came before it still counts.
void parse_link_messages(std::span<const uint8_t> data, int ifindex, LinkNews &news);

class LinkWatch {
public:
	LinkWatch() = default;

	// Subscribes to link notifications and asks for the link's current
	// state, which the first read() reports. Logs and returns false when
	// the socket cannot be set up; the client then runs without link
	// awareness, as it would on a kernel without rtnetlink.
	bool open(int ifindex);
	void close() { fd_.reset(); }

	int fd() const { return fd_.get(); }
	bool valid() const { return fd_.valid(); }

	// Reads everything queued, without blocking.
	LinkNews read();

private:
	bool request_state();

	UniqueFd fd_;
	int ifindex_ = 0;
	uint32_t seq_ = 0;
};

} // namespace varnel::interface

// SPDX-License-Identifier: MIT
// The IPv4 addresses an interface already carries, listed with SIOCGIFCONF,
// and the three things we do with the list: flush them all, test for one,
// fetch the first. The kernel lists one entry per address under its label,
// so an alias label (eth0:1) is its own name here and never matches eth0.
#include "interface/interface.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <net/if.h>
#include <netinet/in.h>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>

#include "common/lists.hpp"
#include "common/unique_fd.hpp"

namespace varnel::interface {

namespace {

constexpr size_t first_list_size = 320;
// ifc_len is an int; far beyond any real host, and it stops a kernel that
// keeps answering differently from doubling us out of memory.
constexpr size_t largest_list_size = size_t{64} << 20;

using Buffer = MallocPtr<unsigned char>;

uint32_t entry_address(const ifreq &entry)
{
	sockaddr_in sin;
	std::memcpy(&sin, &entry.ifr_addr, sizeof sin);
	return sin.sin_addr.s_addr;
}

// Fetch the whole list. A short buffer is not an error to SIOCGIFCONF, it
// is filled with whole entries: a list that leaves room for one more entry
// is complete, otherwise the buffer doubles until two successive sizes give
// the same length.
bool fetch_list(int fd, Buffer &buffer, size_t &length)
{
	size_t size = first_list_size;
	int last_length = 0;
	bool seen = false;
	for (;;) {
		buffer.reset(static_cast<unsigned char *>(xzalloc(size)));
		ifconf ifc{};
		ifc.ifc_len = static_cast<int>(size);
		ifc.ifc_buf = reinterpret_cast<char *>(buffer.get());
		if (::ioctl(fd, SIOCGIFCONF, &ifc) == -1) {
			int e = errno;
			if (e != EINVAL || seen || size >= largest_list_size) {
				logger(LOG_ERR, "ioctl SIOCGIFCONF: %s", std::strerror(e));
				return false;
			}
		} else {
			if (ifc.ifc_len == last_length ||
			    size - static_cast<size_t>(ifc.ifc_len) >= sizeof(ifreq)) {
				length = static_cast<size_t>(ifc.ifc_len);
				return true;
			}
			last_length = ifc.ifc_len;
			seen = true;
			if (size >= largest_list_size) {
				logger(LOG_ERR, "ioctl SIOCGIFCONF: %s", std::strerror(ENOBUFS));
				return false;
			}
		}
		size *= 2;
	}
}

// The entry still carries its address, so the kernel answers for that
// address and not for the label's first one. False when the entry is to be
// skipped, which is not a failure of the flush.
bool netmask_of(int fd, const ifreq &entry, uint32_t address, uint32_t &netmask)
{
	ifreq query = entry;
	if (::ioctl(fd, SIOCGIFNETMASK, &query) == -1) {
		const int e = errno;
		char text[INET_ADDRSTRLEN];
		in_addr a{address};
		::inet_ntop(AF_INET, &a, text, sizeof text);
		// Removing a primary takes its secondaries with it unless the
		// kernel promotes them; an address that went that way is flushed
		// already and is no failure.
		if (e == EADDRNOTAVAIL)
			logger(LOG_DEBUG, "IP address %s is already gone", text);
		else
			logger(LOG_ERR, "ioctl SIOCGIFNETMASK: %s", std::strerror(e));
		return false;
	}
	sockaddr_in mask;
	std::memcpy(&mask, &query.ifr_netmask, sizeof mask);
	netmask = mask.sin_addr.s_addr;
	return true;
}

} // namespace

int _do_interface(const char *name, uint32_t *address, AddressWalk walk)
{
	if (!name) {
		errno = EINVAL;
		return -1;
	}
	UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!fd) {
		logger(LOG_ERR, "socket: %s", std::strerror(errno));
		return -1;
	}
	Buffer buffer;
	size_t length = 0;
	if (!fetch_list(fd.get(), buffer, length))
		return -1;

	// A flush of several addresses sends them all on one netlink socket.
	std::optional<NetlinkSession> netlink;
	if (walk == AddressWalk::flush)
		netlink.emplace(name);

	const std::string_view wanted(name);
	int result = 0;
	const size_t count = length / sizeof(ifreq);
	for (size_t i = 0; i < count; i++) {
		ifreq entry;
		std::memcpy(&entry, buffer.get() + i * sizeof(ifreq), sizeof entry);
		if (std::string_view(entry.ifr_name, ::strnlen(entry.ifr_name, IFNAMSIZ)) != wanted ||
		    entry.ifr_addr.sa_family != AF_INET)
			continue;
		const uint32_t found = entry_address(entry);
		switch (walk) {
		case AddressWalk::flush: {
			uint32_t netmask = 0;
			if (netmask_of(fd.get(), entry, found, netmask) &&
			    del_address(name, found, netmask) == -1)
				result = -1;
			break;
		}
		case AddressWalk::test:
			if (address && found == *address)
				return 1;
			break;
		case AddressWalk::get:
			if (address)
				*address = found;
			return 1;
		}
	}
	return result;
}

} // namespace varnel::interface

using namespace varnel::interface;

extern "C" {

int flush_addresses(const char *ifname)
{
	return _do_interface(ifname, nullptr, AddressWalk::flush);
}

int has_address(const char *ifname, uint32_t address)
{
	return _do_interface(ifname, &address, AddressWalk::test);
}

uint32_t get_address(const char *ifname)
{
	uint32_t address = 0;
	if (_do_interface(ifname, &address, AddressWalk::get) != 1)
		return 0;
	return address;
}

} // extern "C"

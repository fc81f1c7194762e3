// SPDX-License-Identifier: MIT
// The interface record and how it is discovered, plus the small address
// helpers every module uses: hardware addresses to and from text, netmasks
// and prefix lengths, classful masks and the MTU.
// Discovery asks the classic interface ioctls on one short-lived datagram
// socket; the record is allocated only once every request has succeeded, so
// a failure leaves nothing behind (a raised MTU stays, as it must).
#include "interface/interface.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include "common/unique_fd.hpp"

namespace varnel::interface {

namespace {

// Hardware types we can build a client identifier and a chaddr for. Type 1
// (Ethernet) and 6 (Token Ring) share the 6-byte form; ARPHRD_ETHER's
// historic alias 1 is what every Ethernet-like link reports.
struct HwType {
	unsigned int type;
	size_t length;
};
constexpr std::array<HwType, 4> hw_types{{
	{ARPHRD_ETHER, 6},
	{ARPHRD_IEEE802, 6},
	{ARPHRD_IEEE1394, 8},
	{ARPHRD_INFINIBAND, 20},
}};
static_assert(ARPHRD_ETHER == 1 && ARPHRD_IEEE802 == 6 && ARPHRD_IEEE1394 == 24 &&
	      ARPHRD_INFINIBAND == 32);

// 20 pairs, 19 colons and the NUL.
char hwaddr_text[VARNEL_HWADDR_LEN * 3 + 1];
static_assert(sizeof hwaddr_text == 61);

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

UniqueFd request_socket()
{
	UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
	if (!fd)
		logger(LOG_ERR, "socket: %s", std::strerror(errno));
	return fd;
}

// Copies a name into an ifreq; names were checked or come from a record
// whose name field is 16 bytes, so the cut never changes a valid name.
void set_name(ifreq &ifr, const char *name)
{
	std::memset(&ifr, 0, sizeof ifr);
	strlcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
}

} // namespace

// ------------------------------------------------------------------
// Discovery pieces

size_t hwaddr_length_for(unsigned int type)
{
	for (const auto &t : hw_types)
		if (t.type == type)
			return t.length;
	return 0;
}

bool arpable_from_flags(unsigned int flags)
{
	return !(flags & (IFF_NOARP | IFF_LOOPBACK));
}

bool valid_interface_name(const char *name)
{
	if (!name || !*name || *name == ':')
		return false;
	size_t length = ::strnlen(name, IFNAMSIZ);
	if (length >= IFNAMSIZ)
		return false;
	for (size_t i = 0; i < length; i++) {
		unsigned char c = static_cast<unsigned char>(name[i]);
		if (c == '/' || std::isspace(c) || !std::isprint(c))
			return false;
	}
	return true;
}

bool read_hwaddr_file(const char *path, unsigned char *out, size_t length)
{
	UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
	if (!fd)
		return false;
	// Room for 20 pairs with colons; anything longer is not our address.
	char text[VARNEL_HWADDR_LEN * 3 + 2] = {};
	ssize_t n = ::read(fd.get(), text, sizeof text - 1);
	if (n <= 0 || static_cast<size_t>(n) == sizeof text - 1)
		return false;
	text[n] = '\0';
	if (text[n - 1] == '\n')
		text[n - 1] = '\0';
	if (hwaddr_aton(nullptr, text) != length)
		return false;
	return hwaddr_aton(out, text) == length;
}

int known_mtu(const interface_info *iface)
{
	if (iface && iface->previous_mtu)
		return iface->previous_mtu;
	return get_mtu(iface);
}

namespace {

// The interface read_interface read last in this run, and its index.
struct KnownIndex {
	char name[IFNAMSIZ] = "";
	unsigned int index = 0;
};
KnownIndex known_index;
bool remembering = false;

} // namespace

IndexMemory::IndexMemory()
{
	known_index = KnownIndex{};
	remembering = true;
}

IndexMemory::~IndexMemory()
{
	known_index = KnownIndex{};
	remembering = false;
}

unsigned int interface_index(const char *name)
{
	if (known_index.index != 0 && std::strncmp(name, known_index.name, sizeof known_index.name) == 0)
		return known_index.index;
	return ::if_nametoindex(name);
}

void forget_interface_index()
{
	known_index = KnownIndex{};
}

namespace {

// What read_interface learns before it makes the record.
struct Discovered {
	unsigned int family = 0;
	size_t hwlen = 0;
	unsigned char hwaddr[VARNEL_HWADDR_LEN] = {};
	int mtu = 0;
	unsigned int flags = 0;
};

// The ioctl gives only 14 of InfiniBand's 20 address bytes. sysfs has all
// 20 for the device; when it cannot be read the last six bytes stay zero,
// which is what the request left us with.
void read_infiniband_address(const BaseName &base, unsigned char (&hwaddr)[VARNEL_HWADDR_LEN])
{
	char path[64];
	std::snprintf(path, sizeof path, "/sys/class/net/%s/address", base.text);
	unsigned char full[VARNEL_HWADDR_LEN];
	if (read_hwaddr_file(path, full, sizeof full))
		std::memcpy(hwaddr, full, sizeof full);
	else
		logger(LOG_DEBUG, "cannot read %s, last six hardware address bytes are zero", path);
}

bool read_hardware(int fd, const char *ifname, const BaseName &base, Discovered &found)
{
	ifreq ifr;
	set_name(ifr, ifname);
	if (::ioctl(fd, SIOCGIFHWADDR, &ifr) == -1) {
		logger(LOG_ERR, "ioctl SIOCGIFHWADDR: %s", std::strerror(errno));
		return false;
	}
	found.family = ifr.ifr_hwaddr.sa_family;
	found.hwlen = hwaddr_length_for(found.family);
	if (found.hwlen == 0) {
		logger(LOG_ERR, "interface is not Ethernet, FireWire, InfiniBand or Token Ring");
		return false;
	}
	static_assert(sizeof ifr.ifr_hwaddr.sa_data == 14);
	std::memcpy(found.hwaddr, ifr.ifr_hwaddr.sa_data,
		    std::min(found.hwlen, sizeof ifr.ifr_hwaddr.sa_data));
	if (found.family == ARPHRD_INFINIBAND)
		read_infiniband_address(base, found.hwaddr);
	// The index, on the socket at hand; without it lookups ask the kernel.
	forget_interface_index();
	set_name(ifr, ifname);
	if (remembering && ::ioctl(fd, SIOCGIFINDEX, &ifr) == 0 && ifr.ifr_ifindex > 0) {
		strlcpy(known_index.name, ifname, sizeof known_index.name);
		known_index.index = static_cast<unsigned int>(ifr.ifr_ifindex);
	}
	return true;
}

// The MTU, raised to the least every server may send when it is below.
bool settle_mtu(int fd, const char *ifname, Discovered &found)
{
	ifreq ifr;
	set_name(ifr, ifname);
	if (::ioctl(fd, SIOCGIFMTU, &ifr) == -1) {
		logger(LOG_ERR, "ioctl SIOCGIFMTU: %s", std::strerror(errno));
		return false;
	}
	found.mtu = ifr.ifr_mtu;
	if (found.mtu >= VARNEL_MTU_MIN)
		return true;
	logger(LOG_DEBUG, "MTU of %d is too low, setting to %d", found.mtu, VARNEL_MTU_MIN);
	set_name(ifr, ifname);
	ifr.ifr_mtu = VARNEL_MTU_MIN;
	if (::ioctl(fd, SIOCSIFMTU, &ifr) == -1) {
		logger(LOG_ERR, "ioctl SIOCSIFMTU,: %s", std::strerror(errno));
		return false;
	}
	found.mtu = VARNEL_MTU_MIN;
	return true;
}

// Flags go to the device, never to the alias label: setting flags on a
// label without IFF_UP is how the kernel is told to drop that address.
bool bring_up(int fd, const BaseName &base, Discovered &found)
{
	ifreq ifr;
	set_name(ifr, base.text);
	if (::ioctl(fd, SIOCGIFFLAGS, &ifr) == -1) {
		logger(LOG_ERR, "ioctl SIOCGIFFLAGS: %s", std::strerror(errno));
		return false;
	}
	found.flags = static_cast<unsigned short>(ifr.ifr_flags);
	if ((found.flags & (IFF_UP | IFF_RUNNING)) == (IFF_UP | IFF_RUNNING))
		return true;
	found.flags |= IFF_UP | IFF_RUNNING;
	ifr.ifr_flags = static_cast<short>(found.flags);
	if (::ioctl(fd, SIOCSIFFLAGS, &ifr) == -1) {
		logger(LOG_ERR, "ioctl SIOCSIFFLAGS: %s", std::strerror(errno));
		return false;
	}
	return true;
}

interface_info *new_record(const char *ifname, const Discovered &found)
{
	auto *iface = static_cast<interface_info *>(xzalloc(sizeof(interface_info)));
	strlcpy(iface->name, ifname, sizeof iface->name);
	std::snprintf(iface->infofile, sizeof iface->infofile, VARNEL_INFOFILE, ifname);
	std::memcpy(iface->hwaddr, found.hwaddr, found.hwlen);
	iface->hwlen = static_cast<uint32_t>(found.hwlen);
	iface->family = static_cast<uint16_t>(found.family);
	iface->arpable = arpable_from_flags(found.flags);
	iface->mtu = static_cast<uint16_t>(found.mtu);
	iface->previous_mtu = iface->mtu;
	iface->fd = -1;
	iface->listen_fd = -1;
	return iface;
}

} // namespace

} // namespace varnel::interface

using namespace varnel;
using namespace varnel::interface;

extern "C" {

interface_info *read_interface(const char *ifname)
{
	if (!ifname)
		return nullptr;
	// A name the kernel would cut or read differently must not reach an
	// ioctl: a 16-character name cut to 15 can name another interface, and
	// the name also becomes part of the lease information file path.
	if (!valid_interface_name(ifname)) {
		logger(LOG_ERR, "interface name `%s' is not valid", ifname);
		return nullptr;
	}
	UniqueFd fd = request_socket();
	if (!fd)
		return nullptr;
	const BaseName base(ifname);
	Discovered found;
	if (!read_hardware(fd.get(), ifname, base, found) || !settle_mtu(fd.get(), ifname, found) ||
	    !bring_up(fd.get(), base, found))
		return nullptr;
	interface_info *iface = new_record(ifname, found);
	logger(LOG_INFO, "hardware address = %s", hwaddr_ntoa(iface->hwaddr, iface->hwlen));
	return iface;
}

int get_mtu(const interface_info *iface)
{
	if (!iface) {
		errno = EINVAL;
		return -1;
	}
	ifreq ifr;
	set_name(ifr, iface->name);
	// Every DHCPREQUEST asks for the MTU, and while it is sent the packet
	// socket is open: it answers interface requests like a request socket
	// would, and saves creating one. Anything else in fd falls back.
	if (iface->fd >= 0 && ::ioctl(iface->fd, SIOCGIFMTU, &ifr) == 0)
		return ifr.ifr_mtu;
	UniqueFd fd = request_socket();
	if (!fd)
		return -1;
	set_name(ifr, iface->name);
	if (::ioctl(fd.get(), SIOCGIFMTU, &ifr) == -1) {
		logger(LOG_ERR, "ioctl SIOCGIFMTU: %s", std::strerror(errno));
		return -1;
	}
	return ifr.ifr_mtu;
}

int set_mtu(const interface_info *iface, short mtu)
{
	if (!iface) {
		errno = EINVAL;
		return -1;
	}
	UniqueFd fd = request_socket();
	if (!fd)
		return -1;
	logger(LOG_DEBUG, "setting MTU to %d", mtu);
	ifreq ifr;
	set_name(ifr, iface->name);
	ifr.ifr_mtu = mtu;
	if (::ioctl(fd.get(), SIOCSIFMTU, &ifr) == -1) {
		logger(LOG_ERR, "ioctl SIOCSIFMTU: %s", std::strerror(errno));
		return -1;
	}
	return 0;
}

char *hwaddr_ntoa(const unsigned char *hwaddr, size_t hwlen)
{
	char *p = hwaddr_text;
	*p = '\0';
	if (!hwaddr)
		return hwaddr_text;
	hwlen = std::min<size_t>(hwlen, VARNEL_HWADDR_LEN);
	for (size_t i = 0; i < hwlen; i++) {
		// 3 bytes per pair including the colon or the final NUL.
		std::snprintf(p, 4, i ? ":%.2x" : "%.2x", hwaddr[i]);
		p += i ? 3 : 2;
	}
	return hwaddr_text;
}

size_t hwaddr_aton(unsigned char *hwaddr, const char *text)
{
	if (!text) {
		errno = EINVAL;
		return 0;
	}
	size_t count = 0;
	const char *p = text;
	while (*p) {
		int high = hex_value(p[0]);
		int low = high < 0 ? -1 : hex_value(p[1]);
		if (low < 0) {
			errno = EINVAL;
			return 0;
		}
		if (hwaddr)
			hwaddr[count] = static_cast<unsigned char>(high << 4 | low);
		count++;
		p += 2;
		// A pair ends the text or is followed by a colon and more text.
		if (*p == ':') {
			if (p[1] == '\0') {
				errno = EINVAL;
				return 0;
			}
			p++;
		} else if (*p != '\0') {
			errno = EINVAL;
			return 0;
		}
	}
	return count;
}

int inet_ntocidr(uint32_t netmask)
{
	uint32_t mask = ntohl(netmask);
	int cidr = 0;
	while (mask) {
		mask <<= 1;
		cidr++;
	}
	return cidr;
}

int inet_cidrtoaddr(int cidr, uint32_t *netmask)
{
	if (cidr < 0 || cidr > 32 || !netmask) {
		errno = EINVAL;
		return -1;
	}
	uint32_t mask = cidr == 0 ? 0 : ~uint32_t{0} << (32 - cidr);
	*netmask = htonl(mask);
	return 0;
}

uint32_t get_netmask(uint32_t address)
{
	if (address == 0)
		return 0;
	uint32_t host = ntohl(address);
	if (IN_CLASSA(host))
		return htonl(IN_CLASSA_NET);
	if (IN_CLASSB(host))
		return htonl(IN_CLASSB_NET);
	if (IN_CLASSC(host))
		return htonl(IN_CLASSC_NET);
	return 0;
}

} // extern "C"

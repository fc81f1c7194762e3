// SPDX-License-Identifier: MIT
// Peer side of the conflict-detection tests; see arp_peer.hpp.
#include "tests/arp/arp_peer.hpp"

#include "tests/support/sandbox.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

namespace arp_test {

// Lets the conflict-detection tests observe and answer ARP traffic from the far end of a virtual
// link. PeerLink builds the link first, because PeerCapture opens the namespace that it creates.
// The capture thread enters that namespace, stores incoming frames under a mutex and passes them
// to an optional callback, which may inject packets with send. decode and arp_packet convert
// between bytes and fields, leaving IPv4 addresses in network byte order so that they compare
// directly with the result of ip. The remaining helpers capture log output, count descriptors and
// prepare the process once.
uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

std::string dotted(uint32_t address)
{
	char text[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &address, text, sizeof text);
	return text;
}

namespace {
// The caller must pass at least six bytes, since the indexes are not checked. The text is 17
// characters plus the terminator.
std::string mac_text(const Bytes &mac)
{
	char text[32];
	std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
		      mac[3], mac[4], mac[5]);
	return text;
}

// Trailing newlines and spaces go, so "up\n" from sysfs compares equal to "up". A result with
// nothing left counts as failure.
bool read_line(const std::string &path, std::string *out)
{
	*out = varnel_test::read_file(path);
	while (!out->empty() && (out->back() == '\n' || out->back() == ' '))
		out->pop_back();
	return !out->empty();
}
} // namespace

// Each early return leaves ok_ false but still completes construction, so the destructor runs and
// removes whatever had been created by then.
PeerLink::PeerLink()
{
	using varnel_test::sh;
	const std::string ns = peer_ns;
	if (sh("ip netns add " + ns) != 0)
		return;
	if (sh(std::string("ip link add ") + local_if + " address " + mac_text(local_mac) +
	       " type veth peer name " + peer_if + " address " + mac_text(peer_mac) + " netns " +
	       ns) != 0)
		return;
	if (sh(std::string("ip link set ") + local_if + " up") != 0 ||
	    peer_sh(std::string("ip link set ") + peer_if + " up") != 0)
		return;
	// Until the kernel has given the link its carrier and queue, frames we
	// send are dropped; wait for that before any test sends a probe.
	std::string state;
	// At most 200 rounds with a 10 ms sleep, so about two seconds plus the time the commands take;
	// after that ok_ stays false.
	for (int i = 0; i < 200; ++i) {
		read_line(std::string("/sys/class/net/") + local_if + "/operstate", &state);
		if (state == "up" &&
		    varnel_test::sh_out(std::string("ip link show ") + local_if).find("qdisc noop") ==
			    std::string::npos) {
			ok_ = true;
			return;
		}
		usleep(10000);
	}
}

PeerLink::~PeerLink()
{
	// The pair goes first and at once; a deleted namespace releases its
	// end only later, which the next test's link would run into.
	varnel_test::sh(std::string("ip link del ") + local_if + " 2>/dev/null");
	varnel_test::sh(std::string("ip netns del ") + peer_ns + " 2>/dev/null");
}

int PeerLink::peer_sh(const std::string &command) const
{
	return varnel_test::sh(std::string("ip netns exec ") + peer_ns + " " + command);
}

interface_info local_iface()
{
	interface_info iface{};
	std::strcpy(iface.name, local_if);
	iface.family = 1;
	iface.hwlen = 6;
	std::memcpy(iface.hwaddr, local_mac.data(), 6);
	iface.arpable = true;
	iface.mtu = 1500;
	iface.fd = -1;
	iface.listen_fd = -1;
	return iface;
}

// Input shorter than 8 bytes yields an all-default record. If only the address part is missing or
// plen is not 4, the header fields are filled but valid stays false. Bytes after the packet are
// ignored.
Arp decode(const Bytes &p)
{
	Arp a;
	if (p.size() < 8)
		return a;
	a.htype = uint16_t(p[0] << 8 | p[1]);
	a.ptype = uint16_t(p[2] << 8 | p[3]);
	a.hlen = p[4];
	a.plen = p[5];
	a.op = uint16_t(p[6] << 8 | p[7]);
	// Eight header bytes, two hardware addresses and two IPv4 addresses: with hlen 6 that is 8 +
	// 12 + 8 = 28 bytes.
	if (a.plen != 4 || p.size() < size_t(8 + 2 * a.hlen + 8))
		return a;
	size_t at = 8;
	a.sha.assign(p.begin() + at, p.begin() + at + a.hlen);
	at += a.hlen;
	std::memcpy(&a.spa, &p[at], 4);
	at += 4;
	a.tha.assign(p.begin() + at, p.begin() + at + a.hlen);
	at += a.hlen;
	std::memcpy(&a.tpa, &p[at], 4);
	a.valid = true;
	return a;
}

// The hardware type is fixed at 1 and the protocol at 0x0800. The length byte comes from sha
// alone, so tha must have the same size or the fields after it are read at the wrong offset.
Bytes arp_packet(uint16_t op, const Bytes &sha, uint32_t spa, const Bytes &tha, uint32_t tpa)
{
	Bytes b = {0x00, 0x01, 0x08, 0x00, uint8_t(sha.size()), 4, uint8_t(op >> 8), uint8_t(op)};
	auto put_ip = [&b](uint32_t a) {
		auto *q = reinterpret_cast<const uint8_t *>(&a);
		b.insert(b.end(), q, q + 4);
	};
	b.insert(b.end(), sha.begin(), sha.end());
	put_ip(spa);
	b.insert(b.end(), tha.begin(), tha.end());
	put_ip(tpa);
	return b;
}

PeerCapture::PeerCapture(React react) : react_(std::move(react))
{
	stop_fd_ = eventfd(0, EFD_CLOEXEC);
	// The thread starts in the body, when all members are constructed. Waiting for ready_ makes
	// ok() final on return and has the socket bound before the test sends its first frame.
	thread_ = std::thread([this] { run(); });
	std::unique_lock lock(mutex_);
	ready_cv_.wait(lock, [this] { return ready_; });
}

PeerCapture::~PeerCapture()
{
	// The thread polls stop_fd_, so it must be joined before the descriptor is closed.
	stop();
	if (stop_fd_ >= 0)
		close(stop_fd_);
}

void PeerCapture::run()
{
	// Signals are for the main thread, whose poll they must interrupt.
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_BLOCK, &all, nullptr);

	bool ok = false;
	int ns = open((std::string("/run/netns/") + peer_ns).c_str(), O_RDONLY | O_CLOEXEC);
	// setns moves only this thread; the test's main thread stays put.
	if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) {
		// SOCK_DGRAM strips the link-level header, so received data starts at the ARP header as
		// decode expects. The socket keeps the namespace it was created in, which lets send work
		// from the main thread too.
		socket_ = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
		peer_index_ = int(if_nametoindex(peer_if));
		sockaddr_ll sll{};
		sll.sll_family = AF_PACKET;
		sll.sll_protocol = htons(ETH_P_ARP);
		sll.sll_ifindex = peer_index_;
		ok = socket_ >= 0 && peer_index_ > 0 &&
		     bind(socket_, reinterpret_cast<sockaddr *>(&sll), sizeof sll) == 0;
	}
	if (ns >= 0)
		close(ns);
	{
		// ready_ is set on failure as well; otherwise the constructor would wait forever.
		std::lock_guard lock(mutex_);
		ok_ = ok;
		ready_ = true;
	}
	ready_cv_.notify_all();
	if (!ok)
		return;

	for (;;) {
		pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
		if (poll(fds, 2, -1) < 0 && errno != EINTR)
			return;
		if (fds[1].revents)
			return;
		if (!(fds[0].revents & POLLIN))
			continue;
		uint8_t buf[2048];
		sockaddr_ll from{};
		socklen_t from_len = sizeof from;
		ssize_t n = recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from),
				     &from_len);
		if (n < 0)
			continue;
		// The peer kernel's own answers pass this socket on their way out.
		if (from.sll_pkttype == PACKET_OUTGOING)
			continue;
		Frame f;
		f.at = Clock::now();
		f.bytes.assign(buf, buf + n);
		f.source.assign(from.sll_addr, from.sll_addr + from.sll_halen);
		f.broadcast = from.sll_pkttype == PACKET_BROADCAST;
		size_t index;
		{
			// The lock covers only the store. The callback runs after its release and on this
			// thread, so it may call send but must not call stop, which would join the thread to
			// itself.
			std::lock_guard lock(mutex_);
			frames_.push_back(f);
			index = frames_.size() - 1;
		}
		if (react_)
			react_(*this, index, f);
	}
}

// The kernel builds the link-level header from this address record. dest must fit the eight bytes
// of sll_addr, and a partial send counts as failure.
bool PeerCapture::send(const Bytes &dest, const Bytes &packet)
{
	sockaddr_ll sll{};
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(ETH_P_ARP);
	sll.sll_ifindex = peer_index_;
	sll.sll_halen = uint8_t(dest.size());
	std::memcpy(sll.sll_addr, dest.data(), dest.size());
	return sendto(socket_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr *>(&sll),
		      sizeof sll) == ssize_t(packet.size());
}

std::vector<Frame> PeerCapture::stop()
{
	// Only the first call joins and closes; later ones, including the destructor's, just return
	// the frames again. The socket is closed after the join because the thread reads from it.
	if (thread_.joinable()) {
		uint64_t one = 1;
		(void)!write(stop_fd_, &one, sizeof one);
		thread_.join();
		if (socket_ >= 0)
			close(socket_);
		socket_ = -1;
	}
	std::lock_guard lock(mutex_);
	return frames_;
}

LogCapture::LogCapture()
{
	// The suites run at the default threshold; lines are wanted only here.
	setloglevel(LOG_DEBUG);
	testing::internal::CaptureStdout();
	testing::internal::CaptureStderr();
}

LogCapture::~LogCapture() { stop(); }

std::string LogCapture::stop()
{
	// A gtest capture can be fetched only once, so the text is kept for repeated calls. All of
	// stdout comes before all of stderr, so the order of lines across the two streams is lost.
	if (!stopped_) {
		stopped_ = true;
		text_ = testing::internal::GetCapturedStdout();
		text_ += testing::internal::GetCapturedStderr();
		setloglevel(previous_level_);
	}
	return text_;
}

// Matches do not overlap: "aa" occurs once in "aaa". The needle must not be empty, or the search
// would never advance.
size_t count(const std::string &text, const std::string &needle)
{
	size_t n = 0;
	for (size_t at = text.find(needle); at != std::string::npos;
	     at = text.find(needle, at + needle.size()))
		++n;
	return n;
}

size_t open_fd_count()
{
	size_t n = 0;
	DIR *d = opendir("/proc/self/fd");
	if (!d)
		return 0;
	// Skips "." and "..". With descriptors 0, 1 and 2 open, the stream adds a fourth entry and the
	// result is 3.
	while (dirent *e = readdir(d))
		if (e->d_name[0] != '.')
			++n;
	closedir(d);
	return n - 1; // the directory stream itself
}

void restore_sigchld()
{
	struct sigaction sa {};
	sa.sa_handler = SIG_DFL;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGCHLD, &sa, nullptr);
}

void process_setup()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	setup_packet_filters();
	signal_init();
	// Must come after signal_init, which changes the SIGCHLD disposition.
	restore_sigchld();
}

} // namespace arp_test

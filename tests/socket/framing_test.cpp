// SPDX-License-Identifier: MIT
// Framing without the kernel's packet sockets: checksum vectors, frames the
// library builds compared with an independently built copy, and the receive
// path fed through a datagram socket pair so every drop reason shows with
// its log level.
#include "socket/socket.hpp"
#include "tests/common/manual_clock.hpp"
#include "tests/socket/frames.hpp"

#include <cstring>
#include <functional>
#include <linux/if_packet.h>
#include <net/if_arp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace socket_test;

namespace {

// ---------------------------------------------------------------------------
// checksum

struct ChecksumCase {
	// Holds __LINE__ of the case's own row, so a failure inside the loop names the row and not
	// just the shared assertion.
	int line;
	Bytes data;
	uint8_t wire[2]; // the result as it lands in a header, stored unchanged
};

// Expected values are worked out by hand as bytes. For 1001 bytes of 0x80, 500 words of 0x8080
// plus a padded 0x8000 sum to 0xfb7a00, which folds to 0x7afb, and the complement is 0x8504.
TEST(Checksum, MatchesKnownVectors)
{
	const ChecksumCase cases[] = {
		// The worked example of RFC 1071: sum ddf2, complement 220d.
		{__LINE__, {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}, {0x22, 0x0d}},
		// An odd last byte counts as if followed by a zero byte.
		{__LINE__, {0x00, 0x01, 0xf2}, {0x0d, 0xfe}},
		{__LINE__, {}, {0xff, 0xff}},
		{__LINE__, {0xff, 0xff, 0xff, 0xff}, {0x00, 0x00}},
		// An IPv4 header with its checksum field zeroed: checksum b861.
		{__LINE__,
		 {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8,
		  0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
		 {0xb8, 0x61}},
		// The same header with the checksum in place sums to zero.
		{__LINE__,
		 {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11, 0xb8, 0x61, 0xc0, 0xa8,
		  0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
		 {0x00, 0x00}},
		// Carries out of the low 16 bits are folded back in.
		{__LINE__, Bytes(1000, 0xff), {0x00, 0x00}},
		{__LINE__, Bytes(1001, 0x80), {0x85, 0x04}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		uint16_t result = checksum(c.data.data(), uint16_t(c.data.size()));
		// The result is copied out as memory bytes, not compared as a number, because callers
		// store it into a header without swapping. The same table therefore holds on either byte
		// order.
		uint8_t stored[2];
		std::memcpy(stored, &result, 2);
		EXPECT_EQ(stored[0], c.wire[0]);
		EXPECT_EQ(stored[1], c.wire[1]);
	}
}

// ---------------------------------------------------------------------------
// make_dhcp_packet

struct MakeCase {
	int line;
	size_t length;
	uint32_t source;
	uint32_t destination;          // as passed
	uint32_t expected_destination; // as written
	bool stale_record;             // record not zero-filled beyond the message
};

// Two separate implementations must agree on every byte: make_dhcp_packet from the library and
// build_frame from the test side. Lengths 0, 1 and 301 cover an empty payload and the odd last
// byte of the UDP sum, and sizeof(dhcpmessage) fills the record exactly.
TEST(MakeDhcpPacket, MatchesIndependentlyBuiltFrame)
{
	const MakeCase cases[] = {
		{__LINE__, 300, 0, 0, ip("255.255.255.255"), false},
		{__LINE__, 300, ip("192.168.7.20"), ip("192.168.7.1"), ip("192.168.7.1"), false},
		{__LINE__, 0, 0, 0, ip("255.255.255.255"), false},
		{__LINE__, 1, ip("10.1.2.3"), 0, ip("255.255.255.255"), false},
		{__LINE__, 301, ip("10.1.2.3"), ip("10.9.9.9"), ip("10.9.9.9"), false},
		{__LINE__, sizeof(dhcpmessage), 0, 0, ip("255.255.255.255"), false},
		// Bytes left in the record past the message stay out of the checksum.
		{__LINE__, 300, ip("10.1.2.3"), 0, ip("255.255.255.255"), true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		// Seeding with the row's line number gives the rows different payloads.
		Bytes message = pattern(c.length, uint8_t(c.line));
		udp_dhcp_packet packet;
		// The 0x77 fill leaves non-zero bytes behind a 300-byte message. A checksum run over the
		// whole record instead of the message would then differ from the expected one.
		std::memset(&packet, c.stale_record ? 0x77 : 0, sizeof packet);
		make_dhcp_packet(&packet, message.data(), message.size(), c.source, c.destination);

		// Ports, TOS, fragment flags and TTL stay at the FrameSpec defaults, which describe a
		// client sending to a server, so those defaults are part of what is being checked.
		FrameSpec spec;
		spec.payload = message;
		spec.source = c.source;
		spec.destination = c.expected_destination;
		Bytes expected = build_frame(spec);
		const auto *got = reinterpret_cast<const uint8_t *>(&packet);
		// Only the 28 header bytes plus the message are compared. What lies further on in the
		// record is not part of the frame.
		EXPECT_EQ(Bytes(got, got + expected.size()), expected);
	}
}

TEST(MakeDhcpPacket, ThreeHundredByteMessageMakesA328ByteFrame)
{
	Bytes message = pattern(300);
	udp_dhcp_packet packet{};
	make_dhcp_packet(&packet, message.data(), message.size(), 0, 0);
	const auto *f = reinterpret_cast<const uint8_t *>(&packet);
	EXPECT_EQ(f[0], 0x45);
	EXPECT_EQ(f[1], 0x10);
	// 20 bytes of IP header, 8 of UDP header and 300 of message make 328. The UDP length below
	// leaves out the IP header, hence 308.
	EXPECT_EQ(ntohs(packet.ip.tot_len), 328);
	EXPECT_EQ(ntohs(packet.ip.frag_off), 0x4000);
	EXPECT_EQ(packet.ip.ttl, 64);
	EXPECT_EQ(packet.ip.protocol, 17);
	EXPECT_EQ(packet.ip.saddr, 0u);
	EXPECT_EQ(packet.ip.daddr, 0xffffffffu);
	EXPECT_EQ(ntohs(packet.udp.source), 68);
	EXPECT_EQ(ntohs(packet.udp.dest), 67);
	EXPECT_EQ(ntohs(packet.udp.len), 308);
	// Both checksums verify: a header summed with its checksum gives zero.
	EXPECT_EQ(checksum(f, 20), 0);
	// Runs last because it takes a non-const pointer and may work inside the frame, while the
	// checks above need the fields as make_dhcp_packet wrote them.
	EXPECT_EQ(valid_dhcp_packet(reinterpret_cast<unsigned char *>(&packet)), 0);
}

TEST(MakeDhcpPacket, CutsAMessageLongerThanTheRecord)
{
	// The guard has byte alignment, so it starts directly after the packet and the first byte
	// written too far would change it.
	struct {
		udp_dhcp_packet packet;
		uint8_t guard[64];
	} area;
	std::memset(&area, 0, sizeof area.packet);
	std::memset(area.guard, 0x5a, sizeof area.guard);
	Bytes message = pattern(1600);
	make_dhcp_packet(&area.packet, message.data(), message.size(), 0, 0);
	EXPECT_EQ(ntohs(area.packet.ip.tot_len), sizeof(udp_dhcp_packet));
	EXPECT_EQ(ntohs(area.packet.udp.len), sizeof(dhcpmessage) + 8);
	EXPECT_EQ(Bytes(area.guard, area.guard + 64), Bytes(64, 0x5a));
	// Passing the check shows that the lengths and checksums were computed over the shortened
	// message, not over the 1600 bytes handed in.
	EXPECT_EQ(valid_dhcp_packet(reinterpret_cast<unsigned char *>(&area.packet)), 0);
}

// ---------------------------------------------------------------------------
// valid_dhcp_packet and the offload-aware check behind it

TEST(ValidDhcpPacket, RestoresWhatReadersUse)
{
	FrameSpec spec;
	spec.payload = pattern(300);
	spec.source = ip("10.0.0.1");
	spec.source_port = 67;
	spec.destination_port = 68;
	Bytes frame = build_frame(spec);
	// The check receives a writable frame, so a copy is needed to tell what it left behind.
	// Compared afterwards are bytes 2-3, 10-19 and everything from the UDP header on. Bytes 0-1
	// and 4-9 are not compared, so callers get no promise about them from this test.
	Bytes before = frame;
	ASSERT_EQ(valid_dhcp_packet(frame.data()), 0);
	EXPECT_EQ(get16(frame, 2), get16(before, 2));                // total length
	EXPECT_EQ(get16(frame, 10), get16(before, 10));              // IP checksum
	EXPECT_EQ(get16(frame, 26), get16(before, 26));              // UDP checksum
	EXPECT_EQ(Bytes(&frame[12], &frame[20]), Bytes(&before[12], &before[20])); // addresses
	EXPECT_EQ(Bytes(frame.begin() + 20, frame.end()), Bytes(before.begin() + 20, before.end()));
}

struct ValidateCase {
	int line;
	const char *what;
	// Damages a finished frame in place. Checksums are not refreshed afterwards, so changing a
	// checksum byte is enough to make that checksum wrong.
	std::function<void(Bytes &)> spoil;
	// Stands for the kernel's statement that the UDP checksum is not filled in yet. It excuses
	// that one field; the IP header checksum must still verify, as the last row shows.
	bool udp_csum_trusted;
	int result;
};

TEST(ValidateFrame, SkipsOnlyTheUdpChecksumWhenTheKernelSaysItIsNotReady)
{
	const ValidateCase cases[] = {
		{__LINE__, "good", [](Bytes &) {}, false, 0},
		{__LINE__, "good, trusted", [](Bytes &) {}, true, 0},
		{__LINE__, "bad UDP checksum", [](Bytes &f) { f[26] ^= 0x40; }, false, -1},
		{__LINE__, "bad UDP checksum, trusted", [](Bytes &f) { f[26] ^= 0x40; }, true, 0},
		// The field of an offloaded frame holds only the pseudo-header sum.
		{__LINE__, "partial sum, trusted", [](Bytes &f) { f[26] = 0x12; f[27] = 0x34; }, true, 0},
		{__LINE__, "bad IP checksum", [](Bytes &f) { f[11] ^= 1; }, false, -1},
		{__LINE__, "bad IP checksum, trusted", [](Bytes &f) { f[11] ^= 1; }, true, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.line << ": " << c.what);
		FrameSpec spec;
		spec.payload = pattern(300);
		Bytes frame = build_frame(spec);
		c.spoil(frame);
		LogCapture logs;
		int result = varnel::socket::validate_frame(frame.data(), c.udp_csum_trusted);
		// Capture ends before the assertion, since a failure message printed while standard output
		// is captured would be swallowed with the log lines.
		logs.stop();
		EXPECT_EQ(result, c.result);
	}
}

// ---------------------------------------------------------------------------
// get_packet, fed through a datagram socket pair

// A payload whose UDP checksum computes to 0, so a sender writes 0xFFFF.
Bytes frame_with_checksum_ffff()
{
	// With the first payload word zero, the frame's checksum is the complement of the sum of
	// everything else. Writing that value into the word brings the sum to 0xffff. For example, a
	// sum of 0x1234 gives 0xedcb; together they make 0xffff, whose complement is 0, and
	// build_frame sends that as 0xffff.
	FrameSpec spec;
	spec.payload = pattern(300);
	spec.payload[0] = spec.payload[1] = 0;
	uint16_t sum = get16(build_frame(spec), 26);
	spec.payload[0] = uint8_t(sum >> 8);
	spec.payload[1] = uint8_t(sum);
	Bytes frame = build_frame(spec);
	EXPECT_EQ(get16(frame, 26), 0xffff);
	return frame;
}

// Copies up to n bytes starting at from, stopping at the end of b. The start must not lie past
// b.size(), or the subtraction wraps around. With the default n, slice(frame, 28) strips the
// headers and returns the payload.
Bytes slice(const Bytes &b, size_t from, size_t n = SIZE_MAX)
{
	return Bytes(b.begin() + long(from), b.begin() + long(from + std::min(n, b.size() - from)));
}

// A datagram socket pair keeps frame boundaries, so one send is one read, and it needs no packet
// socket privileges. UNIX datagrams carry no packet status, so the UDP checksum gets its full
// check here.
class GetPacket : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair_), 0);
		iface_.fd = pair_[0];
		iface_.listen_fd = -1;
		iface_.socket_protocol = varnel::socket::protocol_ip;
		iface_.buffer_length = varnel::socket::receive_buffer_size;
	}
	// Closes through pair_ and not iface_.fd, because a test may overwrite the record's
	// descriptor.
	void TearDown() override
	{
		::close(pair_[0]);
		::close(pair_[1]);
	}
	// Delivers one frame and reads it back through get_packet. data gets a
	// guard of 0xAA bytes past one message record.
	ssize_t receive(const Bytes &frame)
	{
		EXPECT_EQ(::send(pair_[1], frame.data(), frame.size(), 0), ssize_t(frame.size()));
		data_.assign(sizeof(dhcpmessage) + 32, 0xaa);
		buffer_.assign(varnel::socket::receive_buffer_size, 0x55);
		// Starting from 99 proves that get_packet sets both values itself, for dropped frames too.
		buffer_len_ = buffer_pos_ = 99;
		return get_packet(&iface_, data_.data(), buffer_.data(), &buffer_len_, &buffer_pos_);
	}

	int pair_[2] = {-1, -1};
	interface_info iface_{};
	Bytes data_, buffer_;
	int32_t buffer_len_ = 0, buffer_pos_ = 0;
};

struct ReceiveCase {
	int line;
	const char *what;
	// A builder rather than finished bytes, so each frame is made when its row runs.
	std::function<Bytes()> frame;
	ssize_t result;
	const char *out; // expected standard output ("" for none)
	const char *err; // expected standard error
	Bytes payload;   // expected in data when accepted
};

// A frame in the server-to-client direction, 28 + length bytes long.
Bytes reply(size_t length, uint8_t seed = 1)
{
	FrameSpec spec;
	spec.payload = pattern(length, seed);
	spec.source = ip("10.0.0.1");
	spec.source_port = 67;
	spec.destination_port = 68;
	return build_frame(spec);
}

TEST_F(GetPacket, AcceptsOrDropsEachFrameWithItsReason)
{
	const ReceiveCase cases[] = {
		{__LINE__, "reply of 300 bytes", [] { return reply(300); }, 300, "", "", pattern(300)},
		{__LINE__, "headers only", [] { return reply(0); }, 0, "", "", {}},
		{__LINE__, "27 bytes",
		 [] {
			 // Its total length field still says 28, more than the 27 bytes sent, so the expected
			 // message also shows that the minimum size is tested before truncation.
			 Bytes f = reply(0);
			 f.pop_back();
			 return f;
		 },
		 -1, "debug, message too short, ignoring\n", "", {}},
		{__LINE__, "total length one past the bytes read",
		 [] {
			 // The frame has 328 bytes. Changing the length also makes the IP checksum stale, so
			 // the logged reason shows that the length is checked first.
			 Bytes f = reply(300);
			 put16(f, 2, 329);
			 return f;
		 },
		 -1, "debug, truncated packet, ignoring\n", "", {}},
		{__LINE__, "total length below the headers",
		 [] {
			 // One less than the 28 header bytes. Here too the IP checksum is left stale, and the
			 // length must be the reason reported.
			 Bytes f = reply(300);
			 put16(f, 2, 27);
			 return f;
		 },
		 -1, "debug, IP total length below its headers, ignoring\n", "", {}},
		{__LINE__, "bad IP header checksum",
		 [] {
			 Bytes f = reply(300);
			 f[10] ^= 0x01;
			 return f;
		 },
		 -1, "debug, bad IP header checksum, ignoring\n", "", {}},
		{__LINE__, "IP options fail the 20-byte header check",
		 [] {
			 // The sender's checksum covers 24 bytes. Summing just the first 20 misses the two
			 // option words of 0x0101, so the result cannot come out as zero.
			 FrameSpec s;
			 s.payload = pattern(300);
			 s.options = 4;
			 return build_frame(s);
		 },
		 -1, "debug, bad IP header checksum, ignoring\n", "", {}},
		{__LINE__, "bad UDP checksum",
		 [] {
			 Bytes f = reply(300);
			 f[100] ^= 0x01;
			 return f;
		 },
		 -1, "", "err, bad UDP checksum, ignoring\n", {}},
		{__LINE__, "UDP checksum 0: none computed",
		 [] {
			 // The default ports address this frame to 67, and it is still expected to be
			 // accepted: choosing by port is not done on this path.
			 FrameSpec s;
			 s.payload = pattern(300);
			 s.udp_checksum = false;
			 Bytes f = build_frame(s);
			 f[100] ^= 0xff; // nothing vouches for the payload
			 return f;
		 },
		 300, "", "",
		 [] {
			 Bytes p = pattern(300);
			 p[100 - 28] ^= 0xff;
			 return p;
		 }()},
		{__LINE__, "computed 0 sent as 0xFFFF", [] { return frame_with_checksum_ffff(); }, 300, "",
		 "", slice(frame_with_checksum_ffff(), 28)},
		{__LINE__, "link-layer filler after the datagram",
		 [] {
			 // 66 bytes arrive but the total length says 48, so the payload size must come from
			 // the header: 48 - 28 = 20.
			 Bytes f = reply(20);
			 f.insert(f.end(), 18, 0xee);
			 return f;
		 },
		 20, "", "", pattern(20)},
		{__LINE__, "payload longer than the message record",
		 [] { return reply(1600); }, ssize_t(sizeof(dhcpmessage)), "", "",
		 slice(pattern(1600), 0, sizeof(dhcpmessage))},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.line << ": " << c.what);
		Bytes frame = c.frame();
		LogCapture logs;
		ssize_t got = receive(frame);
		logs.stop();
		EXPECT_EQ(got, c.result);
		EXPECT_EQ(logs.out(), c.out);
		EXPECT_EQ(logs.err(), c.err);
		// Both are set whatever the verdict: the whole frame counts as read and the position is
		// back at the start.
		EXPECT_EQ(buffer_pos_, 0);
		EXPECT_EQ(buffer_len_, int32_t(frame.size()));
		if (got >= 0) {
			EXPECT_EQ(Bytes(data_.begin(), data_.begin() + got), c.payload);
			// The rest of the record is cleared; nothing is written past it.
			EXPECT_EQ(Bytes(data_.begin() + got, data_.begin() + sizeof(dhcpmessage)),
				  Bytes(sizeof(dhcpmessage) - size_t(got), 0));
			EXPECT_EQ(Bytes(data_.begin() + sizeof(dhcpmessage), data_.end()), Bytes(32, 0xaa));
		} else {
			// A dropped frame must leave the caller's record untouched, not even cleared.
			EXPECT_EQ(data_, Bytes(sizeof(dhcpmessage) + 32, 0xaa));
		}
	}
}

// None of these patterns is a valid IPv4 frame, and 10 bytes would be too short for one, so
// success shows that the protocol in the record turns the framing checks off.
TEST_F(GetPacket, ArpSocketGetsTheRawBytes)
{
	iface_.socket_protocol = varnel::socket::protocol_arp;
	for (size_t n : {10, 28, 60}) {
		SCOPED_TRACE(n);
		Bytes frame = pattern(n, 0x30);
		EXPECT_EQ(receive(frame), ssize_t(n));
		EXPECT_EQ(Bytes(data_.begin(), data_.begin() + long(n)), frame);
		EXPECT_EQ(buffer_len_, int32_t(n));
		EXPECT_EQ(buffer_pos_, 0);
	}
}

TEST_F(GetPacket, ReadFailureIsLoggedAndPaused)
{
	// An invalid descriptor makes the read fail with EBADF at once. The test calls read_packet
	// because it accepts a clock, which lets the requested pause be inspected.
	iface_.fd = -1;
	Bytes data(sizeof(dhcpmessage)), buffer(iface_.buffer_length);
	int32_t len = 7, pos = 7;
	varnel_test::ManualClock clock;
	LogCapture logs;
	EXPECT_EQ(varnel::socket::read_packet(&iface_, data.data(), buffer.data(), &len, &pos, clock),
		  -1);
	logs.stop();
	EXPECT_EQ(logs.err(), "err, read: Bad file descriptor\n");
	EXPECT_EQ(pos, 0);
	// The pause keeps a failing socket from spinning the caller.
	EXPECT_EQ(clock.paused_s, 3u);
}

// ---------------------------------------------------------------------------
// send_packet's link-level address

struct AddressCase {
	int line;
	uint16_t family;
	uint32_t hwlen;
	// The hardware address can be longer than the 8 bytes of sll_addr: InfiniBand needs 20, so it
	// runs on past the end of sockaddr_ll.
	Bytes address; // expected from sll_addr on
};

TEST(BroadcastAddress, FillsTheAreaForEachHardwareType)
{
	const AddressCase cases[] = {
		{__LINE__, ARPHRD_ETHER, 6, Bytes(6, 0xff)},
		{__LINE__, ARPHRD_IEEE802, 6, Bytes(6, 0xff)},
		{__LINE__, ARPHRD_IEEE1394, 8, Bytes(8, 0xff)},
		{__LINE__, ARPHRD_INFINIBAND, 20, Bytes(ipv4_bcast_addr, ipv4_bcast_addr + 20)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.line);
		interface_info iface{};
		iface.family = c.family;
		iface.hwlen = c.hwlen;
		// Sized by the library's constant instead of sizeof(sockaddr_ll), to leave room for the
		// longest address.
		uint8_t area[varnel::socket::link_address_area] = {};
		varnel::socket::fill_broadcast_address(iface, 0x0800, 7, area);
		sockaddr_ll link;
		// Copying gives an aligned structure for reading the fixed fields; the raw area is still
		// needed below for the full address.
		std::memcpy(&link, area, sizeof link);
		EXPECT_EQ(link.sll_family, AF_PACKET);
		EXPECT_EQ(link.sll_protocol, htons(0x0800));
		EXPECT_EQ(link.sll_ifindex, 7);
		EXPECT_EQ(link.sll_hatype, htons(c.family));
		EXPECT_EQ(link.sll_halen, c.hwlen);
		// Zero-filled to the end of the area, so the comparison also catches bytes written after
		// the address.
		Bytes expected(sizeof area - offsetof(sockaddr_ll, sll_addr), 0);
		std::copy(c.address.begin(), c.address.end(), expected.begin());
		EXPECT_EQ(Bytes(area + offsetof(sockaddr_ll, sll_addr), area + sizeof area), expected);
	}
}

// The InfiniBand row above takes its expected value from ipv4_bcast_addr itself and would not
// notice a wrong table. This test pins the table to literal bytes.
TEST(BroadcastAddress, InfinibandAddressIsTheIpv4BroadcastGid)
{
	const Bytes expected = {0x00, 0xff, 0xff, 0xff, 0xff, 0x12, 0x40, 0x1b, 0x00, 0x00,
				0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff};
	EXPECT_EQ(Bytes(ipv4_bcast_addr, ipv4_bcast_addr + 20), expected);
}

TEST(SendPacket, RefusesMissingRecordAndUnknownInterface)
{
	Bytes frame = reply(10);
	EXPECT_EQ(send_packet(nullptr, 0x0800, frame.data(), frame.size()), -1);

	interface_info iface{};
	std::strcpy(iface.name, "nosuch-if9");
	iface.family = ARPHRD_ETHER;
	iface.hwlen = 6;
	// The descriptor is invalid as well, yet the only line expected in the log is the failed index
	// lookup, so the call must give up before it tries to send.
	iface.fd = -1;
	LogCapture logs;
	EXPECT_EQ(send_packet(&iface, 0x0800, frame.data(), frame.size()), -1);
	logs.stop();
	EXPECT_EQ(logs.err(), "err, if_nametoindex: no index for interface `nosuch-if9'\n");
}

} // namespace

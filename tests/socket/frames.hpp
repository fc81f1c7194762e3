// SPDX-License-Identifier: MIT
// Test-side frame builder: IPv4/UDP frames written field by field with
// big-endian arithmetic, independent of the library's machine-order
// checksum, so the library's frames can be compared against it byte for byte
// and its receive path fed frames with any one field made wrong.
#pragma once

#include <varnel.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <syslog.h>
#include <vector>

namespace socket_test {

using Bytes = std::vector<uint8_t>;

// RFC 1071 sum of big-endian words, folded, not yet complemented.
inline uint32_t ones_sum(const uint8_t *p, size_t n, uint32_t sum = 0)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		sum += uint32_t(p[i]) << 8 | p[i + 1];
	if (n & 1)
		sum += uint32_t(p[n - 1]) << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum;
}

inline void put16(Bytes &b, size_t at, uint16_t v)
{
	b[at] = uint8_t(v >> 8);
	b[at + 1] = uint8_t(v);
}
inline uint16_t get16(const Bytes &b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

struct FrameSpec {
	Bytes payload;
	uint32_t source = 0;                    // network order
	uint32_t destination = 0xffffffff;      // network order
	uint16_t source_port = DHCP_CLIENT_PORT;
	uint16_t destination_port = DHCP_SERVER_PORT;
	uint8_t tos = 0x10;
	uint16_t frag = 0x4000;
	uint8_t ttl = 64;
	uint8_t protocol = 17;
	size_t options = 0;                     // bytes of IP options (multiple of 4)
	bool udp_checksum = true;               // false: send 0, "none computed"
};

// The frame as a sender puts it on the wire (no link-level header).
inline Bytes build_frame(const FrameSpec &s)
{
	const size_t ip_len = 20 + s.options;
	const size_t udp_len = 8 + s.payload.size();
	Bytes f(ip_len + udp_len, 0);
	f[0] = uint8_t(0x40 | (ip_len / 4));
	f[1] = s.tos;
	put16(f, 2, uint16_t(f.size()));
	put16(f, 6, s.frag);
	f[8] = s.ttl;
	f[9] = s.protocol;
	std::memcpy(&f[12], &s.source, 4);
	std::memcpy(&f[16], &s.destination, 4);
	for (size_t i = 0; i < s.options; ++i)
		f[20 + i] = 1; // NOP options
	put16(f, ip_len + 0, s.source_port);
	put16(f, ip_len + 2, s.destination_port);
	put16(f, ip_len + 4, uint16_t(udp_len));
	std::copy(s.payload.begin(), s.payload.end(), f.begin() + long(ip_len + 8));
	if (s.udp_checksum) {
		uint8_t pseudo[12] = {};
		std::memcpy(pseudo, &f[12], 8);
		pseudo[9] = s.protocol;
		pseudo[10] = uint8_t(udp_len >> 8);
		pseudo[11] = uint8_t(udp_len);
		uint32_t sum = ones_sum(&f[ip_len], udp_len, ones_sum(pseudo, 12));
		uint16_t c = uint16_t(~sum);
		put16(f, ip_len + 6, c == 0 ? 0xffff : c);
	}
	put16(f, 10, uint16_t(~ones_sum(f.data(), ip_len)));
	return f;
}

// Recomputes the IP header checksum after a test changed header bytes.
inline void refresh_ip_checksum(Bytes &f)
{
	size_t ip_len = size_t(f[0] & 0x0f) * 4;
	put16(f, 10, 0);
	put16(f, 10, uint16_t(~ones_sum(f.data(), ip_len)));
}

// A recognisable payload: byte i is (seed + i) mod 256.
inline Bytes pattern(size_t n, uint8_t seed = 1)
{
	Bytes b(n);
	for (size_t i = 0; i < n; ++i)
		b[i] = uint8_t(seed + i);
	return b;
}

inline uint32_t ip(const char *text)
{
	in_addr a{};
	inet_pton(AF_INET, text, &a);
	return a.s_addr;
}

// Console lines of the logger while a scope runs, with the threshold at
// debug: info and debug lines go to standard output, the rest to standard
// error.
class LogCapture {
public:
	LogCapture()
	{
		setloglevel(LOG_DEBUG);
		testing::internal::CaptureStdout();
		testing::internal::CaptureStderr();
	}
	~LogCapture()
	{
		if (!stopped_)
			stop();
	}
	void stop()
	{
		out_ = testing::internal::GetCapturedStdout();
		err_ = testing::internal::GetCapturedStderr();
		stopped_ = true;
		setloglevel(LOG_WARNING);
	}
	const std::string &out() { return stopped_ ? out_ : (stop(), out_); }
	const std::string &err() { return stopped_ ? err_ : (stop(), err_); }

private:
	bool stopped_ = false;
	std::string out_, err_;
};

} // namespace socket_test

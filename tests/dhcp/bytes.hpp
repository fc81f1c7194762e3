// SPDX-License-Identifier: MIT
// Small helpers for writing DHCP wire bytes in tests: options as
// code/length/data with readable values, and a reply record filled from
// them, so a case reads like an annotated capture rather than a hex dump.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <varnel.h>

namespace dhcp_test {

inline uint32_t ip(const char *text) { return inet_addr(text); }

struct Bytes {
	std::vector<uint8_t> v;

	Bytes() = default;
	Bytes(std::initializer_list<uint8_t> b) : v(b) {}

	Bytes &raw(std::initializer_list<uint8_t> b)
	{
		v.insert(v.end(), b);
		return *this;
	}
	Bytes &raw(const Bytes &b)
	{
		v.insert(v.end(), b.v.begin(), b.v.end());
		return *this;
	}
	Bytes &raw(std::string_view s)
	{
		v.insert(v.end(), s.begin(), s.end());
		return *this;
	}
	Bytes &be16(uint16_t x) { return raw({uint8_t(x >> 8), uint8_t(x)}); }
	Bytes &be32(uint32_t x)
	{
		return raw({uint8_t(x >> 24), uint8_t(x >> 16), uint8_t(x >> 8), uint8_t(x)});
	}
	Bytes &addr(const char *text)
	{
		uint32_t a = ip(text);
		const auto *p = reinterpret_cast<const uint8_t *>(&a);
		return raw({p[0], p[1], p[2], p[3]});
	}
	// One option: code, length of data, data.
	Bytes &opt(uint8_t code, const Bytes &data)
	{
		v.push_back(code);
		v.push_back(uint8_t(data.v.size()));
		return raw(data);
	}
	Bytes &opt(uint8_t code, std::string_view text) { return opt(code, Bytes().raw(text)); }
	Bytes &opt_addr(uint8_t code, const char *a) { return opt(code, Bytes().addr(a)); }
	Bytes &opt_be32(uint8_t code, uint32_t x) { return opt(code, Bytes().be32(x)); }
	Bytes &end() { return raw({255}); }
	size_t size() const { return v.size(); }
};

// A received reply: zeroed record, options written from the start of each area.
struct Reply {
	dhcpmessage m;

	Reply()
	{
		std::memset(&m, 0, sizeof m);
		m.op = 2;
		m.cookie = htonl(DHCP_MAGIC);
	}
	Reply &yiaddr(const char *a)
	{
		m.yiaddr = ip(a);
		return *this;
	}
	Reply &options(const Bytes &b, size_t at = 0)
	{
		std::memcpy(m.options + at, b.v.data(), b.v.size());
		return *this;
	}
	Reply &file(const Bytes &b)
	{
		std::memcpy(m.file, b.v.data(), b.v.size());
		return *this;
	}
	Reply &sname(const Bytes &b)
	{
		std::memcpy(m.sname, b.v.data(), b.v.size());
		return *this;
	}
	const dhcpmessage *get() const { return &m; }
};

inline std::string ntoa(uint32_t a)
{
	char buf[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &a, buf, sizeof buf);
	return buf;
}

} // namespace dhcp_test

// SPDX-License-Identifier: MIT
// The stored DUID: one line of colon-separated hex bytes in the state
// directory, made once (link-layer address plus time) and read back on every
// later run so the host keeps one identity. A line we cannot use (empty,
// malformed, or longer than a DUID may be) is replaced by a new DUID rather
// than leaving the host without one.
#include <varnel.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <syslog.h>
#include <sys/time.h>
#include <unistd.h>

namespace varnel::dhcp {
namespace {

constexpr const char *duid_path = VARNEL_DUIDFILE;
constexpr uint16_t duid_type_llt = 1;
// Our time base for new DUIDs (2000-01-01 06:22:59 UTC).
constexpr int64_t duid_epoch = 946707779;
constexpr size_t duid_fixed_len = 8;

// The stored DUID's length, 0 when there is none we can use, or -1 when
// the file exists but cannot be read (reported here).
long read_stored(unsigned char *duid)
{
	FILE *f = std::fopen(duid_path, "r");
	if (!f) {
		if (errno == ENOENT)
			return 0;
		logger(LOG_ERR, "fopen `%s': %s", duid_path, std::strerror(errno));
		return -1;
	}
	long result = 0;
	char *line = get_line(f);
	if (line && line[0] != '\0') {
		size_t count = hwaddr_aton(nullptr, line);
		if (count >= 1 && count <= VARNEL_DUID_LEN)
			result = static_cast<long>(hwaddr_aton(duid, line));
	}
	std::free(line);
	std::fclose(f);
	return result;
}

size_t make_duid(unsigned char *duid, const interface_info *iface)
{
	struct timeval now{};
	::gettimeofday(&now, nullptr);
	uint32_t stamp = static_cast<uint32_t>(static_cast<int64_t>(now.tv_sec) - duid_epoch);
	size_t hwlen = iface->hwlen > VARNEL_HWADDR_LEN ? VARNEL_HWADDR_LEN : iface->hwlen;

	duid[0] = static_cast<unsigned char>(duid_type_llt >> 8);
	duid[1] = static_cast<unsigned char>(duid_type_llt & 0xff);
	duid[2] = static_cast<unsigned char>(iface->family >> 8);
	duid[3] = static_cast<unsigned char>(iface->family & 0xff);
	duid[4] = static_cast<unsigned char>(stamp >> 24);
	duid[5] = static_cast<unsigned char>(stamp >> 16);
	duid[6] = static_cast<unsigned char>(stamp >> 8);
	duid[7] = static_cast<unsigned char>(stamp);
	std::memcpy(duid + duid_fixed_len, iface->hwaddr, hwlen);
	return duid_fixed_len + hwlen;
}

// Every byte as two lowercase hex digits, colon-separated (hwaddr_ntoa
// stops at 20 bytes; a DUID may be longer).
void format_duid(char *out, const unsigned char *duid, size_t len)
{
	char *p = out;
	for (size_t i = 0; i < len; ++i)
		p += std::sprintf(p, i ? ":%.2x" : "%.2x", duid[i]);
	*p = '\0';
}

bool store(const unsigned char *duid, size_t len)
{
	FILE *f = std::fopen(duid_path, "w");
	if (!f) {
		logger(LOG_ERR, "fopen `%s': %s", duid_path, std::strerror(errno));
		::unlink(duid_path);
		return false;
	}
	char text[VARNEL_DUID_LEN * 3 + 1];
	format_duid(text, duid, len);
	bool written = std::fprintf(f, "%s\n", text) > 0;
	written = (std::fclose(f) == 0) && written;
	if (!written)
		::unlink(duid_path);
	return written;
}

} // namespace
} // namespace varnel::dhcp

using namespace varnel::dhcp;

extern "C" VARNEL_API size_t get_duid(unsigned char *duid, const interface_info *iface)
{
	if (!iface || !duid)
		return 0;
	long stored = read_stored(duid);
	if (stored < 0)
		return 0;
	if (stored > 0)
		return static_cast<size_t>(stored);

	size_t len = make_duid(duid, iface);
	if (!store(duid, len))
		return 0;
	return len;
}

// SPDX-License-Identifier: MIT
// The gateways file: a small KEY='value' summary of the lease for the GUI,
// rewritten on every configure call. It lives in /var/tmp, where anyone may
// create files, so it is never opened by name: the text goes into a fresh
// temporary file (O_CREAT|O_EXCL, which does not follow links) in the same
// directory and is renamed over the old name. rename() replaces whatever
// sits there, a planted symlink included, and never writes through it;
// readers see the old file or the new one, never a half-written one.
//
// It is not synced: it describes the running client and means nothing after
// a crash, and the sync would hold up every configure call before the
// address goes on. A directory planted at the path cannot be replaced; it
// is reported once and then passed over until the path works again.
#include <varnel.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/stat.h>
#include <syslog.h>

#include "common/common.hpp"
#include "configure/configure.hpp"

namespace {

// Text values go out unescaped, as the GUI expects, but a line break in a
// host name from a server must not start a line of its own in a file that
// is read line by line: control characters become '?'.
void print_text_line(FILE *f, const char *key, const char *text, size_t max = SIZE_MAX)
{
	std::fprintf(f, "%s='", key);
	for (size_t i = 0; text && i < max && text[i]; ++i) {
		unsigned char c = static_cast<unsigned char>(text[i]);
		std::fputc(varnel::configure::is_control(c) ? '?' : c, f);
	}
	std::fputs("'\n", f);
}

struct GatewayContext {
	const interface_info *iface;
	const dhcp_lease *lease;
};

void write_lines(FILE *f, const void *context)
{
	const auto &[iface, lease] = *static_cast<const GatewayContext *>(context);
	varnel::configure::print_address_lines(f, lease);
	varnel::configure::print_route_lines(f, lease);
	// Always present; empty when the lease has no value.
	print_text_line(f, "HOSTNAME", lease->hostname);
	print_text_line(f, "DNSSEARCH", lease->dnssearch);
	if (lease->dnsservers) {
		std::fputs("DNSSERVERS='", f);
		varnel::configure::print_addresses(f, lease->dnsservers);
		std::fputs("'\n", f);
	}
	print_text_line(f, "INTERFACE", iface->name, sizeof iface->name);
	if (iface->clientid_len)
		std::fprintf(f, "CLIENTID='%s'\n", hwaddr_ntoa(iface->clientid, iface->clientid_len));
	std::fprintf(f, "DHCPCHADDR='%s'\n", hwaddr_ntoa(iface->hwaddr, iface->hwlen));
}

// The path last found blocked by a directory, so that it is reported once.
char blocked_path[255];

} // namespace

extern "C" {

VARNEL_API void logGatewayToFile(const interface_info *iface, const dhcp_lease *lease)
{
	char path[255];
	char name[sizeof iface->name + 1] = {};
	std::memcpy(name, iface->name, strnlen(iface->name, sizeof iface->name));
	std::snprintf(path, sizeof path, VARNEL_GATEWAYFILE "%s", name);
	// Through the logger's system log check: with no daemon listening, the
	// C library would load the time zone and try to connect for nothing.
	varnel::system_log(LOG_INFO, "[pelmo] try to open file: %s", path);
	logger(LOG_DEBUG, "writing %s", path);

	struct stat st;
	if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
		if (std::strcmp(blocked_path, path) != 0) {
			logger(LOG_ERR, "`%s' is a directory; the gateways file cannot be written",
			       path);
			strlcpy(blocked_path, path, sizeof blocked_path);
		}
		return;
	}
	blocked_path[0] = '\0';

	GatewayContext context{iface, lease};
	varnel::configure::replace_file(path, false, write_lines, &context);
}

} // extern "C"

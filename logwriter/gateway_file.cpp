// The gateways file: a small KEY='value' summary of the lease for the GUI,
// rewritten on every configure call. It lives in /var/tmp, where anyone may
// create files, so it is never opened by name: the text goes into a fresh
// temporary file (O_CREAT|O_EXCL, which does not follow links) in the same
// directory, is synced, and is renamed over the old name. rename() replaces
// whatever sits there, a planted symlink included, and never writes through
// it; readers see the old file or the new one, never a half-written one.
#include <varnel.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/unique_fd.hpp"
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
		std::fputc(c < 0x20 || c == 0x7f ? '?' : c, f);
	}
	std::fputs("'\n", f);
}

void write_lines(FILE *f, const interface_info *iface, const dhcp_lease *lease)
{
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

// Permissions the file would get from a plain create: readable by a GUI
// that runs as another user, as far as the umask allows.
mode_t default_mode()
{
	mode_t mask = ::umask(0);
	::umask(mask);
	return 0666 & ~mask;
}

} // namespace

extern "C" {

VARNEL_API void logGatewayToFile(const interface_info *iface, const dhcp_lease *lease)
{
	char path[255];
	char name[sizeof iface->name + 1] = {};
	std::memcpy(name, iface->name, strnlen(iface->name, sizeof iface->name));
	std::snprintf(path, sizeof path, VARNEL_GATEWAYFILE "%s", name);
	::syslog(LOG_INFO, "[pelmo] try to open file: %s", path);
	logger(LOG_DEBUG, "writing %s", path);

	std::string temp = std::string(path) + ".XXXXXX";
	varnel::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
	if (!fd) {
		logger(LOG_ERR, "fopen `%s': %s", path, std::strerror(errno));
		return;
	}
	::fchmod(fd.get(), default_mode());
	FILE *f = ::fdopen(fd.get(), "w");
	if (!f) {
		logger(LOG_ERR, "fopen `%s': %s", path, std::strerror(errno));
		::unlink(temp.c_str());
		return;
	}
	fd.release(); // the stream owns it now
	write_lines(f, iface, lease);
	bool ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
	ok = std::fclose(f) == 0 && ok;
	if (!ok) {
		logger(LOG_ERR, "write `%s': %s", path, std::strerror(errno));
		::unlink(temp.c_str());
		return;
	}
	if (::rename(temp.c_str(), path) != 0) {
		logger(LOG_ERR, "rename `%s': %s", path, std::strerror(errno));
		::unlink(temp.c_str());
	}
}

} // extern "C"

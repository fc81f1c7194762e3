// SPDX-License-Identifier: MIT
// The lease information file: one KEY='value' line per key, written for the
// hook script (a shell sources it as assignments) and read back to recall
// the last lease. Every text value is single-quoted with each quote written
// as '\'' so that nothing a server sent, not $(...) nor backticks, can be
// anything but data to the shell; a control character becomes '?', so a
// value can never start a line of its own for the line-based reader. The
// reader undoes exactly that escape, so write, read and write again give the
// same file. It is deliberately forgiving: bad values are logged and
// skipped, never fatal to the file.
//
// The file is written to a temporary file in its own directory, synced and
// renamed over the old one: a full disk or a crash leaves the last complete
// file, never a cut one. The gateways file uses the same writer.
#include "configure/configure.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/unique_fd.hpp"

#include "common/lists.hpp"

namespace varnel::configure {

namespace {

const char *dotted(uint32_t address, char (&buf)[INET_ADDRSTRLEN])
{
	in_addr a{address};
	return ::inet_ntop(AF_INET, &a, buf, sizeof buf);
}

void print_address_line(FILE *f, const char *key, uint32_t address)
{
	char buf[INET_ADDRSTRLEN];
	std::fprintf(f, "%s='%s'\n", key, dotted(address, buf));
}

void print_address_list_line(FILE *f, const char *key, const address_list *list)
{
	std::fprintf(f, "%s='", key);
	print_addresses(f, list);
	std::fputs("'\n", f);
}

// A fixed-size text field that may fill its array without a terminator.
void print_clean_field(FILE *f, const char *key, const char *field, size_t size)
{
	char *copy = static_cast<char *>(xzalloc(size + 1));
	std::memcpy(copy, field, strnlen(field, size));
	print_clean(f, key, copy);
	std::free(copy);
}

void replace_text(char **field, const char *value)
{
	std::free(*field);
	*field = xstrdup(value);
}

void replace_list(address_list **field, address_list *list)
{
	free_address(*field);
	*field = list;
}

// ROUTES='dest,mask,gw dest,mask,gw ...'. The first bad entry ends the line;
// entries before it stay.
void read_routes(dhcp_lease *lease, char *value)
{
	char *rest = value;
	while (char *entry = strsep(&rest, " ")) {
		char *parts = entry;
		char *destination = strsep(&parts, ",");
		char *netmask = strsep(&parts, ",");
		char *gateway = strsep(&parts, ",");
		// A missing part shows as empty text in the message.
		if (!destination || !netmask || !gateway) {
			logger(LOG_ERR, "read_info ROUTES `%s,%s,%s': invalid route",
			       destination ? destination : "", netmask ? netmask : "",
			       gateway ? gateway : "");
			return;
		}
		in_addr d, n, g;
		if (::inet_pton(AF_INET, destination, &d) != 1) {
			logger(LOG_ERR, "read_info ROUTES `%s': not a valid destination address",
			       destination);
			return;
		}
		if (::inet_pton(AF_INET, netmask, &n) != 1) {
			logger(LOG_ERR, "read_info ROUTES `%s': not a valid netmask address", netmask);
			return;
		}
		if (::inet_pton(AF_INET, gateway, &g) != 1) {
			logger(LOG_ERR, "read_info ROUTES `%s': not a valid gateway address", gateway);
			return;
		}
		append_route(lease->routes, d.s_addr, n.s_addr, g.s_addr);
	}
}

// GATEWAYS='gw gw ...': a bad piece is logged and skipped.
void read_gateways(dhcp_lease *lease, char *value)
{
	char *rest = value;
	while (char *piece = strsep(&rest, " ")) {
		uint32_t gateway;
		if (parse_address(&gateway, piece, "GATEWAYS"))
			append_route(lease->routes, 0, 0, gateway);
	}
}

void apply_key(dhcp_lease *lease, const char *key, char *value)
{
	struct AddressKey {
		const char *key;
		uint32_t dhcp_lease::*field;
	};
	static constexpr AddressKey address_keys[] = {
		{"IPADDR", &dhcp_lease::address},
		{"NETMASK", &dhcp_lease::netmask},
		{"BROADCAST", &dhcp_lease::broadcast},
		{"DHCPSID", &dhcp_lease::serveraddress},
	};
	struct NumberKey {
		const char *key;
		uint32_t dhcp_lease::*field;
	};
	static constexpr NumberKey number_keys[] = {
		{"LEASEDFROM", &dhcp_lease::leasedfrom},
		{"LEASETIME", &dhcp_lease::leasetime},
		{"RENEWALTIME", &dhcp_lease::renewaltime},
		{"REBINDTIME", &dhcp_lease::rebindtime},
	};
	struct TextKey {
		const char *key;
		char *dhcp_lease::*field;
	};
	static constexpr TextKey text_keys[] = {
		{"HOSTNAME", &dhcp_lease::hostname},   {"DNSDOMAIN", &dhcp_lease::dnsdomain},
		{"DNSSEARCH", &dhcp_lease::dnssearch}, {"NISDOMAIN", &dhcp_lease::nisdomain},
		{"ROOTPATH", &dhcp_lease::rootpath},
	};
	struct ListKey {
		const char *key;
		address_list *dhcp_lease::*field;
	};
	static constexpr ListKey list_keys[] = {
		{"DNSSERVERS", &dhcp_lease::dnsservers},
		{"NTPSERVERS", &dhcp_lease::ntpservers},
		{"NISSERVERS", &dhcp_lease::nisservers},
	};

	for (const auto &k : address_keys)
		if (std::strcmp(key, k.key) == 0) {
			parse_address(&(lease->*k.field), value, k.key);
			return;
		}
	for (const auto &k : number_keys)
		if (std::strcmp(key, k.key) == 0) {
			parse_uint(&(lease->*k.field), value, k.key);
			return;
		}
	for (const auto &k : text_keys)
		if (std::strcmp(key, k.key) == 0) {
			// A key that comes twice replaces the first value.
			replace_text(&(lease->*k.field), value);
			return;
		}
	for (const auto &k : list_keys)
		if (std::strcmp(key, k.key) == 0) {
			replace_list(&(lease->*k.field), parse_addresses(value, k.key));
			return;
		}
	if (std::strcmp(key, "MTU") == 0)
		parse_ushort(&lease->mtu, value, "MTU");
	else if (std::strcmp(key, "ROUTES") == 0)
		read_routes(lease, value);
	else if (std::strcmp(key, "GATEWAYS") == 0)
		read_gateways(lease, value);
	else if (std::strcmp(key, "DHCPSNAME") == 0)
		strlcpy(lease->servername, value, sizeof lease->servername);
}

// Undoes the writer's '\'' in place. Every quote the writer puts inside a
// value starts such a sequence, so a left-to-right scan is its exact
// inverse; a lone quote in a hand-written file stays as it is.
void unescape_quotes(char *value)
{
	char *out = value;
	for (const char *in = value; *in;) {
		if (std::strncmp(in, "'\\''", 4) == 0) {
			*out++ = '\'';
			in += 4;
		} else {
			*out++ = *in++;
		}
	}
	*out = '\0';
}

void read_line(dhcp_lease *lease, char *line)
{
	char *p = line + std::strspn(line, " \t");
	if (!*p)
		return;
	size_t len = std::strlen(p);
	if (p[len - 1] == '\n')
		p[--len] = '\0';
	if (*p == '#')
		return;
	char *eq = std::strchr(p, '=');
	if (!eq)
		return;
	*eq = '\0';
	char *key = p;
	char *value = eq + 1;
	// One quote is dropped at each end, independently.
	if (*value == '\'' || *value == '"')
		++value;
	len = std::strlen(value);
	if (len && (value[len - 1] == '\'' || value[len - 1] == '"'))
		value[--len] = '\0';
	if (!*key || !*value)
		return;
	unescape_quotes(value);
	apply_key(lease, key, value);
}

} // namespace

char *cleanmetas(const char *text)
{
	if (!text)
		return xstrdup("");
	size_t quotes = 0;
	for (const char *p = text; *p; ++p)
		quotes += *p == '\'';
	char *out = static_cast<char *>(xmalloc(std::strlen(text) + 3 * quotes + 1));
	char *o = out;
	for (const char *p = text; *p; ++p) {
		unsigned char c = static_cast<unsigned char>(*p);
		if (c == '\'') {
			std::memcpy(o, "'\\''", 4);
			o += 4;
		} else {
			*o++ = is_control(c) ? '?' : *p;
		}
	}
	*o = '\0';
	return out;
}

void print_clean(FILE *stream, const char *key, const char *text)
{
	if (!text)
		return;
	char *clean = cleanmetas(text);
	std::fprintf(stream, "%s='%s'\n", key, clean);
	std::free(clean);
}

void print_addresses(FILE *stream, const address_list *list)
{
	if (!list)
		return;
	for (const address_entry *e = list->head; e; e = e->next) {
		char buf[INET_ADDRSTRLEN];
		std::fprintf(stream, "%s%s", dotted(e->address, buf), e->next ? " " : "");
	}
}

void print_address_lines(FILE *f, const dhcp_lease *lease)
{
	if (!lease->address)
		return;
	print_address_line(f, "IPADDR", lease->address);
	print_address_line(f, "NETMASK", lease->netmask);
	print_address_line(f, "NETWORK", lease->address & lease->netmask);
	print_address_line(f, "BROADCAST", lease->broadcast);
}

// A default route is one with netmask 0, whatever its destination says:
// 0.0.0.0/1 or 0.0.0.0/8 are ordinary routes and go out with their netmask,
// so a recall gives back the same routes and not a default route.
void print_route_lines(FILE *f, const dhcp_lease *lease)
{
	if (!lease->routes)
		return;
	char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN], c[INET_ADDRSTRLEN];
	std::fputs("ROUTES='", f);
	bool first = true;
	for (const route_entry *r = lease->routes->head; r; r = r->next) {
		if (!r->netmask)
			continue;
		std::fprintf(f, "%s%s,%s,%s", first ? "" : " ", dotted(r->destination, a),
			     dotted(r->netmask, b), dotted(r->gateway, c));
		first = false;
	}
	std::fputs("'\nGATEWAYS='", f);
	first = true;
	for (const route_entry *r = lease->routes->head; r; r = r->next) {
		if (r->netmask)
			continue;
		std::fprintf(f, "%s%s", first ? "" : " ", dotted(r->gateway, a));
		first = false;
	}
	std::fputs("'\n", f);
}

bool parse_address(uint32_t *out, const char *text, const char *key)
{
	in_addr a;
	int rc = ::inet_pton(AF_INET, text, &a);
	if (rc != 1) {
		// inet_pton leaves errno alone for a malformed text.
		if (rc == 0)
			errno = EINVAL;
		logger(LOG_ERR, "%s `%s': %s", key, text, std::strerror(errno));
		return false;
	}
	*out = a.s_addr;
	return true;
}

bool parse_uint(uint32_t *out, const char *text, const char *key)
{
	unsigned int value;
	if (std::sscanf(text, "%u", &value) != 1) {
		logger(LOG_ERR, "%s `%s': not a valid number", key, text);
		return false;
	}
	*out = value;
	return true;
}

bool parse_ushort(uint16_t *out, const char *text, const char *key)
{
	unsigned short value;
	if (std::sscanf(text, "%hu", &value) != 1) {
		logger(LOG_ERR, "%s `%s': not a valid number", key, text);
		return false;
	}
	*out = value;
	return true;
}

address_list *parse_addresses(const char *text, const char *key)
{
	MallocPtr<char> copy(xstrdup(text));
	AddressListPtr list;
	char *rest = copy.get();
	while (char *piece = strsep(&rest, " ")) {
		in_addr a;
		if (::inet_pton(AF_INET, piece, &a) != 1) {
			logger(LOG_ERR, "%s: invalid address `%s'", key, piece);
			return nullptr;
		}
		append_address(list, a.s_addr);
	}
	return list.release();
}

bool write_all(int fd, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		ssize_t n = ::write(fd, text.data() + done, text.size() - done);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			if (n == 0)
				errno = EIO;
			return false;
		}
		done += size_t(n);
	}
	return true;
}

namespace {

// The directory entry of a rename is only on the disk once its directory
// is synced.
bool sync_directory_of(const char *path)
{
	std::string dir(path);
	const size_t slash = dir.rfind('/');
	dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
	UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	return fd && ::fsync(fd.get()) == 0;
}

// The outermost DeferredWork alive; the inner ones leave their work to it.
DeferredWork *active_work = nullptr;

// A new file beside `path`, named `path`.XXXXXX with six letters or digits
// drawn from the clock and the stack's random address, created O_EXCL
// (which follows no link) with mode 0666, so the kernel applies the umask:
// unlike mkostemp's 0600, no umask round trip and no chmod. -1 with errno
// set on failure; a name that is taken is drawn again.
int create_beside(const char *path, std::string &temp)
{
	static constexpr char letters[] =
		"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	static uint64_t drawn = 0;
	temp = std::string(path) + ".XXXXXX";
	for (int attempt = 0; attempt < 100; ++attempt) {
		timespec now{};
		::clock_gettime(CLOCK_MONOTONIC, &now);
		// splitmix64 over the clock, the count of draws and this frame's
		// address (randomised per process).
		uint64_t z = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec) +
			     (++drawn << 40) + reinterpret_cast<uintptr_t>(&now);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
		z ^= z >> 31;
		for (size_t i = temp.size() - 6; i < temp.size(); ++i, z /= sizeof letters - 1)
			temp[i] = letters[z % (sizeof letters - 1)];
		const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd >= 0 || errno != EEXIST)
			return fd;
	}
	errno = EEXIST;
	return -1;
}

} // namespace

bool put_file(const char *path, const std::string &text, bool durable)
{
	std::string temp;
	UniqueFd fd(create_beside(path, temp));
	if (!fd) {
		logger(LOG_ERR, "fopen `%s': %s", path, std::strerror(errno));
		return false;
	}
	// The data is on the disk before the name that points to it.
	bool ok = write_all(fd.get(), text) && (!durable || ::fsync(fd.get()) == 0);
	int error = errno;
	if (::close(fd.release()) != 0 && ok) {
		ok = false;
		error = errno;
	}
	if (!ok) {
		logger(LOG_ERR, "write `%s': %s", path, std::strerror(error ? error : EIO));
		::unlink(temp.c_str());
		return false;
	}
	if (::rename(temp.c_str(), path) != 0) {
		logger(LOG_ERR, "rename `%s': %s", path, std::strerror(errno));
		::unlink(temp.c_str());
		return false;
	}
	if (durable && !sync_directory_of(path))
		logger(LOG_ERR, "fsync `%s': %s", path, std::strerror(errno));
	return true;
}

bool render(std::string *text, void (*write)(FILE *, const void *), const void *context)
{
	char *buffer = nullptr;
	size_t size = 0;
	FILE *f = ::open_memstream(&buffer, &size);
	if (!f)
		return false;
	write(f, context);
	const bool ok = !std::ferror(f);
	std::fclose(f);
	if (ok)
		text->assign(buffer, size);
	std::free(buffer);
	return ok;
}

bool replace_file(const char *path, bool sync, void (*write)(FILE *, const void *),
		  const void *context)
{
	std::string text;
	if (!render(&text, write, context)) {
		logger(LOG_ERR, "write `%s': %s", path, std::strerror(errno ? errno : ENOMEM));
		return false;
	}
	return put_file(path, text, sync);
}

DeferredWork::DeferredWork() : outer_(active_work)
{
	if (!active_work)
		active_work = this;
}

DeferredWork::~DeferredWork()
{
	run();
	if (active_work == this)
		active_work = nullptr;
}

DeferredWork *DeferredWork::active()
{
	return active_work;
}

void DeferredWork::keep_durable(const char *path, std::string text)
{
	if (!durable_path_.empty() && durable_path_ != path)
		put_file(durable_path_.c_str(), durable_text_, true);
	durable_path_ = path;
	durable_text_ = std::move(text);
}

void DeferredWork::keep_script(const char *script, const char *infofile, const char *action)
{
	if (have_script_)
		exec_script(script_.c_str(), infofile_.c_str(), action_.c_str());
	script_ = script;
	infofile_ = infofile;
	action_ = action;
	have_script_ = true;
}

void DeferredWork::run()
{
	if (active_work != this)
		return;
	// Claimed first: what runs below may open a scope of its own.
	active_work = nullptr;
	if (have_script_) {
		have_script_ = false;
		exec_script(script_.c_str(), infofile_.c_str(), action_.c_str());
	}
	if (!durable_path_.empty()) {
		// The file in place is the same text: this only swaps in a
		// copy that has reached the disk.
		put_file(durable_path_.c_str(), durable_text_, true);
		durable_path_.clear();
		durable_text_.clear();
	}
	active_work = this;
}

void DeferredWork::drop()
{
	have_script_ = false;
	durable_path_.clear();
	durable_text_.clear();
}

} // namespace varnel::configure

using namespace varnel::configure;

namespace {

struct InfoContext {
	const interface_info *iface;
	const dhcp_lease *lease;
	const client_options *options;
};

void write_info_lines(FILE *f, const void *context)
{
	const auto &[iface, lease, options] = *static_cast<const InfoContext *>(context);
	print_address_lines(f, lease);
	if (lease->mtu)
		std::fprintf(f, "MTU='%d'\n", lease->mtu);
	print_route_lines(f, lease);
	print_clean(f, "HOSTNAME", lease->hostname);
	print_clean(f, "DNSDOMAIN", lease->dnsdomain);
	print_clean(f, "DNSSEARCH", lease->dnssearch);
	if (lease->dnsservers)
		print_address_list_line(f, "DNSSERVERS", lease->dnsservers);
	if (lease->fqdn) {
		std::fprintf(f, "FQDNFLAGS='%u'\n", lease->fqdn->flags);
		std::fprintf(f, "FQDNRCODE1='%u'\n", lease->fqdn->rcode1);
		std::fprintf(f, "FQDNRCODE2='%u'\n", lease->fqdn->rcode2);
		print_clean(f, "FQDNHOSTNAME", lease->fqdn->name);
	}
	if (lease->ntpservers)
		print_address_list_line(f, "NTPSERVERS", lease->ntpservers);
	print_clean(f, "NISDOMAIN", lease->nisdomain);
	if (lease->nisservers)
		print_address_list_line(f, "NISSERVERS", lease->nisservers);
	print_clean(f, "ROOTPATH", lease->rootpath);
	print_clean(f, "SIPSERVERS", lease->sipservers);
	if (lease->serveraddress)
		print_address_line(f, "DHCPSID", lease->serveraddress);
	if (lease->servername[0])
		print_clean_field(f, "DHCPSNAME", lease->servername, sizeof lease->servername);
	if (!options->inform && lease->address) {
		if (!options->test)
			std::fprintf(f, "LEASEDFROM='%u'\n", lease->leasedfrom);
		std::fprintf(f, "LEASETIME='%u'\n", lease->leasetime);
		std::fprintf(f, "RENEWALTIME='%u'\n", lease->renewaltime);
		std::fprintf(f, "REBINDTIME='%u'\n", lease->rebindtime);
	}
	print_clean_field(f, "INTERFACE", iface->name, sizeof iface->name);
	print_clean_field(f, "CLASSID", options->classid, sizeof options->classid);
	if (iface->clientid_len)
		std::fprintf(f, "CLIENTID='%s'\n", hwaddr_ntoa(iface->clientid, iface->clientid_len));
	std::fprintf(f, "DHCPCHADDR='%s'\n", hwaddr_ntoa(iface->hwaddr, iface->hwlen));
}

} // namespace

extern "C" {

VARNEL_API int write_info(const interface_info *iface, const dhcp_lease *lease,
			  const client_options *options, bool overwrite)
{
	InfoContext context{iface, lease, options};
	if (options->test) {
		write_info_lines(stdout, &context);
		std::fflush(stdout);
		return 1;
	}
	struct stat st;
	if (!overwrite && ::stat(iface->infofile, &st) == 0)
		return 1;
	logger(LOG_DEBUG, "writing %s", iface->infofile);
	std::string text;
	if (!render(&text, write_info_lines, &context)) {
		logger(LOG_ERR, "write `%s': %s", iface->infofile, std::strerror(errno ? errno : ENOMEM));
		return 0;
	}
	// Whoever reads the file (the hook script, a recall) finds it whole
	// once this returns. Reaching the disk takes a flush of milliseconds;
	// with work deferred, that comes later, after the hook has started
	// and, in the background, in the child.
	DeferredWork *later = DeferredWork::active();
	if (!put_file(iface->infofile, text, !later))
		return 0;
	if (later)
		later->keep_durable(iface->infofile, std::move(text));
	return 1;
}

VARNEL_API int read_info(const interface_info *iface, dhcp_lease *lease)
{
	struct stat st;
	if (::stat(iface->infofile, &st) != 0) {
		logger(LOG_ERR, "lease information file `%s' does not exist", iface->infofile);
		return 0;
	}
	FILE *f = std::fopen(iface->infofile, "r");
	if (!f) {
		logger(LOG_ERR, "fopen `%s': %s", iface->infofile, std::strerror(errno));
		return 0;
	}
	lease->frominfo = true;
	while (char *line = get_line(f)) {
		read_line(lease, line);
		std::free(line);
	}
	std::fclose(f);
	return 1;
}

} // extern "C"

// SPDX-License-Identifier: MIT
// Internal interface of host configuration: the pieces configure() is built
// from (the routes a lease asks for, host names, resolver, program runner,
// lease information file), kept reachable so they can be tested one by one.
// Nothing here is exported.
#pragma once

#include <varnel.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace varnel::configure {

// configure.cpp
bool in_routes(const route_list *routes, const route_entry *route);
// The routes a lease asks configure() to install, in the order they go in:
// the lease's own routes (default routes only with apply_gateway, and none
// through an impossible router, which is logged), each one whose router is
// outside the lease's subnet preceded by an on-link host route to that
// router, and the link-local route that ipv4ll adds; each route once. The
// caller frees the list.
route_list *wanted_routes(const client_options *options, const dhcp_lease *lease);
// A default route through `gateway` cannot work: 0.0.0.0, our own address,
// or the network address of a subnet that has one.
bool impossible_router(uint32_t gateway, const dhcp_lease *lease);
// The route's router lies outside the lease's subnet, so the kernel can
// reach it only through a host route on the link.
bool router_off_subnet(const route_entry *route, const dhcp_lease *lease);
// A host name the host may take from a server or a PTR record: labels of 1
// to 63 letters, digits and '-', each starting and ending with a letter or
// digit, joined by '.', 253 characters at most, and not an address (all
// digits and dots, or any other text the C library reads as an IPv4
// address). Anything else (a leading '-', shell metacharacters, '/', bytes
// of 0x80 and above) is refused.
bool valid_hostname(const char *name);

// resolv.cpp
int make_resolv(const interface_info *iface, const dhcp_lease *lease);
void restore_resolv(const interface_info *iface);
char *lookuphostname(char *name, const dhcp_lease *lease, const client_options *options);
// True when the text holds a byte that would end a line or otherwise act as a
// control character; such text from a server is never put into resolver
// configuration or the host name.
bool has_control_chars(const char *text);

// exec.cpp
void exec_script(const char *script, const char *infofile, const char *action);
// Starts `command` with the arguments that follow (the list ends with
// nullptr) and does not wait for it: it is never the caller's child. 0 when
// it was started (a failed exec, other than a missing program, is logged
// here), -1 when no process could be created.
int exec_cmd(const char *command, const char *arg, ...) __attribute__((sentinel));
int file_in_path(const char *name);
// Whether resolvconf is on the PATH. While a ResolvconfMemory lives (a
// run), the answer of the last look_for_resolvconf() is given, or of a
// first walk of the PATH when there was none; otherwise every call walks
// it. The engine looks at the start of every exchange, while its first
// message is on the wire, so the walk is off the path from the ACK to the
// configured host.
bool resolvconf_installed();
void look_for_resolvconf();
class ResolvconfMemory {
public:
	ResolvconfMemory();
	~ResolvconfMemory();
	ResolvconfMemory(const ResolvconfMemory &) = delete;
	ResolvconfMemory &operator=(const ResolvconfMemory &) = delete;
};

// Child-process plumbing shared by exec_cmd and the resolvconf feeder. The
// program is never the caller's child (exec.cpp says how), and both return
// once it has been executed (or its exec failed).
struct ProgramRun {
	bool created = false; // false: no process could be created (error says why)
	int error = 0;        // errno of the failed process creation or exec
	int exit_status = -1; // run_program: the program's exit status, if it exited
};
// argv[0] with argv (PATH search when it has no slash), with the caller's
// signal mask and the default action for every signal the process catches.
// Not waited for.
ProgramRun start_program(char *const argv[]);
// The same, with `input` written to its standard input; returns once the
// program has ended. A program that stops reading only cuts the input short.
ProgramRun run_program(char *const argv[], std::string_view input);

// What configure() leaves to the end of the path to a lease. The
// information file is put in place at once (written and renamed: every
// reader sees it whole), but reaching the disk takes a flush of
// milliseconds, and the hook script is a process to start. While a
// DeferredWork is alive, configure() and write_info() hand both to the
// outermost one, which starts the script and then makes the file durable
// when run() is called or it goes away: a copy of the same text is synced,
// renamed over the file and its directory synced. The engine holds one
// around configure() so that the background fork comes first and the child
// does the rest; configure() holds one of its own, so that without the
// engine's the script still never waits for the disk. The foreground
// process of a fork drop()s what the child carries out.
class DeferredWork {
public:
	DeferredWork();
	DeferredWork(const DeferredWork &) = delete;
	DeferredWork &operator=(const DeferredWork &) = delete;
	~DeferredWork();

	// The outermost one alive, or nullptr.
	static DeferredWork *active();
	void keep_durable(const char *path, std::string text);
	void keep_script(const char *script, const char *infofile, const char *action);
	// Starts the script, then makes the file durable; only the outermost
	// one acts, the others leave it to that one.
	void run();
	void drop();

private:
	DeferredWork *outer_;
	std::string durable_path_;
	std::string durable_text_;
	bool have_script_ = false;
	std::string script_;
	std::string infofile_;
	std::string action_;
};

// info.cpp
// Bytes that would end a line or act on a terminal: below 0x20, and DEL.
inline bool is_control(unsigned char c)
{
	return c < 0x20 || c == 0x7f;
}
// Replaces the file at `path` with what `write` puts into the stream: the
// text goes to a temporary file in the same directory (created O_EXCL, mode
// 0666 less the umask), every write is checked, the file is synced when
// `sync` is set, and it is renamed over `path` (and with `sync` the
// directory is synced after the rename). Readers see the old file or
// the new one, never a cut one. A failure is logged ("fopen `%s': %s",
// "write `%s': %s" or "rename `%s': %s" with the path), the temporary file
// is removed, the old file stays, and the result is false.
bool replace_file(const char *path, bool sync, void (*write)(FILE *, const void *),
		  const void *context);
// Writes all of `text` to a file descriptor; false with errno set when the
// file system refuses some of it.
bool write_all(int fd, const std::string &text);
// The same as replace_file for a text at hand; with `durable` the file is
// synced before the rename and its directory after it.
bool put_file(const char *path, const std::string &text, bool durable);
// What `write` puts into a stream, as one text; false when it failed.
bool render(std::string *text, void (*write)(FILE *, const void *), const void *context);
char *cleanmetas(const char *text);
void print_clean(FILE *stream, const char *key, const char *text);
void print_addresses(FILE *stream, const address_list *list);
// The lines the information file and the gateways file share, character for
// character: IPADDR, NETMASK, NETWORK and BROADCAST when the lease has an
// address; ROUTES and GATEWAYS when it has a route list.
void print_address_lines(FILE *stream, const dhcp_lease *lease);
void print_route_lines(FILE *stream, const dhcp_lease *lease);
bool parse_address(uint32_t *out, const char *text, const char *key);
bool parse_uint(uint32_t *out, const char *text, const char *key);
bool parse_ushort(uint16_t *out, const char *text, const char *key);
address_list *parse_addresses(const char *text, const char *key);

} // namespace varnel::configure

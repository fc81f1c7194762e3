// SPDX-License-Identifier: MIT
// varnel-host: an example host for the library. Each flag fills one
// client_options field; the library is then called in the order a GUI host
// uses (packet filters once, random seed, GUI channel, log settings,
// dhcp_run, close the channel). Every value is checked before anything
// touches the network, so a bad flag never leaves a half-started client.
//
// Exit status: the library ends every run with -1, whatever ended it; the
// host asks dhcp_end_reason() whether it was a stop it was asked for. 0: the
// user stopped the client (SIGTERM, SIGINT, SIGHUP), or it went to the
// background; 1: the client failed; 2: a bad flag.
//
// One instance per interface: a second varnel-host on an interface that has
// one would flush the first one's address, so each takes an exclusive lock
// under /run first and a second one exits at once. Before the lock, the
// interface must exist, so a typing error is named as such and leaves no
// lock file behind.
#include <varnel.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <net/if.h>
#include <string>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int exit_stopped = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr const char lock_dir[] = "/run/varnel-host";
// Times a lock is taken again because the file was removed under us by the
// instance that held it, as it ended.
constexpr int lock_tries = 8;

enum Flag : int {
	OPT_INTERFACE = 256, OPT_HOSTNAME, OPT_FQDN, OPT_CLASSID, OPT_CLIENTID, OPT_USERCLASS,
	OPT_LEASETIME, OPT_TIMEOUT, OPT_METRIC, OPT_ARP_CHECK, OPT_APPLY_DNS, OPT_APPLY_GATEWAY,
	OPT_HOSTNAME_MODE, OPT_APPLY_MTU, OPT_LAST_LEASE, OPT_INFORM, OPT_REQUEST, OPT_IPV4LL,
	OPT_USE_DUID, OPT_CLASSLESS_ROUTES, OPT_REQUEST_ADDRESS, OPT_REQUEST_NETMASK,
	OPT_PERSISTENT, OPT_KEEP_ADDRESS, OPT_BACKGROUND, OPT_DAEMONISED, OPT_TEST, OPT_SCRIPT,
	OPT_PIDFILE, OPT_SOCKET, OPT_LABEL, OPT_LOGLEVEL, OPT_LOGPREFIX, OPT_HELP, OPT_VERSION,
};

const struct option long_options[] = {
	{"interface", required_argument, nullptr, OPT_INTERFACE},
	{"hostname", required_argument, nullptr, OPT_HOSTNAME},
	{"fqdn", required_argument, nullptr, OPT_FQDN},
	{"classid", required_argument, nullptr, OPT_CLASSID},
	{"clientid", required_argument, nullptr, OPT_CLIENTID},
	{"userclass", required_argument, nullptr, OPT_USERCLASS},
	{"leasetime", required_argument, nullptr, OPT_LEASETIME},
	{"timeout", required_argument, nullptr, OPT_TIMEOUT},
	{"metric", required_argument, nullptr, OPT_METRIC},
	{"arp-check", no_argument, nullptr, OPT_ARP_CHECK},
	{"apply-dns", no_argument, nullptr, OPT_APPLY_DNS},
	{"apply-gateway", no_argument, nullptr, OPT_APPLY_GATEWAY},
	{"hostname-mode", required_argument, nullptr, OPT_HOSTNAME_MODE},
	{"apply-mtu", no_argument, nullptr, OPT_APPLY_MTU},
	{"last-lease", no_argument, nullptr, OPT_LAST_LEASE},
	{"inform", no_argument, nullptr, OPT_INFORM},
	{"request", no_argument, nullptr, OPT_REQUEST},
	{"ipv4ll", no_argument, nullptr, OPT_IPV4LL},
	{"use-duid", no_argument, nullptr, OPT_USE_DUID},
	{"classless-routes", required_argument, nullptr, OPT_CLASSLESS_ROUTES},
	{"request-address", required_argument, nullptr, OPT_REQUEST_ADDRESS},
	{"request-netmask", required_argument, nullptr, OPT_REQUEST_NETMASK},
	{"persistent", no_argument, nullptr, OPT_PERSISTENT},
	{"keep-address", no_argument, nullptr, OPT_KEEP_ADDRESS},
	{"background", no_argument, nullptr, OPT_BACKGROUND},
	{"daemonised", no_argument, nullptr, OPT_DAEMONISED},
	{"test", no_argument, nullptr, OPT_TEST},
	{"script", required_argument, nullptr, OPT_SCRIPT},
	{"pidfile", required_argument, nullptr, OPT_PIDFILE},
	{"socket", required_argument, nullptr, OPT_SOCKET},
	{"label", required_argument, nullptr, OPT_LABEL},
	{"loglevel", required_argument, nullptr, OPT_LOGLEVEL},
	{"logprefix", required_argument, nullptr, OPT_LOGPREFIX},
	{"help", no_argument, nullptr, OPT_HELP},
	{"version", no_argument, nullptr, OPT_VERSION},
	{nullptr, 0, nullptr, 0},
};

const char help_text[] =
	"usage: varnel-host --interface IF [options]\n"
	"Runs the DHCP client on one interface until a signal stops it\n"
	"(SIGHUP releases, SIGALRM renews, SIGTERM/SIGINT stop).\n"
	"\n"
	"  --interface IF          interface to run on (required, at most 15 characters)\n"
	"  --hostname H            host name to send (at most 64 characters)\n"
	"  --fqdn N                0: send the host name as option 12; else option 81 with flags N\n"
	"  --classid S             vendor class identifier (at most 47 characters)\n"
	"  --clientid S            client identifier, hex pairs (01:02:03) or text (at most 47)\n"
	"  --userclass S           user class data (at most 255 bytes)\n"
	"  --leasetime N           lease time to ask for, seconds (0 to 4294967295)\n"
	"  --timeout N             seconds for one exchange, 0 for no limit\n"
	"  --metric N              metric of the installed routes\n"
	"  --arp-check             probe an acknowledged address with ARP first\n"
	"  --apply-dns             write the resolver configuration\n"
	"  --apply-gateway         install default routes\n"
	"  --hostname-mode N       when and how to set the host name (0 to 6; see the docs)\n"
	"  --apply-mtu             apply the lease's interface MTU\n"
	"  --last-lease            fall back to the stored lease when no server answers\n"
	"  --inform                inform mode: configuration only, for an address we have\n"
	"  --request               ask for the stored lease's address\n"
	"  --ipv4ll                allow IPv4 link-local addresses\n"
	"  --use-duid              build the client identifier from a DUID\n"
	"  --classless-routes N    <=0: ask for 121, 1: 121 and 249, >=2: 249\n"
	"  --request-address A     address to ask for (A.B.C.D)\n"
	"  --request-netmask A     netmask to use with it (A.B.C.D)\n"
	"  --persistent            leave the configuration in place at the end\n"
	"  --keep-address          never delete an address configured before\n"
	"  --background            fork into the background once bound\n"
	"  --daemonised            run as the background instance already\n"
	"  --test                  print the first offer and stop\n"
	"  --script PATH           hook script run after every change\n"
	"  --pidfile PATH          pid file (written with the background pid; a regular file)\n"
	"  --socket PATH           GUI notice socket to connect to\n"
	"  --label NAME            interface name in GUI notices (default: IF)\n"
	"  --loglevel N            log threshold, 0 (emerg) to 7 (debug)\n"
	"  --logprefix P           prefix of every log line (at most 11 characters;\n"
	"                          default \"IF: \", cut to 11; '' for none)\n"
	"  --help                  show this text\n"
	"  --version               show the version\n"
	"Exit status: 0 when stopped by SIGTERM, SIGINT or SIGHUP (or gone to the\n"
	"background), 1 when the client failed, 2 for a bad flag.\n"
	"One instance per interface (a lock in /run/varnel-host).\n";

[[noreturn]] void bad(const char *flag, const char *value, const char *why)
{
	std::fprintf(stderr, "varnel-host: --%s '%s': %s\n", flag, value, why);
	std::fprintf(stderr, "try 'varnel-host --help'\n");
	std::exit(exit_usage);
}

long long number(const char *flag, const char *text, long long low, long long high)
{
	errno = 0;
	char *end = nullptr;
	long long value = std::strtoll(text, &end, 10);
	if (text[0] == '\0' || *end != '\0' || errno == ERANGE)
		bad(flag, text, "not a number");
	if (value < low || value > high) {
		char why[96];
		std::snprintf(why, sizeof why, "out of range (%lld to %lld)", low, high);
		bad(flag, text, why);
	}
	return value;
}

// Copies text into a fixed field of the record; longer text is an error.
void text_field(const char *flag, const char *text, char *field, size_t size)
{
	if (std::strlen(text) >= size) {
		char why[64];
		std::snprintf(why, sizeof why, "too long (at most %zu characters)", size - 1);
		bad(flag, text, why);
	}
	std::memset(field, 0, size);
	std::memcpy(field, text, std::strlen(text));
}

uint32_t address(const char *flag, const char *text)
{
	struct in_addr addr{};
	if (inet_pton(AF_INET, text, &addr) != 1)
		bad(flag, text, "not an IPv4 address (A.B.C.D)");
	return addr.s_addr;
}

struct Host {
	client_options options{};
	std::string script;
	std::string socket_path;
	char label[16] = {};
	int loglevel = -1;
	std::string logprefix;
	bool have_logprefix = false;
};

void parse(int argc, char **argv, Host &host)
{
	client_options &o = host.options;
	int c;
	opterr = 0;
	while ((c = getopt_long(argc, argv, "", long_options, nullptr)) != -1) {
		switch (c) {
		case OPT_INTERFACE:
			if (optarg[0] == '\0')
				bad("interface", optarg, "empty");
			text_field("interface", optarg, o.interface, sizeof o.interface);
			break;
		case OPT_HOSTNAME: text_field("hostname", optarg, o.hostname, sizeof o.hostname); break;
		case OPT_FQDN: o.fqdn = int32_t(number("fqdn", optarg, INT32_MIN, INT32_MAX)); break;
		case OPT_CLASSID: text_field("classid", optarg, o.classid, sizeof o.classid); break;
		case OPT_CLIENTID: text_field("clientid", optarg, o.clientid, sizeof o.clientid); break;
		case OPT_USERCLASS: {
			size_t len = std::strlen(optarg);
			if (len > 255)
				bad("userclass", optarg, "too long (at most 255 bytes)");
			std::memcpy(o.userclass, optarg, len);
			o.userclass_len = int32_t(len);
			break;
		}
		case OPT_LEASETIME: o.leasetime = uint32_t(number("leasetime", optarg, 0, UINT32_MAX)); break;
		case OPT_TIMEOUT: o.timeout = int32_t(number("timeout", optarg, 0, INT32_MAX)); break;
		case OPT_METRIC: o.metric = int32_t(number("metric", optarg, 0, INT32_MAX)); break;
		case OPT_ARP_CHECK: o.arp_check = true; break;
		case OPT_APPLY_DNS: o.apply_dns = true; break;
		case OPT_APPLY_GATEWAY: o.apply_gateway = true; break;
		case OPT_HOSTNAME_MODE: o.hostname_mode = int32_t(number("hostname-mode", optarg, 0, 6)); break;
		case OPT_APPLY_MTU: o.apply_mtu = true; break;
		case OPT_LAST_LEASE: o.last_lease = true; break;
		case OPT_INFORM: o.inform = true; break;
		case OPT_REQUEST: o.request = true; break;
		case OPT_IPV4LL: o.ipv4ll = true; break;
		case OPT_USE_DUID: o.use_duid = true; break;
		case OPT_CLASSLESS_ROUTES:
			o.classless_routes = int32_t(number("classless-routes", optarg, INT32_MIN, INT32_MAX));
			break;
		case OPT_REQUEST_ADDRESS: o.request_address = address("request-address", optarg); break;
		case OPT_REQUEST_NETMASK: o.request_netmask = address("request-netmask", optarg); break;
		case OPT_PERSISTENT: o.persistent = true; break;
		case OPT_KEEP_ADDRESS: o.keep_address = true; break;
		case OPT_BACKGROUND: o.background = true; break;
		case OPT_DAEMONISED: o.daemonised = true; break;
		case OPT_TEST: o.test = true; break;
		case OPT_SCRIPT:
			if (optarg[0] == '\0')
				bad("script", optarg, "empty");
			host.script = optarg;
			break;
		case OPT_PIDFILE: text_field("pidfile", optarg, o.pidfile, sizeof o.pidfile); break;
		case OPT_SOCKET:
			if (optarg[0] == '\0' || std::strlen(optarg) >= sizeof(sockaddr_un::sun_path))
				bad("socket", optarg, "empty or too long for a socket path (at most 107)");
			host.socket_path = optarg;
			break;
		case OPT_LABEL: text_field("label", optarg, host.label, sizeof host.label); break;
		case OPT_LOGLEVEL: host.loglevel = int(number("loglevel", optarg, 0, 7)); break;
		case OPT_LOGPREFIX:
			if (std::strlen(optarg) > 11)
				bad("logprefix", optarg, "too long (at most 11 characters)");
			host.logprefix = optarg;
			host.have_logprefix = true;
			break;
		case OPT_HELP:
			std::fputs(help_text, stdout);
			std::exit(0);
		case OPT_VERSION:
			std::printf("varnel-host %s\n", VARNEL_VERSION);
			std::exit(0);
		case '?':
		default:
			std::fprintf(stderr, "varnel-host: unknown flag or missing value: %s\n",
				     optind > 0 && optind <= argc ? argv[optind - 1] : "?");
			std::fprintf(stderr, "try 'varnel-host --help'\n");
			std::exit(exit_usage);
		}
	}
	if (optind < argc) {
		std::fprintf(stderr, "varnel-host: unexpected argument '%s'\n", argv[optind]);
		std::exit(exit_usage);
	}
	if (o.interface[0] == '\0') {
		std::fprintf(stderr, "varnel-host: --interface IF is required\n");
		std::exit(exit_usage);
	}
	if (!host.script.empty())
		o.script = host.script.data();
	if (host.label[0] == '\0')
		std::memcpy(host.label, o.interface, sizeof host.label);
	// Two instances' lines must be told apart: name the interface unless
	// the user chose a prefix (the logger keeps 11 characters of it).
	if (!host.have_logprefix) {
		host.logprefix = std::string(o.interface) + ": ";
		host.have_logprefix = true;
	}
}

bool stopped_by_user(int reason)
{
	return reason == DHCP_END_SIGTERM || reason == DHCP_END_SIGINT || reason == DHCP_END_SIGHUP;
}

// The library reads the interface only once it runs, and then names the
// failed ioctl; the user wants to hear first that the name is wrong. An
// alias label (eth0:1) names its device before the colon.
bool interface_exists(const char *ifname)
{
	char device[IF_NAMESIZE] = {};
	std::memcpy(device, ifname, std::strcspn(ifname, ":"));
	if (::if_nametoindex(device) != 0)
		return true;
	int error = errno;
	if (error == ENODEV || error == ENXIO)
		std::fprintf(stderr, "varnel-host: no interface %s in this network namespace\n", device);
	else
		std::fprintf(stderr, "varnel-host: cannot look up interface %s: %s\n", device,
			     std::strerror(error));
	return false;
}

// One lock file per interface and network namespace (the same name may
// exist in another namespace). flock belongs to the open file, which the
// background child inherits, so the lock lasts as long as the client; the
// descriptor is close-on-exec, so hook scripts never hold it.
//
// The instance that ends removes its lock file while it still holds the
// lock. A child the library forked (hook script, resolvconf) shares the
// open file until its exec, so it may hold the old file's lock a moment
// longer; a new instance never waits for that, since it creates and locks a
// new file. Whoever locked a file checks that it is still the one the path
// names: if not, it locked a removed file and tries again.
struct InstanceLock {
	int fd = -1;
	char path[128] = {};
};

bool take_lock(const char *ifname, InstanceLock &lock)
{
	struct stat netns{};
	unsigned long long ns_id = ::stat("/proc/self/ns/net", &netns) == 0 ? netns.st_ino : 0;
	if (::mkdir(lock_dir, 0755) == -1 && errno != EEXIST) {
		std::fprintf(stderr, "varnel-host: cannot create %s: %s\n", lock_dir, std::strerror(errno));
		return false;
	}
	std::snprintf(lock.path, sizeof lock.path, "%s/%s.%llu.lock", lock_dir, ifname, ns_id);
	for (int tries = 0; tries < lock_tries; ++tries) {
		int fd = ::open(lock.path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
		if (fd == -1) {
			std::fprintf(stderr, "varnel-host: cannot open the lock %s: %s\n", lock.path,
				     std::strerror(errno));
			return false;
		}
		if (::flock(fd, LOCK_EX | LOCK_NB) == -1) {
			if (errno == EWOULDBLOCK)
				std::fprintf(stderr, "varnel-host: another varnel-host runs on %s already (lock %s held)\n",
					     ifname, lock.path);
			else
				std::fprintf(stderr, "varnel-host: cannot lock %s: %s\n", lock.path, std::strerror(errno));
			::close(fd);
			return false;
		}
		struct stat held{}, named{};
		if (::fstat(fd, &held) == 0 && ::lstat(lock.path, &named) == 0 && held.st_dev == named.st_dev &&
		    held.st_ino == named.st_ino) {
			lock.fd = fd;
			return true;
		}
		::close(fd);
	}
	std::fprintf(stderr, "varnel-host: cannot lock %s: it was removed each time it was taken\n", lock.path);
	return false;
}

// `remove` is false in the foreground process after the fork to the
// background: the child runs on and holds the lock.
void release_lock(InstanceLock &lock, bool remove)
{
	if (lock.fd < 0)
		return;
	if (remove)
		::unlink(lock.path);
	::close(lock.fd);
	lock.fd = -1;
}

const char *file_kind(mode_t mode)
{
	switch (mode & S_IFMT) {
	case S_IFIFO: return "a FIFO";
	case S_IFLNK: return "a symbolic link";
	case S_IFDIR: return "a directory";
	case S_IFCHR: return "a character device";
	case S_IFBLK: return "a block device";
	case S_IFSOCK: return "a socket";
	default: return "not a regular file";
	}
}

// A pid file often lives in a directory anyone can write, where anyone can
// plant something at its path first. Nothing found there is opened in a way
// that could block or follow it: it is looked at through an O_PATH
// descriptor, which opens nothing. A FIFO (an open for writing would wait
// for a reader for ever), a device, a link or a directory is refused. Our
// own regular file is written in place; another user's is replaced by a new
// file of ours (renamed over it), never written into: its owner could change
// what it says at any time, and whoever reads the pid back to signal it
// would act on their word.
int open_pidfile(const char *path)
{
	int found = ::open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
	if (found == -1 && errno != ENOENT) {
		std::fprintf(stderr, "varnel-host: --pidfile '%s': %s\n", path, std::strerror(errno));
		return -1;
	}
	if (found != -1) {
		struct stat st{};
		int rc = ::fstat(found, &st);
		::close(found);
		if (rc == -1 || !S_ISREG(st.st_mode)) {
			std::fprintf(stderr, "varnel-host: --pidfile '%s': %s, not a regular file; refusing it\n",
				     path, rc == -1 ? std::strerror(errno) : file_kind(st.st_mode));
			return -1;
		}
		if (st.st_uid == ::geteuid()) {
			int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
			struct stat now{};
			if (fd != -1 && ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
				return fd;
			std::fprintf(stderr, "varnel-host: --pidfile '%s': %s\n", path,
				     fd == -1 ? std::strerror(errno) : "replaced while it was opened; refusing it");
			if (fd != -1)
				::close(fd);
			return -1;
		}
	}
	std::string temp = std::string(path) + ".XXXXXX";
	int fd = ::mkostemp(temp.data(), O_CLOEXEC);
	if (fd == -1) {
		std::fprintf(stderr, "varnel-host: --pidfile '%s': cannot create it: %s\n", path, std::strerror(errno));
		return -1;
	}
	if (::fchmod(fd, 0644) == -1 || ::rename(temp.c_str(), path) == -1) {
		std::fprintf(stderr, "varnel-host: --pidfile '%s': cannot put it in place: %s\n", path,
			     std::strerror(errno));
		::unlink(temp.c_str());
		::close(fd);
		return -1;
	}
	return fd;
}

} // namespace

int main(int argc, char **argv)
{
	static Host host; // the record must outlive dhcp_run, and is large
	parse(argc, argv, host);

	if (!interface_exists(host.options.interface))
		return exit_failed;
	static InstanceLock lock;
	if (!take_lock(host.options.interface, lock))
		return exit_failed;

	int pidfd = -1;
	if (host.options.pidfile[0] != '\0' && (pidfd = open_pidfile(host.options.pidfile)) == -1) {
		release_lock(lock, true);
		return exit_failed;
	}

	setup_packet_filters();
	srandomdev();
	bool gui = !host.socket_path.empty();
	if (gui) {
		// The channel's echo lines ("received: ok" for every notice) are
		// noise on a console; a front end that cannot be reached is said
		// once, here.
		setlogquiet(1);
		setSocketName(host.socket_path.c_str());
		setInterfaceName(host.label);
		if (initQtLoggerSocket() < 0)
			std::fprintf(stderr, "varnel-host: --socket '%s': %s; running without the front end\n",
				     host.socket_path.c_str(), std::strerror(errno));
	}
	if (host.loglevel >= 0)
		setloglevel(host.loglevel);
	if (host.have_logprefix)
		setlogprefix(host.logprefix.c_str());

	int rc = dhcp_run(&host.options, &pidfd);

	if (gui)
		closeQtLoggerSocket();
	if (pidfd >= 0)
		::close(pidfd);
	release_lock(lock, rc != 0);
	const int status = rc == 0 || stopped_by_user(dhcp_end_reason()) ? exit_stopped : exit_failed;
	// The library has returned and nothing is left to do but flush the
	// output: the foreground of --background leaves at once, without the
	// destructors and exit handlers of a process that is going anyway.
	std::fflush(nullptr);
	::_exit(status);
}

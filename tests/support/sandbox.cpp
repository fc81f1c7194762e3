// SPDX-License-Identifier: MIT
// Namespaces for kernel-facing tests; see sandbox.hpp.
#include "tests/support/sandbox.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace varnel_test {
namespace {
bool g_sandboxed = false;
// Holds a reason from the start, so a skip message makes sense even if enter_sandbox() was never
// called.
std::string g_error = "not entered";

bool fail(const std::string &what)
{
	g_error = what + ": " + std::strerror(errno);
	return false;
}

bool tmpfs(const char *path)
{
	::mkdir(path, 0755);
	return ::mount("tmpfs", path, "tmpfs", 0, "mode=0755") == 0;
}
} // namespace

bool enter_sandbox()
{
	if (g_sandboxed)
		return true;
	if (::geteuid() != 0) {
		g_error = "not running as root";
		return false;
	}
	// unshare moves only the calling thread, so this has to run before other threads start.
	if (::unshare(CLONE_NEWNET | CLONE_NEWNS | CLONE_NEWUTS) != 0)
		return fail("unshare");
	// Mounts inherit their propagation from the old namespace; if / stayed shared, the mounts
	// below would show up on the host as well.
	if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		return fail("make / private");
	// sysfs of the new network namespace, so /sys/class/net shows our links.
	::umount2("/sys", MNT_DETACH);
	if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
		return fail("mount sysfs");
	// These come before the directories and the scratch file made below, which would otherwise
	// land in the host's /run and /var/lib.
	if (!tmpfs("/run") || !tmpfs("/var/tmp") || !tmpfs("/var/lib"))
		return fail("mount tmpfs");
	::chmod("/var/tmp", 01777);
	::mkdir("/var/lib/varnel", 0755);
	::mkdir("/run/netns", 0755);
	// A private resolver file: bind a scratch file over /etc/resolv.conf.
	if (!write_file("/run/resolv.conf.test", "# sandbox\n"))
		return fail("scratch resolv.conf");
	if (::mount("/run/resolv.conf.test", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
		return fail("bind /etc/resolv.conf");
	if (::sethostname("varnel-test", 11) != 0)
		return fail("sethostname");
	// sh() reports an exit status, not errno, so the message is set here without fail().
	if (sh("ip link set lo up") != 0) {
		g_error = "ip link set lo up failed";
		return false;
	}
	// Set last: a failure halfway leaves sandboxed() false, and the tests skip.
	g_sandboxed = true;
	g_error.clear();
	return true;
}

bool sandboxed() { return g_sandboxed; }
const std::string &sandbox_error() { return g_error; }

int sh(const std::string &command)
{
	int status = std::system(command.c_str());
	// system() returns a wait status: "exit 3" arrives as 768 and is unpacked to 3. A shell killed
	// by a signal gives -1.
	if (status == -1 || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

std::string sh_out(const std::string &command)
{
	std::string out;
	FILE *p = ::popen(command.c_str(), "r");
	if (!p)
		return out;
	char buf[4096];
	size_t n;
	while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
		out.append(buf, n);
	::pclose(p);
	return out;
}

bool write_file(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << text;
	return bool(f);
}

std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

WithoutCapability::WithoutCapability(int capability)
{
	header_.version = _LINUX_CAPABILITY_VERSION_3;
	header_.pid = 0;
	ok_ = ::syscall(SYS_capget, &header_, saved_) == 0;
	__user_cap_data_struct lowered[2];
	std::memcpy(lowered, saved_, sizeof lowered);
	// Each word holds 32 capabilities: CAP_NET_ADMIN (12) is bit 12 of word 0, number 38 is bit 6
	// of word 1. The permitted set is left alone, which lets the destructor raise the bit again.
	lowered[capability / 32].effective &= ~(1u << (capability % 32));
	ok_ = ok_ && ::syscall(SYS_capset, &header_, lowered) == 0;
}

WithoutCapability::~WithoutCapability() { ::syscall(SYS_capset, &header_, saved_); }

bool wait_link_ready(const std::string &name)
{
	// 500 rounds with 10 ms of sleep make about 5 s, plus the time the checks take.
	for (int i = 0; i < 500; ++i) {
		std::string state = read_file("/sys/class/net/" + name + "/operstate");
		// A prefix test, because the sysfs file ends in a newline. A missing link reads as "" and
		// just waits on.
		if (state.rfind("up", 0) == 0 &&
		    sh_out("ip link show " + name).find("qdisc noop") == std::string::npos)
			return true;
		::usleep(10000);
	}
	return false;
}

} // namespace varnel_test

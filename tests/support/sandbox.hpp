// SPDX-License-Identifier: MIT
// Test sandbox: a test binary that needs the kernel moves its whole process
// into fresh network, mount and UTS namespaces before any test runs, with
// tmpfs over /run, /var/tmp and /var/lib and a private /etc/resolv.conf, so
// nothing it does can reach this machine's interfaces, routes or files.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <string>

namespace varnel_test {

// Enter the sandbox; true when the process is now inside it (needs root).
bool enter_sandbox();
bool sandboxed();
// Why enter_sandbox() failed, for the skip message.
const std::string &sandbox_error();

// Run a shell command (test scaffolding only: ip, tcpdump, ...); returns its
// exit status, or -1 when it could not be run.
int sh(const std::string &command);
// Run a shell command and return its standard output.
std::string sh_out(const std::string &command);

// Waits (up to a few seconds) until the link has its carrier and a queue:
// until then the kernel drops what is sent on it. False if it never did.
bool wait_link_ready(const std::string &name);

// Write a whole file; read a whole file ("" when missing).
bool write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);

// Takes one capability (CAP_NET_ADMIN, CAP_SYS_ADMIN, ...) out of this
// process's effective set for one scope, so that the calls it guards fail
// with EPERM; it stays permitted and comes back at the end of the scope.
class WithoutCapability {
public:
	explicit WithoutCapability(int capability);
	~WithoutCapability();
	WithoutCapability(const WithoutCapability &) = delete;
	WithoutCapability &operator=(const WithoutCapability &) = delete;
	bool ok() const { return ok_; }

private:
	__user_cap_header_struct header_{};
	__user_cap_data_struct saved_[2]{};
	bool ok_ = false;
};

} // namespace varnel_test

#define VARNEL_REQUIRE_SANDBOX()                                                         \
	do {                                                                               \
		if (!varnel_test::sandboxed())                                              \
			GTEST_SKIP() << "needs root for namespaces: " << varnel_test::sandbox_error(); \
	} while (0)
